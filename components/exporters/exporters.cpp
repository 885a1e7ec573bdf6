#include "components/exporters/exporters.h"

namespace runtime::exporters {

void TraceStatusBuffer::set(std::string_view text) {
    std::lock_guard lock(mutex_);
    text_.assign(text);
}

std::string TraceStatusBuffer::read() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void TraceStatusBuffer::clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
}

}  // namespace runtime::exporters
