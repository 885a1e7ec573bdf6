// How handlers write their answers: JSON bytes as they are, with or without an
// ETag, the JSON error body, or an empty answer.
#pragma once

#include <string>
#include <string_view>

#include "pkg/http/errors.h"
#include "platform/http/request_context.h"

namespace runtime::http {

// Content type "application/json", status `code`, body `obj` unchanged.
void respondWithJSON(platform::http::RequestContext& ctx, int code, std::string obj);

// As respondWithJSON, with the "ETag" header set to `etag` even when it is empty.
void respondWithETaggedJSON(platform::http::RequestContext& ctx, int code, std::string obj,
                            std::string_view etag);

// The error body in the strict encoding, "<", ">" and "&" escaped, so a
// message never reads as markup.
void respondWithError(platform::http::RequestContext& ctx, int code, const ErrorResponse& resp);

// Status `code`, an empty body and no content type.
void respondEmpty(platform::http::RequestContext& ctx, int code);

}  // namespace runtime::http
