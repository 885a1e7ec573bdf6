// The exporter set-up of the traced tests.
#include "components/exporters/native/native_exporter.h"
#include "pkg/http/api_test.h"

namespace runtime::http {

void createExporters(const runtime::exporters::Metadata& meta) {
    const auto exporter = runtime::exporters::native::NewNativeExporter();
    // A set-up that fails only leaves the traced tests' checks to fail.
    (void)exporter->Init("fakeID", "fakeAddress", meta);
}

}  // namespace runtime::http
