#include "startup.h"

#include "pkg/proto/tolm/schema.h"
#include "pkg/proto/tolmclient/schema.h"
#include "pkg/proto/tolminternal/schema.h"
#include "platform/proto/registry.h"

void RunPackageStartUp() {
    platform::proto::RegisterWellKnownTypes(platform::proto::GlobalRegistry());
    runtime::tolminternal::RegisterSchema();
    // The placement package's step belongs here: it uses the internal schema.
    runtime::tolm::RegisterSchema();
    runtime::tolmclient::RegisterSchema();
}
