// Settings handed to an exporter set-up, and the text through which the
// traced tests read the status of the latest span.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/json/shape.h"

namespace runtime::exporters {

// A text shared between a test and the exporter that writes it. Spans end on
// the server's threads while the test's thread reads, so every access locks.
class TraceStatusBuffer {
  public:
    void Set(std::string_view text);
    std::string Read() const;
    void Clear();

  private:
    mutable std::mutex mutex_;
    std::string text_;  // guarded by mutex_
};

struct Metadata {
    std::map<std::string, std::string> Properties;
    // Shared rather than borrowed: registered exporters outlive the caller, and
    // an exporter holding it keeps it alive. Absent when null.
    std::shared_ptr<TraceStatusBuffer> Buffer;

    bool operator==(const Metadata&) const = default;
};

constexpr auto jsonShape(platform::json::Of<Metadata>) {
    using namespace platform::json;
    return fields(field("properties", &Metadata::Properties));
}

}  // namespace runtime::exporters
