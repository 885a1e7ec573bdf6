// What the route files of the API object share: the version their routes are
// served under, how a route record binds a handler of the object, the error
// answer, and how an invocation's result becomes the answer. Internal to the
// package.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "pkg/http/api.h"
#include "pkg/http/errors.h"
#include "platform/http/request_context.h"
#include "platform/json/json.h"

namespace runtime::http {

inline constexpr std::string_view kAPIVersion = "v1.0";

using HandlerMember = platform::Error (api::*)(platform::http::RequestContext&) const;

// A route of version kAPIVersion whose handler calls `handler` on `a`, which
// must outlive the record.
Endpoint boundEndpoint(const api& a, std::initializer_list<std::string_view> methods,
                       std::string_view route, HandlerMember handler);

// The JSON error body with `error`'s code and `message`, under its status.
void respondError(platform::http::RequestContext& c, ErrorCode error, std::string message);

// What a route that needs the JSON codec answers without one.
inline constexpr std::string_view kNoCodec = "no JSON codec is set";

// Answers `error` with `message` when `collaborator`, which the route needs,
// is absent; true when the handler may go on.
bool requirePresent(const void* collaborator, platform::http::RequestContext& c, ErrorCode error,
                    std::string_view message = {});

// Answers with an invocation's result: the status its metadata asks for, its
// packed headers, and its data as the JSON body. A status that is no final
// HTTP status (outside 200 to 999) is answered with `error` and none of the
// headers.
void respondWithResult(const api& a, platform::http::RequestContext& c,
                       const std::map<std::string, std::string>& metadata, std::string data,
                       ErrorCode error);

}  // namespace runtime::http
