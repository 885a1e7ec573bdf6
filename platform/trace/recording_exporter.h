// For tests: an exporter that keeps every span it receives until a test takes
// them. Exporters stay registered for the whole process, so one recorder,
// registered on first use, serves every test of an executable; each test
// empties it before it starts.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/trace/trace.h"

namespace platform::trace::recording {

class RecordingExporter : public Exporter {
  public:
    void ExportSpan(const SpanData& span) noexcept override {
        std::lock_guard lock(mutex_);
        spans_.push_back(span);
    }

    // The spans received since the last call, in the order they ended.
    std::vector<SpanData> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(spans_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<SpanData> spans_;
};

// The process's recorder, registered the first time it is asked for.
inline RecordingExporter& Recorder() {
    static const auto instance = [] {
        auto r = std::make_shared<RecordingExporter>();
        RegisterExporter(r);
        return r;
    }();
    return *instance;
}

}  // namespace platform::trace::recording
