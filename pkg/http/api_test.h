// The API tests of the test table: each registers itself, with its sub-tests
// in order, as one test of the runner.
#pragma once

namespace runtime::http {

// "TestV1StateEndpoints": the state routes over the in-memory harness on the fake store.
void registerTestV1StateEndpoints();

}  // namespace runtime::http
