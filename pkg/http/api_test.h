// The API tests of the test table: each registers itself, with its sub-tests
// in order, as one test of the runner.
#pragma once

namespace runtime::http {

// "TestSetHeaders": header packing on a bare request context.
void registerTestSetHeaders();

// "TestV1OutputBindingsEndpoints": the output-binding route over the in-memory harness.
void registerTestV1OutputBindingsEndpoints();

// "TestV1DirectMessagingEndpoints": the service invocation route with the
// direct messaging mock behind it.
void registerTestV1DirectMessagingEndpoints();

// "TestV1StateEndpoints": the state routes over the in-memory harness on the fake store.
void registerTestV1StateEndpoints();

}  // namespace runtime::http
