#include "platform/trace/agent/settings.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/trace/agent/span_wire.h"

namespace platform::trace::agent {

namespace {

namespace commonpb = opencensus::proto::agent::common::v1;

// Taken as the program starts, for the node's process start time.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

bool IsHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool IsIPv6Char(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.';
}

// Only host:port reaches the channel, so no address can pick another resolver
// or scheme.
bool IsHostPort(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);

    if (port.empty() || port.size() > 5) return false;
    unsigned portNumber = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        portNumber = portNumber * 10 + static_cast<unsigned>(c - '0');
    }
    if (portNumber == 0 || portNumber > 65535) return false;

    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string_view inner = host.substr(1, host.size() - 2);
        return inner.find(':') != std::string_view::npos &&
               std::all_of(inner.begin(), inner.end(), IsIPv6Char);
    }
    return !host.empty() && std::all_of(host.begin(), host.end(), IsHostNameChar);
}

}  // namespace

platform::Result<Settings> SettingsOf(const std::vector<Option>& options) {
    Settings settings;
    for (const auto& option : options) {
        std::visit(
            [&settings](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, Insecure>) {
                    settings.insecure = true;
                } else if constexpr (std::is_same_v<T, ServiceName>) {
                    settings.serviceName = o.name;
                } else if constexpr (std::is_same_v<T, QueueLimit>) {
                    settings.queueBytes = o.bytes;
                } else {
                    settings.address =
                        o.hostPort.empty() ? std::string(kDefaultAddress) : o.hostPort;
                }
            },
            option);
    }
    if (!IsHostPort(settings.address)) {
        return {{},
                platform::Error::New("invalid agent address \"" + settings.address +
                                     "\": want host:port")};
    }
    return {std::move(settings), {}};
}

commonpb::Node NodeOf(const Settings& settings) {
    commonpb::Node node;
    auto& process = *node.mutable_identifier();
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0)
        wire::SetText(host, *process.mutable_host_name());
    process.set_pid(static_cast<std::uint32_t>(::getpid()));
    wire::SetTime(kProcessStart, *process.mutable_start_timestamp());
    auto& library = *node.mutable_library_info();
    library.set_language(commonpb::LibraryInfo::CPP);
    library.set_exporter_version(AGENT_EXPORTER_VERSION);
    wire::SetText(settings.serviceName, *node.mutable_service_info()->mutable_name());
    return node;
}

}  // namespace platform::trace::agent
