// A tracing agent for trying the exporter by hand: listens on the addresses
// given (host:port each) until SIGINT or SIGTERM, then prints every request
// that arrived (with when, in seconds of the monotonic clock), span by span,
// and every call of another method. It can also refuse or break every stream,
// as a proxy in front of a failing agent does.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace/agent/test_agent.h"

namespace {

using platform::trace::agent::testagent::TestAgent;

constexpr char kUsage[] =
    "usage: %s [--refuse | --break] host:port...\n"
    "Listens on each address as a tracing agent of the agent trace protocol until\n"
    "SIGINT or SIGTERM, then prints every request that arrived, span by span, with\n"
    "its arrival time in seconds of the monotonic clock.\n"
    "  --refuse  end each export stream with an error as it opens, reading nothing\n"
    "  --break   end each export stream with an error after its first request\n";

double Seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Writes two digits per byte, high nibble first, so leading zeros survive: the byte 0x0a gives
// "0a". An empty id gives an empty string.
std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned: where plain char is signed, 0xff would be -1 and the shift would index
    // before the table.
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// The nanoseconds are a decimal fraction, so they are padded to nine digits: 5 s and 42 ns print
// as 5.000000042, not 5.42.
std::string Time(const google::protobuf::Timestamp& t) {
    char nanos[16];
    std::snprintf(nanos, sizeof nanos, "%09d", t.nanos());
    return std::to_string(t.seconds()) + "." + nanos;
}

void Print(const std::string& address, const TestAgent::Received& r) {
    // On the monotonic clock, which every process of the machine shares, so
    // that arrivals compare with what a traced process saw.
    std::printf("%s stream %d request of %d spans, %zu bytes, arrived at %.3f s\n", address.c_str(),
                r.stream, r.request.spans_size(), r.request.ByteSizeLong(), Seconds(r.at));
    if (r.request.has_node()) {
        std::printf("  node %s\n", r.request.node().ShortDebugString().c_str());
    }
    for (const auto& s : r.request.spans()) {
        std::printf("  span trace_id=%s span_id=%s parent_span_id=%s name=\"%s\" kind=%d\n",
                    Hex(s.trace_id()).c_str(), Hex(s.span_id()).c_str(),
                    Hex(s.parent_span_id()).c_str(), s.name().value().c_str(), s.kind());
        std::printf("    start=%s end=%s status={code=%d message=\"%s\"} same_process=%s\n",
                    Time(s.start_time()).c_str(), Time(s.end_time()).c_str(), s.status().code(),
                    s.status().message().c_str(),
                    s.has_same_process_as_parent_span()
                        ? (s.same_process_as_parent_span().value() ? "true" : "false")
                        : "absent");
        for (const auto& [key, value] : s.attributes().attribute_map()) {
            std::printf("    attribute %s=\"%s\" (cut %d)\n", key.c_str(),
                        value.string_value().value().c_str(),
                        value.string_value().truncated_byte_count());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto mode = TestAgent::Mode::kRead;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        const std::string_view flag = argv[first];
        if (flag == "-h" || flag == "--help") {
            std::printf(kUsage, argv[0]);
            return 0;
        }
        if (flag == "--refuse") {
            mode = TestAgent::Mode::kRefuse;
        } else if (flag == "--break") {
            mode = TestAgent::Mode::kBreak;
        } else {
            std::fprintf(stderr, "unknown flag %s\n", argv[first]);
            std::fprintf(stderr, kUsage, argv[0]);
            return 2;
        }
    }
    if (first == argc) {
        std::fprintf(stderr, kUsage, argv[0]);
        return 2;
    }
    // Blocked before gRPC starts its threads, so only sigwait takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::vector<std::unique_ptr<TestAgent>> agents;
    for (int i = first; i < argc; ++i) {
        agents.push_back(std::make_unique<TestAgent>(argv[i], mode));
        if (!agents.back()->Listening()) {
            std::fprintf(stderr, "cannot listen on %s\n", argv[i]);
            return 1;
        }
    }
    std::fprintf(stderr, "listening since %.3f s\n", Seconds(std::chrono::steady_clock::now()));
    int signal = 0;
    sigwait(&stop, &signal);

    // Stopped first, so that nothing arrives that is not printed.
    for (auto& agent : agents) agent->Stop();
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const auto received = agents[i]->WaitFor([](const auto&) { return true; }, {});
        const char* address = argv[first + static_cast<int>(i)];
        for (const auto& opened : agents[i]->StreamsOpened()) {
            std::printf("%s stream opened at %.3f s\n", address, Seconds(opened));
        }
        for (const auto& r : received) Print(address, r);
        for (const auto& method : agents[i]->OtherMethodsCalled()) {
            std::printf("%s other method %s\n", address, method.c_str());
        }
        std::printf("%s: %zu requests, %d spans\n", address, received.size(),
                    TestAgent::SpanCount(received));
    }
    return 0;
}
