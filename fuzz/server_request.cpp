// Fuzz target: raw request bytes into the server with every API route behind
// the tracing middleware, on one in-memory connection. The answers must be
// readable HTTP, one for each complete request (with at most one "100
// Continue" before it where the request asked for one); a malformed request,
// and a request whose head or transfer codings another reader could read
// otherwise, gets a 4xx (or 501 for an unknown coding) that closes the
// connection, and nothing after it is answered. The collaborators answer from
// the request itself, so results with any status and any headers reach the
// answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/parse_all.h"
#include "pkg/actors/actors.h"
#include "pkg/config/configuration.h"
#include "pkg/diagnostics/middleware.h"
#include "pkg/http/api.h"
#include "pkg/messaging/direct_messaging.h"
#include "pkg/testing/noop_actors.h"
#include "platform/http/headers.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/router/router.h"
#include "platform/text/ascii.h"

namespace {

namespace bhttp = boost::beast::http;
using platform::Error;
using platform::Result;

// Small enough that no input runs long; large enough for pipelined requests.
constexpr std::size_t kMaxInput = 16 * 1024;
// No answer takes this long unless the server hangs.
constexpr auto kDeadline = std::chrono::seconds(10);
// Answers echo at most the request's bytes, plus error texts.
constexpr std::size_t kMaxOutput = 16 * 1024 * 1024;

using fuzz::Check;

const platform::json::Codec& Json() { return platform::json::Strict(); }

// The result of a call is read from the call's data, as JSON of the result's
// own shape; data that is no such JSON comes back as it is.
template <class Response>
Response ResultFrom(const std::string& data) {
    Response response;
    if (Json().Unmarshal(data, response)) response = Response{.Data = data};
    return response;
}

class EchoMessaging final : public runtime::messaging::DirectMessaging {
  public:
    Result<std::optional<runtime::messaging::DirectMessageResponse>> Invoke(
        runtime::messaging::DirectMessageRequest& req) override {
        if (req.Method == "fail") return {{}, Error::New("invocation failed")};
        return {ResultFrom<runtime::messaging::DirectMessageResponse>(req.Data), {}};
    }
};

// Keys beginning with "fail" fail; keys beginning with "good" hold their name.
class EchoStore final : public runtime::state::StateStore {
  public:
    Error BulkDelete(const std::vector<runtime::state::DeleteRequest>& req) override {
        for (const auto& r : req)
            if (Error e = Delete(r)) return e;
        return {};
    }
    Error BulkSet(const std::vector<runtime::state::SetRequest>& req) override {
        for (const auto& r : req)
            if (Error e = Set(r)) return e;
        return {};
    }
    Error Delete(const runtime::state::DeleteRequest& req) override { return Outcome(req.Key); }
    Result<std::optional<runtime::state::GetResponse>> Get(
        const runtime::state::GetRequest& req) override {
        if (Error e = Outcome(req.Key)) return {{}, e};
        if (!req.Key.starts_with("good")) return {};
        return {runtime::state::GetResponse{.Data = req.Key, .ETag = "1"}, {}};
    }
    Error Init(const runtime::state::Metadata&) override { return {}; }
    Error Set(const runtime::state::SetRequest& req) override { return Outcome(req.Key); }

  private:
    static Error Outcome(const std::string& key) {
        return key.starts_with("fail") ? Error::New("store failed") : Error();
    }
};

// Every call succeeds; a method call answers from its data.
class EchoActors final : public runtime::mocks::NoOpActors {
  public:
    Result<std::optional<runtime::actors::CallResponse>> Call(
        const runtime::actors::CallRequest& req) override {
        return {ResultFrom<runtime::actors::CallResponse>(req.Data), {}};
    }
    Result<std::optional<runtime::actors::Reminder>> GetReminder(
        const runtime::actors::GetReminderRequest& req) override {
        return {runtime::actors::Reminder{.ActorID = req.ActorID, .Name = req.Name}, {}};
    }
    Result<std::optional<runtime::actors::StateResponse>> GetState(
        const runtime::actors::GetStateRequest& req) override {
        return {runtime::actors::StateResponse{.Data = req.Key}, {}};
    }
};

// The routes of every input: all of them, traced, built once.
class TracedAPI {
  public:
    TracedAPI() {
        api_.directMessaging = &messaging_;
        api_.stateStore = &store_;
        api_.json = &Json();
        api_.actor = &actors_;
        api_.sendToOutputBindingFn = [](const std::string& name,
                                        const runtime::bindings::WriteRequest&) {
            return name == "fail" ? Error::New("binding failed") : Error();
        };
        for (auto routes :
             {api_.constructStateEndpoints(), api_.constructBindingsEndpoints(),
              api_.constructDirectMessagingEndpoints(), api_.constructActorEndpoints()}) {
            Check(!runtime::http::RegisterEndpoints(router_, routes));
        }
        runtime::config::TracingSpec spec;
        spec.ExpandParams = true;
        spec.IncludeBody = true;
        handler_ = runtime::diagnostics::TracingHTTPMiddleware(spec, router_.Dispatcher());
    }

    const platform::http::Handler& Handler() const { return handler_; }

  private:
    EchoMessaging messaging_;
    EchoStore store_;
    EchoActors actors_;
    runtime::http::api api_;
    platform::router::Router router_;
    platform::http::Handler handler_;
};

// A server of one input on an in-memory listener. Closing it joins every
// connection's thread, so nothing of the input is still running (or holding
// memory, which the leak check would report) once the input is done.
class ServedAPI {
  public:
    explicit ServedAPI(const TracedAPI& api)
        : server_(api.Handler()), serving_([this] { Check(!server_.Serve(listener_)); }) {}

    ~ServedAPI() {
        (void)listener_.Close();
        serving_.join();
    }

    platform::http::Connection Dial() {
        Result<platform::http::Connection> dialled = listener_.Dial();
        Check(!dialled.error);
        return std::move(dialled.value);
    }

  private:
    platform::http::InMemoryListener listener_;
    platform::http::Server server_;
    std::thread serving_;
};

// Writes `input` and reads until the server closes, both at once so that
// neither side waits on a full socket buffer; our side closes its writing
// half once everything is sent (or the server stopped reading).
std::string Exchange(platform::http::Connection& connection, std::string_view input) {
    const int fd = connection.NativeHandle();
    Check(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::string output;
    bool writing = true;
    if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        Check(left.count() > 0);  // the server hangs
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        Check(ready >= 0);
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t sent = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
            if (sent > 0) input.remove_prefix(static_cast<std::size_t>(sent));
            if (input.empty() || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
                ::shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            char chunk[16 * 1024];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got == 0) return output;
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got < 0) return output;  // reset after a rejection
            output.append(chunk, static_cast<std::size_t>(got));
            Check(output.size() <= kMaxOutput);
        }
    }
}

struct ReadRequest {
    bool head = false;
    bool keepAlive = true;
    // A head that another reader could read otherwise (its framing, a fold,
    // its hosts, its target), or transfer codings other than exactly
    // "chunked": never to be served.
    bool mustReject = false;
    // An HTTP/1.1 head that asks for leave to send the body it announces: it
    // may be answered "100 Continue" before its answer.
    bool mayContinue = false;
};

enum class Tail { kNone, kMalformed, kIncomplete };

// Whether what follows the complete requests may be, or must be, given leave
// to send its body with a "100 Continue".
struct Continued {
    bool mayContinue = false;
    bool mustContinue = false;
};

// A request parser that reads trailer fields and keeps none, as the server
// does: what the head says is what counts.
class HeadOnlyParser final : public bhttp::request_parser<bhttp::string_body> {
    void on_field_impl(bhttp::field name, boost::beast::string_view nameString,
                       boost::beast::string_view value, boost::system::error_code& ec) override {
        if (is_header_done()) return;
        try {
            get().insert(name, nameString, value);
        } catch (const std::exception&) {
            ec = bhttp::error::header_limit;  // longer than the fields hold
        }
    }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool Named(std::string_view name, std::string_view expected) {
    return platform::text::EqualsIgnoreCase(name, expected);
}

// Whether a line of the raw head `head` is folded (starts blank), or a
// Transfer-Encoding or Content-Length line holds a tab.
bool HeadIsFoldedOrFramingHasATab(std::string_view head) {
    bool first = true;
    while (!head.empty()) {
        const std::size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        if (std::exchange(first, false)) continue;  // the request line
        if (!line.empty() && IsBlank(line.front())) return true;
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        if ((Named(name, "Transfer-Encoding") || Named(name, "Content-Length")) &&
            line.find('\t') != std::string_view::npos)
            return true;
    }
    return false;
}

// Whether the server serves a request to `target`: a path, or an absolute
// URL of http or https (in any case) whose authority is a host.
bool ServedTarget(std::string_view target) {
    if (target.starts_with("/")) return true;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (Named(target.substr(0, scheme.size()), scheme)) {
            const std::string_view rest = target.substr(scheme.size());
            return platform::http::IsHostAndPort(rest.substr(0, rest.find_first_of("/?")));
        }
    }
    return false;
}

// Adds the codings of one Transfer-Encoding value to `codings`; false unless
// the value is a list of tokens with blanks only beside its commas and at its
// ends, and no element empty.
bool AddCodings(std::string_view list, std::vector<std::string_view>& codings) {
    static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
    std::size_t pos = 0;
    for (;;) {
        while (pos < list.size() && IsBlank(list[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < list.size() && (std::isalnum(static_cast<unsigned char>(list[pos])) ||
                                     kTokenSymbols.find(list[pos]) != std::string_view::npos))
            ++pos;
        if (pos == start) return false;
        codings.push_back(list.substr(start, pos - start));
        while (pos < list.size() && IsBlank(list[pos])) ++pos;
        if (pos == list.size()) return true;
        if (list[pos++] != ',') return false;
    }
}

// What the server makes of a request whose head `parser` has read from the
// raw bytes `raw`.
ReadRequest Examine(std::string_view raw, const HeadOnlyParser& parser) {
    const auto& message = parser.get();
    std::vector<std::string_view> codings;
    bool framingRefused = HeadIsFoldedOrFramingHasATab(raw.substr(0, raw.find("\r\n\r\n")));
    std::size_t hosts = 0;
    bool expectsContinue = false;
    for (const auto& field : message) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        const std::string_view value(field.value().data(), field.value().size());
        if (Named(name, "Host")) {
            ++hosts;
            if (!value.empty() && !platform::http::IsHostAndPort(value)) framingRefused = true;
        }
        if (Named(name, "Transfer-Encoding") && !AddCodings(value, codings)) framingRefused = true;
        if (Named(name, "Expect") && platform::text::ListHasElement(value, "100-continue"))
            expectsContinue = true;
    }
    const bool http11 = message.version() >= 11;
    const std::string_view target(message.target().data(), message.target().size());
    framingRefused = framingRefused || (!codings.empty() && !http11) || hosts > 1 ||
                     (http11 && hosts != 1) || target.find('#') != std::string_view::npos ||
                     !ServedTarget(target);
    const bool chunkedOnly =
        codings.empty() || (codings.size() == 1 && Named(codings.front(), "chunked"));
    const bool mustReject = framingRefused || !chunkedOnly;
    const bool bodyToCome =
        parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    return {.head = message.method() == bhttp::verb::head,
            .keepAlive = message.keep_alive(),
            .mustReject = mustReject,
            .mayContinue = http11 && expectsContinue && bodyToCome && !mustReject};
}

// Reads `input` as the server's own parser does, with the server's limits:
// the complete requests, and what follows the last of them.
Tail ReadRequests(std::string_view input, std::vector<ReadRequest>& requests, Continued& tail) {
    const platform::http::Settings limits;
    while (!input.empty()) {
        // A few empty lines before a request are passed over.
        int emptyLines = 0;
        for (;
             emptyLines < platform::http::kMaxEmptyLinesBeforeRequest && input.starts_with("\r\n");
             ++emptyLines)
            input.remove_prefix(2);
        if (input.empty()) break;
        // Cut short where one more empty line may begin.
        if (input == "\r" && emptyLines < platform::http::kMaxEmptyLinesBeforeRequest)
            return Tail::kIncomplete;
        const std::string_view raw = input;
        HeadOnlyParser parser;
        parser.eager(true);
        parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
        parser.body_limit(limits.bodyLimit);
        const boost::system::error_code ec = fuzz::ParseAll(parser, input);
        if (ec || !parser.is_done()) {
            // A head read whole may have been given leave for its body; when
            // nothing of the body came, it must have been, as the server then
            // waited for the body.
            if (parser.is_header_done() && Examine(raw, parser).mayContinue) {
                tail.mayContinue = true;
                tail.mustContinue = raw.find("\r\n\r\n") + 4 == raw.size();
            }
            // Cut short by the end of the input, or a malformed request.
            return !ec || ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream
                       ? Tail::kIncomplete
                       : Tail::kMalformed;
        }
        const auto& message = parser.get();
        const ReadRequest request = Examine(raw, parser);
        requests.push_back(request);
        if (!message.keep_alive() || request.mustReject) return Tail::kNone;
    }
    return Tail::kNone;
}

struct Answer {
    unsigned status = 0;
    bool keepAlive = true;
};

// The answers in `output`, each for the request of its place; every byte must
// belong to a complete, readable answer. A "100 Continue" may go before the
// answer of a request that may be given leave for its body, once; `tail` says
// whether one may or must follow the answers of the complete requests.
std::vector<Answer> ReadAnswers(std::string_view output, const std::vector<ReadRequest>& requests,
                                const Continued& tail) {
    std::vector<Answer> answers;
    bool continued = false;      // the next answer's request was given leave
    bool tailContinued = false;  // what followed the complete requests was
    while (!output.empty()) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.eager(true);
        parser.header_limit(static_cast<std::uint32_t>(kMaxOutput));
        parser.body_limit(kMaxOutput);
        const std::size_t index = answers.size();
        if (index < requests.size() && requests[index].head) parser.skip(true);
        Check(!fuzz::ParseAll(parser, output) && parser.is_done());  // unreadable or cut short
        if (parser.get().result_int() == 100) {
            Check(!continued);
            Check(index < requests.size() ? requests[index].mayContinue : tail.mayContinue);
            continued = true;
            tailContinued = index == requests.size();
            continue;
        }
        continued = false;
        answers.push_back({parser.get().result_int(), parser.get().keep_alive()});
    }
    // A head the server waits on a body for was given leave, unless the
    // server closed before it.
    const bool reachedTail = answers.size() >= requests.size() &&
                             (requests.empty() || answers[requests.size() - 1].keepAlive);
    if (tail.mustContinue && reachedTail) Check(tailContinued);
    return answers;
}

bool IsRejection(const Answer& answer) {
    return answer.status >= 400 && answer.status <= 499 && !answer.keepAlive;
}

// A head naming a transfer coding the server does not implement is refused
// with 501 as soon as it is read, before whatever follows it.
bool IsRefusal(const Answer& answer) {
    return IsRejection(answer) || (answer.status == 501 && !answer.keepAlive);
}

void CheckAnswers(const std::vector<ReadRequest>& requests, Tail tail,
                  const std::vector<Answer>& answers) {
    const std::size_t complete = requests.size();
    // At most one answer past the complete requests, for what followed them.
    Check(answers.size() <= complete + (tail == Tail::kNone ? 0 : 1));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Answer& answer = answers[i];
        const bool last = i + 1 == answers.size();
        // Nothing is answered after the connection was to close.
        if (!answer.keepAlive) Check(last);
        if (i == complete) {
            Check(IsRefusal(answer));
            continue;
        }
        if (!requests[i].keepAlive) Check(!answer.keepAlive);
        // No handler answer closes a connection its request kept: only the
        // server's refusals do.
        if (requests[i].keepAlive && !requests[i].mustReject) Check(answer.keepAlive);
        if (requests[i].mustReject) {
            Check(IsRefusal(answer));
        }
    }
    // Every complete request is answered unless the server closed before it;
    // a malformed one is answered too, while the connection is open.
    if (answers.size() < complete) Check(!answers.empty() && !answers.back().keepAlive);
    const bool open = answers.empty() || answers.back().keepAlive;
    if (tail == Tail::kMalformed && answers.size() == complete) Check(!open);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    static const TracedAPI api;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string output;
    {
        ServedAPI served(api);
        platform::http::Connection connection = served.Dial();
        output = Exchange(connection, input);
    }

    std::vector<ReadRequest> requests;
    Continued continued;
    const Tail tail = ReadRequests(input, requests, continued);
    CheckAnswers(requests, tail, ReadAnswers(output, requests, continued));
    return 0;
}
