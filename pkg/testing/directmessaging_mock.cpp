#include "pkg/testing/directmessaging_mock.h"

#include <re2/re2.h>

#include <map>
#include <string>

namespace runtime::messaging {
namespace {

void printMetadata(const std::map<std::string, std::string>& metadata, std::ostream* os) {
    *os << "{";
    const char* separator = "";
    for (const auto& [key, value] : metadata) {
        *os << separator << '"' << key << "\": \"" << value << '"';
        separator = ", ";
    }
    *os << "}";
}

}  // namespace

void PrintTo(const DirectMessageRequest& req, std::ostream* os) {
    *os << "{Target: \"" << req.Target << "\", Method: \"" << req.Method << "\", From: \""
        << req.From << "\", Metadata: ";
    printMetadata(req.Metadata, os);
    *os << ", Data: \"" << req.Data << "\"}";
}

void PrintTo(const DirectMessageResponse& resp, std::ostream* os) {
    *os << "{Data: \"" << resp.Data << "\", Metadata: ";
    printMetadata(resp.Metadata, os);
    *os << "}";
}

}  // namespace runtime::messaging

namespace runtime::mocks {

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

}  // namespace runtime::mocks
