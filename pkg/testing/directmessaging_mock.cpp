#include "pkg/testing/directmessaging_mock.h"

#include <re2/re2.h>

#include <string>

namespace runtime::testing {

MockDirectMessaging::InvokeResult MockDirectMessaging::Invoke(
    runtime::messaging::DirectMessageRequest& req) {
    // One packed "X-Correlation-Id" item with the delimiter in front of it; an
    // item that stands first has no delimiter and is left alone.
    static const RE2 kCorrelationItem(
        "&__header_delim__&X-Correlation-Id&__header_equals__&"
        "[0-9a-fA-F]+;[0-9a-fA-F]+;[0-9a-fA-F]+");
    std::string& headers = req.Metadata["headers"];
    RE2::GlobalReplace(&headers, kCorrelationItem, "");
    return Invoked(req);
}

}  // namespace runtime::testing
