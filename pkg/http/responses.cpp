/*
 * Fills in a request context with one of four kinds of answer; rendering and sending happen
 * elsewhere. The error answer is encoded first and then takes the path of the plain JSON answer,
 * which keeps their headers alike.
 */
#include "pkg/http/responses.h"

#include <utility>

#include "platform/json/json.h"

namespace runtime::http {

namespace {
constexpr std::string_view kJSONContentType = "application/json";
}  // namespace

void respondWithJSON(platform::http::RequestContext& ctx, int code, std::string obj) {
    ctx.SetContentType(kJSONContentType);
    ctx.SetStatus(code);
    ctx.SetResponseBody(std::move(obj));
}

void respondWithETaggedJSON(platform::http::RequestContext& ctx, int code, std::string obj,
                            std::string_view etag) {
    ctx.SetContentType(kJSONContentType);
    ctx.SetResponseHeader("ETag", etag);
    ctx.SetStatus(code);
    ctx.SetResponseBody(std::move(obj));
}

void respondWithError(platform::http::RequestContext& ctx, int code, const ErrorResponse& resp) {
    // Two texts always encode; there is no failure to look at.
    respondWithJSON(ctx, code, platform::json::Strict().Marshal(resp).value);
}

void respondEmpty(platform::http::RequestContext& ctx, int code) {
    // The empty view replaces a body set earlier, so no stale bytes go out.
    ctx.SetResponseBody(std::string_view());
    ctx.SetStatus(code);
}

}  // namespace runtime::http
