#include "pkg/placement/errors.h"

#include <mutex>

namespace runtime::placement {
namespace {

std::once_flag made;
platform::Error errNoHosts;

void makeErrors() { errNoHosts = platform::Error::New("no hosts added"); }

}  // namespace

void Init() { std::call_once(made, makeErrors); }

const platform::Error& ErrNoHosts() {
    // Safe from any thread, even before the start-up has run.
    std::call_once(made, makeErrors);
    return errNoHosts;
}

}  // namespace runtime::placement
