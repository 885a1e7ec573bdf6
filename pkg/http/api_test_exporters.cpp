// The exporter set-up of the traced tests.
#include <gtest/gtest.h>

#include "components/exporters/native/native_exporter.h"
#include "pkg/http/api_test.h"

namespace runtime::http {

void createExporters(const runtime::exporters::Metadata& meta) {
    const auto exporter = runtime::exporters::native::NewNativeExporter();
    // A set-up that fails would leave the traced checks failing for no
    // visible reason: the test fails here, with the set-up's own text.
    if (platform::Error err = exporter->Init("fakeID", "fakeAddress", meta)) {
        ADD_FAILURE() << "the exporter set-up failed: " << err.Text();
    }
}

}  // namespace runtime::http
