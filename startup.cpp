#include "startup.h"

#include "pkg/placement/errors.h"
#include "pkg/proto/tolm/schema.h"
#include "pkg/proto/tolmclient/schema.h"
#include "pkg/proto/tolminternal/schema.h"
#include "platform/proto/registry.h"

namespace runtime {

void RunPackageStartUp() {
    platform::proto::RegisterWellKnownTypes(platform::proto::GlobalRegistry());
    tolminternal::RegisterSchema();
    // The placement package's error value uses no schema: its place between
    // the schemas is only the start-up's fixed order.
    placement::Init();
    tolm::RegisterSchema();
    tolmclient::RegisterSchema();
}

}  // namespace runtime
