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

void respondError(platform::http::RequestContext& c, int status, std::string_view errorCode,
                  std::string message) {
    respondWithError(c, status, NewErrorResponse(errorCode, std::move(message)));
}

void respondWithResult(const api& a, platform::http::RequestContext& c,
                       const std::map<std::string, std::string>& metadata, std::string data,
                       std::string_view errorCode) {
    const std::int64_t status = GetStatusCodeFromMetadata(metadata);
    // HTTP writes three status digits; any other number would leave the answer unwritable.
    if (status < 100 || status > 999) {
        respondError(c, 500, errorCode, "invalid status code " + std::to_string(status));
        return;
    }
    a.setHeadersOnRequest(metadata, c);
    // Set after the result's headers, so a packed Content-Type never wins.
    respondWithJSON(c, static_cast<int>(status), std::move(data));
}

}  // namespace runtime::http
