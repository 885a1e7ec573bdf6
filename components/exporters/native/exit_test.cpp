// A process that sets up the agent exporter for an agent that never answers,
// ends a few sampled spans and returns from main: it must end at once with
// status 0, with nothing left running that static destruction could break.
//
// Argument: "default" for the agent exporter's default address, "closed-port"
// for a loopback port that refuses connections, "silent-agent" for one that
// takes the connection and the request and never answers, so a call is under
// way at exit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "components/exporters/native/native_exporter.h"

namespace {

namespace native = runtime::exporters::native;
namespace trace = platform::trace;

// A loopback port of ours, bound until the process ends so that no other
// process takes it meanwhile; listening or not as asked.
struct LoopbackPort {
    int fd = -1;
    std::string address;  // empty when the port could not be had
};

LoopbackPort loopbackPort(bool listening) {
    LoopbackPort port{::socket(AF_INET, SOCK_STREAM, 0), {}};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (port.fd < 0 || ::bind(port.fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::getsockname(port.fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
        (listening && ::listen(port.fd, 4) != 0)) {
        return port;
    }
    port.address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    return port;
}

// Takes the exporter's connection and reads until the request that carries
// `spanName` has arrived, leaving it unanswered; false if it does not come.
bool requestArrived(int listeningFd, std::string_view spanName) {
    constexpr int kPatienceMs = 10'000;
    pollfd waiting{listeningFd, POLLIN, 0};
    if (::poll(&waiting, 1, kPatienceMs) != 1) return false;
    waiting.fd = ::accept(listeningFd, nullptr, nullptr);
    if (waiting.fd < 0) return false;
    // The client sends its calls once the agent's side of the HTTP/2 handshake
    // is there: empty settings of its own, and the ack of the client's.
    static constexpr unsigned char kSettingsAndAck[] = {0, 0, 0, 4, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 4, 1, 0, 0, 0, 0};
    if (::write(waiting.fd, kSettingsAndAck, sizeof kSettingsAndAck) !=
        static_cast<ssize_t>(sizeof kSettingsAndAck)) {
        return false;
    }
    std::string received;
    char chunk[4096];
    while (received.find(spanName) == std::string::npos) {
        if (::poll(&waiting, 1, kPatienceMs) != 1) return false;
        const auto n = ::read(waiting.fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

constexpr std::string_view kSpanName = "/v1.0/exit";

int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    runtime::exporters::Metadata metadata;
    metadata.Properties["Enabled"] = "true";
    LoopbackPort agentPort;
    if (mode == "closed-port" || mode == "silent-agent") {
        agentPort = loopbackPort(/*listening=*/mode == "silent-agent");
        if (agentPort.address.empty()) return fail("cannot bind a loopback socket");
        metadata.Properties["AgentEndpoint"] = agentPort.address;
    } else if (mode != "default") {
        return fail("usage: exit_test default|closed-port|silent-agent");
    }
    metadata.Buffer = std::make_shared<runtime::exporters::TraceStatusBuffer>();

    if (auto error = native::NewNativeExporter()->Init("fakeID", "fakeAddress", metadata)) {
        return fail("set-up failed: " + error.text());
    }
    if (trace::DefaultSampler() != trace::Sampler::AlwaysSample()) {
        return fail("the sampler does not sample every span");
    }
    // The last spans end right before main returns, so the exporter's thread
    // is likely still busy with them while the process ends.
    for (int code : {0, 3, 13}) {
        auto span = trace::StartSpan(kSpanName);
        span.setStatus(code, "");
        span.end();
    }
    if (metadata.Buffer->read() != "13") {
        return fail("the trace status reads \"" + metadata.Buffer->read() + "\"");
    }
    if (mode == "silent-agent" && !requestArrived(agentPort.fd, kSpanName)) {
        return fail("no request reached the agent");
    }
    return 0;
}
