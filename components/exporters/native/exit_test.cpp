// A process that sets up the agent exporter, ends a few sampled spans and
// returns from main: it must end with status 0, with nothing left running that
// static destruction could break, and the exporter may hold exit up only while
// it has an agent to send to.
//
// Argument: "default" for the agent exporter's default address, "closed-port"
// for a loopback port that refuses connections (exit adds well under 100 ms
// in both, 400 ms in a sanitized build), "silent-agent" for one that takes the
// connection and the request and never answers, so a stream is under way at
// exit (exit waits at most the exporter's flush limit), "agent-up" for an
// agent of the trace protocol in a parent process: the spans still queued when
// the traced process (this program, run with "traced ADDRESS") returns from
// main reach the agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "components/exporters/native/native_exporter.h"
#include "platform/trace/agent/test_agent.h"

extern char** environ;

namespace {

namespace native = runtime::exporters::native;
namespace trace = platform::trace;
using Clock = std::chrono::steady_clock;

constexpr int kPatienceMs = 10'000;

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
constexpr std::string_view kFirstSpanName = "/v1.0/exit/first";
constexpr int kCodes[] = {0, 3, 13};

int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

// How long the exporters' exit handler may take, measured between a handler
// registered after the set-up (it runs before theirs) and one registered before
// it (it runs after theirs).
Clock::duration exitAllowance;
Clock::time_point exportersStopping;

void exportersAboutToStop() { exportersStopping = Clock::now(); }
void exportersStopped() {
    const auto took = Clock::now() - exportersStopping;
    if (took > exitAllowance) {
        std::fprintf(stderr, "exit took %lld ms\n",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        std::_Exit(1);
    }
}

void endSpan(std::string_view name, int code) {
    auto span = trace::StartSpan(name);
    span.SetStatus(code, "");
    span.End();
}

// Sets up the exporter for `agentEndpoint` and ends the three spans; `whileUp`
// runs after the set-up and before they end.
template <typename WhileUp>
int traced(const std::string& agentEndpoint, Clock::duration allowance, WhileUp whileUp) {
    runtime::exporters::Metadata metadata;
    metadata.Properties["Enabled"] = "true";
    if (!agentEndpoint.empty()) metadata.Properties["AgentEndpoint"] = agentEndpoint;
    metadata.Buffer = std::make_shared<runtime::exporters::TraceStatusBuffer>();

    exitAllowance = allowance;
    std::atexit(exportersStopped);
    if (auto error = native::NewNativeExporter()->Init("fakeID", "fakeAddress", metadata)) {
        return fail("set-up failed: " + error.Text());
    }
    std::atexit(exportersAboutToStop);
    if (trace::DefaultSampler() != trace::Sampler::AlwaysSample()) {
        return fail("the sampler does not sample every span");
    }
    if (int status = whileUp(); status != 0) return status;
    // The last spans end right before main returns, so the exporter's thread
    // is likely still busy with them while the process ends.
    for (int code : kCodes) endSpan(kSpanName, code);
    if (metadata.Buffer->Read() != "13") {
        return fail("the trace status reads \"" + metadata.Buffer->Read() + "\"");
    }
    return 0;
}

// Sanitized builds run everything several times slower, the stopping threads
// and gRPC's cancellation too; the bound is for what the exporter adds.
constexpr auto kPromptExit = std::chrono::milliseconds(PROMPT_EXIT_MS);

// Runs this program as the traced process for the agent at `address`, tells it
// once the agent has its first span, and checks that the spans it ended last
// arrived by the time it exited.
int agentUp() {
    platform::trace::agent::testagent::TestAgent agent;
    if (!agent.Listening()) return fail("the agent cannot listen");
    using Received = platform::trace::agent::testagent::TestAgent::Received;

    int toChild[2];
    if (::pipe(toChild) != 0) return fail("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    std::string self = "/proc/self/exe", mode = "traced", address = agent.Address();
    char* argv[] = {self.data(), mode.data(), address.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    if (spawned != 0) return fail("cannot run the traced process");
    const int childExit = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));

    const auto hasFirst = [](const std::vector<Received>& received) {
        for (const auto& r : received) {
            for (const auto& s : r.request.spans()) {
                if (s.name().value() == kFirstSpanName) return true;
            }
        }
        return false;
    };
    const bool connected =
        hasFirst(agent.WaitFor(hasFirst, std::chrono::milliseconds(kPatienceMs)));
    const char go = connected ? 'y' : 'n';
    const bool told = ::write(toChild[1], &go, 1) == 1;
    ::close(toChild[1]);
    pollfd exited{childExit, POLLIN, 0};
    if (childExit < 0 || ::poll(&exited, 1, kPatienceMs) != 1) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return fail("the traced process did not end");
    }
    ::close(childExit);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail("the traced process failed");
    }
    if (!connected || !told) return fail("the first span did not reach the agent");

    const auto received = agent.WaitFor([](const auto&) { return true; }, {});
    std::string codes;
    for (const auto& r : received) {
        for (const auto& s : r.request.spans()) {
            if (s.name().value() == kSpanName) codes += std::to_string(s.status().code()) + " ";
        }
    }
    if (codes != "0 3 13 ") return fail("the agent got the last spans' codes \"" + codes + "\"");
    if (received.front().request.node().service_info().name() != "fakeID") {
        return fail("the stream's node does not name the service");
    }
    if (!agent.OtherMethodsCalled().empty()) return fail("another method was called");
    return 0;
}

// The traced process of agentUp: its first span must reach the agent before
// the last ones end, so that the exporter is connected at exit.
int tracedForAgent(const std::string& address) {
    return traced(address, platform::trace::agent::kExitFlushLimit, [] {
        endSpan(kFirstSpanName, 0);
        pollfd told{STDIN_FILENO, POLLIN, 0};
        char go = 'n';
        if (::poll(&told, 1, kPatienceMs) != 1 || ::read(STDIN_FILENO, &go, 1) != 1 || go != 'y') {
            return fail("the agent did not get the first span");
        }
        return 0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    const auto nothing = [] { return 0; };
    if (mode == "default") return traced("", kPromptExit, nothing);
    if (mode == "closed-port") {
        const LoopbackPort port = loopbackPort(/*listening=*/false);
        if (port.address.empty()) return fail("cannot bind a loopback socket");
        return traced(port.address, kPromptExit, nothing);
    }
    if (mode == "silent-agent") {
        const LoopbackPort port = loopbackPort(/*listening=*/true);
        if (port.address.empty()) return fail("cannot bind a loopback socket");
        // The stream is connected: exit waits for it, but not past the limit.
        const int status =
            traced(port.address, platform::trace::agent::kExitFlushLimit + kPromptExit, nothing);
        if (status != 0) return status;
        if (!requestArrived(port.fd, kSpanName)) return fail("no request reached the agent");
        return 0;
    }
    if (mode == "agent-up") return agentUp();
    if (mode == "traced" && argc > 2) return tracedForAgent(argv[2]);
    return fail("usage: exit_test default|closed-port|silent-agent|agent-up");
}
