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
#include "platform/http/request_context.h"
#include "platform/json/json.h"

namespace runtime::http {

inline constexpr std::string_view kAPIVersion = "v1.0";

using HandlerMember = platform::Error (api::*)(platform::http::RequestContext&) const;

// A route of version kAPIVersion whose handler calls `handler` on `a`, which
// must outlive the record.
Endpoint boundEndpoint(const api& a, std::initializer_list<std::string_view> methods,
                       std::string_view route, HandlerMember handler);

// The JSON error body with `errorCode` and `message`, under `status`.
void respondError(platform::http::RequestContext& c, int status, std::string_view errorCode,
                  std::string message);

// Answers 500 with `errorCode` when there is no JSON codec; true when the
// handler may go on.
bool requireCodec(const platform::json::Codec* json, platform::http::RequestContext& c,
                  std::string_view errorCode);

// Answers with an invocation's result: the status its metadata asks for, its
// packed headers, and its data as the JSON body. A status that is no final
// HTTP status (outside 200 to 999) is answered 500 with `errorCode` and none
// of the headers.
void respondWithResult(const api& a, platform::http::RequestContext& c,
                       const std::map<std::string, std::string>& metadata, std::string data,
                       std::string_view errorCode);

}  // namespace runtime::http
