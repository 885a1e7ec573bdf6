// The packages' start-up steps, each after the packages it uses. Every
// executable that uses the registries runs this once, on its main thread,
// before its tests: the self-checking executable from its entry, the unit test
// executables from a test environment.
#pragma once

namespace runtime {

void RunPackageStartUp();

}  // namespace runtime
