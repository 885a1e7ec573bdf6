// The output-binding route: the body's data, re-encoded as JSON, goes to the
// named binding through the object's output-binding function.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/http/api.h"
#include "pkg/http/errors.h"
#include "pkg/http/handler_support.h"
#include "pkg/http/responses.h"

namespace runtime::http {
namespace {

using platform::http::RequestContext;

void respondBindingError(RequestContext& c, std::string message) {
    respondError(c, kErrInvokeOutputBinding, std::move(message));
}

}  // namespace

std::vector<Endpoint> api::constructBindingsEndpoints() const {
    std::vector<Endpoint> list;
    list.push_back(
        boundEndpoint(*this, {"POST", "PUT"}, "bindings/<name>", &api::onOutputBindingMessage));
    return list;
}

platform::Error api::onOutputBindingMessage(RequestContext& c) const {
    const std::string name(c.UserValue("name"));
    if (!requirePresent(json, c, kErrInvokeOutputBinding, kNoCodec)) return {};

    OutputBindingRequest req;
    if (platform::Error err = json->Unmarshal(c.Body(), req)) {
        respondBindingError(c, "can't deserialize request: " + err.Text());
        return {};
    }
    // The binding gets the codec's text of the value, not the bytes as sent.
    auto data = json->Marshal(req.Data);
    if (data.error) {
        respondBindingError(c, "can't deserialize request data field: " + data.error.Text());
        return {};
    }
    const runtime::bindings::WriteRequest write{.Data = std::move(data.value),
                                                .Metadata = std::move(req.Metadata)};

    platform::Error err = sendToOutputBindingFn
                              ? sendToOutputBindingFn(name, write)
                              : platform::Error::New("no output binding function is set");
    if (err) {
        respondBindingError(c, "error invoking output binding " + name + ": " + err.Text());
    } else {
        respondEmpty(c, 200);
    }
    return {};
}

}  // namespace runtime::http
