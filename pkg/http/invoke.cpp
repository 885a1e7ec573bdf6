// The service invocation route: an HTTP request becomes a call of another
// application's method through direct messaging, and the call's result
// becomes the answer.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/api.h"
#include "pkg/http/errors.h"
#include "pkg/http/handler_support.h"
#include "pkg/http/responses.h"
#include "pkg/messaging/direct_messaging.h"
#include "platform/router/router.h"

namespace runtime::http {
namespace {

using platform::http::QueryArg;
using platform::http::RequestContext;
using runtime::messaging::DirectMessageRequest;

bool keptUnescaped(unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' ||
           b == '-' || b == '.' || b == '_';
}

void appendEscaped(std::string& out, std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (keptUnescaped(b)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
}

// The query as the parsed arguments give it, in their order; an argument
// written without "=" stays without it.
std::string rebuildQuery(const std::vector<QueryArg>& args) {
    std::string query;
    bool first = true;
    for (const QueryArg& arg : args) {
        if (!first) query.push_back('&');
        first = false;
        appendEscaped(query, arg.name);
        if (arg.withEquals) {
            query.push_back('=');
            appendEscaped(query, arg.value);
        }
    }
    return query;
}

void respondInvokeError(RequestContext& c, std::string message) {
    respondError(c, kErrDirectInvoke, std::move(message));
}

}  // namespace

std::vector<Endpoint> api::constructDirectMessagingEndpoints() const {
    std::vector<Endpoint> list;
    list.push_back(boundEndpoint(*this, {"GET", "POST", "DELETE", "PUT"}, "invoke/<id>/method/*",
                                 &api::onDirectMessage));
    return list;
}

platform::Error api::onDirectMessage(RequestContext& c) const {
    if (!requirePresent(directMessaging, c, kErrDirectInvoke, "no direct messaging is set")) {
        return {};
    }
    const std::string_view target = c.UserValue("id");
    // What the route matched after its "method/": the path itself may hold an
    // earlier "method/", inside the id.
    const std::string_view method = c.UserValue(platform::router::kRestName);

    DirectMessageRequest req{
        .Target = std::string(target),
        .Method = std::string(method),
        .Metadata = {{"http.verb", std::string(c.Method())},
                     {"http.query_string", rebuildQuery(c.QueryArgs())}},
        .Data = c.Body(),
    };
    setHeaders(c, req.Metadata);

    auto invoked = directMessaging->Invoke(req);
    if (invoked.error) {
        respondInvokeError(c, invoked.error.Text());
        return {};
    }
    if (!invoked.value) {
        respondInvokeError(c, "direct messaging gave neither a result nor an error");
        return {};
    }

    respondWithResult(*this, c, invoked.value->Metadata, std::move(invoked.value->Data),
                      kErrDirectInvoke);
    return {};
}

}  // namespace runtime::http
