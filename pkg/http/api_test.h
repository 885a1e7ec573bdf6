// The API tests of the test table: each registers itself, with its sub-tests
// in order, as one test of the runner.
#pragma once

#include "components/exporters/exporters.h"

namespace runtime::http {

// "TestSetHeaders": header packing on a bare request context.
void registerTestSetHeaders();

// "TestV1OutputBindingsEndpoints": the output-binding route over the in-memory harness.
void registerTestV1OutputBindingsEndpoints();
// "TestV1OutputBindingsEndpointsWithTracer": the same behind the tracing middleware.
void registerTestV1OutputBindingsEndpointsWithTracer();

// "TestV1DirectMessagingEndpoints": the service invocation route with the
// direct messaging mock behind it.
void registerTestV1DirectMessagingEndpoints();
// "TestV1DirectMessagingEndpointsWithTracer": the same behind the tracing middleware.
void registerTestV1DirectMessagingEndpointsWithTracer();

// "TestV1ActorEndpoints": the actor state routes with a new actor runtime mock
// behind them in each sub-test.
void registerTestV1ActorEndpoints();
// "TestV1ActorEndpointsWithTracer": the same behind the tracing middleware.
void registerTestV1ActorEndpointsWithTracer();

// "TestV1StateEndpoints": the state routes over the in-memory harness on the fake store.
void registerTestV1StateEndpoints();

// Sets up the native exporter for the traced tests with the id "fakeID"; a
// failing set-up fails the running test with the error's text. What it
// registers stays for the whole process.
void createExporters(const runtime::exporters::Metadata& meta);

}  // namespace runtime::http
