#include "pkg/http/handler_support.h"

#include <cstdint>
#include <utility>

#include "pkg/http/errors.h"
#include "pkg/http/responses.h"

namespace runtime::http {

Endpoint boundEndpoint(const api& a, std::initializer_list<std::string_view> methods,
                       std::string_view route, HandlerMember handler) {
    Endpoint e{
        .Route = std::string(route),
        .Version = std::string(kAPIVersion),
        .Handler = [&a, handler](platform::http::RequestContext& c) { return (a.*handler)(c); }};
    e.Methods.assign(methods.begin(), methods.end());
    return e;
}

void respondError(platform::http::RequestContext& c, ErrorCode error, std::string message) {
    respondWithError(c, error.status, NewErrorResponse(error.code, std::move(message)));
}

bool requirePresent(const void* collaborator, platform::http::RequestContext& c, ErrorCode error,
                    std::string_view message) {
    if (collaborator != nullptr) return true;
    respondError(c, error, std::string(message));
    return false;
}

void respondWithResult(const api& a, platform::http::RequestContext& c,
                       const std::map<std::string, std::string>& metadata, std::string data,
                       ErrorCode error) {
    const std::int64_t status = GetStatusCodeFromMetadata(metadata);
    // A final answer has three digits from 200 up; a 1xx would leave the caller
    // waiting for one, any other number is unwritable.
    if (status < 200 || status > 999) {
        respondError(c, error, "invalid status code " + std::to_string(status));
        return;
    }
    a.setHeadersOnRequest(metadata, c);
    // Set after the result's headers, so a packed Content-Type never wins.
    respondWithJSON(c, static_cast<int>(status), std::move(data));
}

}  // namespace runtime::http
