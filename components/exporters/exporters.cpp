/*
 * Each call holds the mutex for its whole body, and Read returns a copy made under that lock.
 */
#include "components/exporters/exporters.h"

namespace runtime::exporters {

void TraceStatusBuffer::Set(std::string_view text) {
    std::lock_guard lock(mutex_);
    text_.assign(text);
}

std::string TraceStatusBuffer::Read() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void TraceStatusBuffer::Clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
}

}  // namespace runtime::exporters
