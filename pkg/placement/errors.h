// The placement component's error values.
#pragma once

#include "platform/error/error.h"

namespace runtime::placement {

// Makes the package's error values; part of the start-up, run once before use.
void Init();

// "no hosts added": no host is there to place an actor on.
const platform::Error& ErrNoHosts();

}  // namespace runtime::placement
