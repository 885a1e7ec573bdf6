#include "platform/http/server.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/http/headers.h"
#include "platform/http/socket_stream.h"
#include "platform/text/ascii.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using RequestMessage = bhttp::request<bhttp::string_body>;

// One accepted connection as the serving loop tracks it: to end its reads
// when serving ends, and to join its thread.
struct ActiveConnection {
    explicit ActiveConnection(int fd) : fd(fd) {}
    const int fd;
    std::mutex mutex;
    // Set under `mutex` before the descriptor closes, so the serving loop
    // never shuts down a descriptor number that has been reused.
    std::atomic<bool> finished{false};
    std::thread thread;
};

void JoinFinished(std::list<ActiveConnection>& active) {
    for (auto it = active.begin(); it != active.end();) {
        if (it->finished.load()) {
            it->thread.join();
            it = active.erase(it);
        } else {
            ++it;
        }
    }
}

// Raised once when serving ends. A connection's write that would wait for a
// peer that reads nothing waits on it too, so no write outlives the close;
// reads, which block without it (one system call each), end by the shutdown
// of their socket's reading side.
class ClosingSignal {
  public:
    ClosingSignal() noexcept : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ClosingSignal(const ClosingSignal&) = delete;
    ClosingSignal& operator=(const ClosingSignal&) = delete;
    ~ClosingSignal() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool IsOpen() const noexcept { return fd_ >= 0; }
    int NativeHandle() const noexcept { return fd_; }
    // Stays readable from now on: nothing ever reads it.
    void Raise() const noexcept { (void)::eventfd_write(fd_, 1); }

  private:
    const int fd_;
};

// The interim answer that lets a client waiting for it send its body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A coding list as RFC 9110 writes one: tokens separated by commas, with
// blanks only beside a comma or at either end. Anything else is refused,
// empty elements too: Beast's token reader stops quietly at a byte no token
// holds ("chunked x" and "chunked\xff" would read as chunked), and readers
// that disagree on where a body ends are what smuggling needs.
bool IsCodingList(std::string_view list) noexcept {
    return text::EachListElement(list,
                                 [](std::string_view coding) { return text::IsToken(coding); });
}

std::string_view View(beast::string_view text) noexcept { return {text.data(), text.size()}; }

// The status that refuses a request's transfer codings, or 0 when its body is
// framed by Content-Length or by "chunked" alone, the one coding served. Under
// any other list the parser would take the body for the next request. The
// lists' syntax was checked as each line arrived.
int TransferCodingRefusal(const RequestMessage& message) {
    auto [first, last] = message.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return 0;
    // Chunked framing is HTTP/1.1's; a 1.0 reader would read the body as the
    // next request (RFC 9112 section 6.1).
    if (message.version() < 11) return 400;
    int chunkedCount = 0;
    bool lastIsChunked = false;
    bool otherCoding = false;
    for (auto it = first; it != last; ++it) {
        (void)text::EachListElement(View(it->value()), [&](std::string_view coding) {
            lastIsChunked = text::EqualsIgnoreCase(coding, "chunked");
            chunkedCount += lastIsChunked;
            otherCoding = otherCoding || !lastIsChunked;
            return true;
        });
    }
    // The body's end is unknown unless chunked comes last, and only once.
    if (!lastIsChunked || chunkedCount > 1) return 400;
    return otherCoding ? 501 : 0;
}

// A request target split as the handler is to see it: the authority of the
// absolute form (empty for the origin form) and the path with its query.
struct TargetParts {
    std::string_view authority;
    std::string_view pathAndQuery;
};

// Splits an origin-form target ("/path?query") or an absolute-form one
// ("http://authority/path?query", the scheme in any case); false for any other
// form, and for an absolute form whose authority is no host: empty (RFC 9110
// section 4.2.1), or with userinfo, which a server has no use for and which
// only serves to make "http://good@evil/" read as good.
bool SplitTarget(std::string_view target, TargetParts& parts) noexcept {
    parts = {};
    if (target.starts_with('/')) {
        parts.pathAndQuery = target;
        return true;
    }
    const std::size_t schemeEnd = target.find("://");
    if (schemeEnd == std::string_view::npos) return false;
    const std::string_view scheme = target.substr(0, schemeEnd);
    if (!text::EqualsIgnoreCase(scheme, "http") && !text::EqualsIgnoreCase(scheme, "https")) {
        return false;
    }
    target.remove_prefix(schemeEnd + 3);
    const std::size_t pathStart = target.find_first_of("/?");
    parts.authority = target.substr(0, pathStart);
    if (pathStart != std::string_view::npos) parts.pathAndQuery = target.substr(pathStart);
    return IsHostAndPort(parts.authority);
}

// True when the HTTP/1.1 request asks for "100 Continue" before it sends its
// body; an HTTP/1.0 client cannot (RFC 9110 section 10.1.1).
bool ExpectsContinue(const RequestMessage& message) {
    if (message.version() < 11) return false;
    auto [first, last] = message.equal_range(bhttp::field::expect);
    return std::any_of(first, last, [](const auto& line) {
        return text::ListHasElement(View(line.value()), "100-continue");
    });
}

// The status that refuses a request once its head is read, or 0 to read its
// body and serve it; `target` then holds its target's parts.
int HeadRefusal(const RequestMessage& message, TargetParts& target) {
    if (int refusal = TransferCodingRefusal(message)) return refusal;
    // HTTP/1.1 names exactly one host, and no request more than one: readers
    // that took different ones would route it differently (RFC 9112 section
    // 3.2). An empty one says the target has no host, which RFC 9110 allows.
    auto [firstHost, lastHost] = message.equal_range(bhttp::field::host);
    const auto hosts = std::distance(firstHost, lastHost);
    if (hosts > 1 || (message.version() >= 11 && hosts != 1)) return 400;
    if (hosts == 1 && !firstHost->value().empty() && !IsHostAndPort(View(firstHost->value()))) {
        return 400;
    }
    // A fragment is the client's own; a target that holds one was not meant
    // for a server.
    const std::string_view raw = View(message.target());
    if (raw.find('#') != std::string_view::npos) return 400;
    if (!SplitTarget(raw, target)) return 400;
    return 0;
}

}  // namespace

// Serves one connection on its own thread: reads requests, calls the handler
// and writes answers until the peer or the server ends the connection.
class Server::ConnectionServer {
  public:
    ConnectionServer(const Server& server, Connection connection, const std::atomic<bool>& closing,
                     const ClosingSignal& closingSignal)
        : server_(server),
          connection_(std::move(connection)),
          stream_(connection_, closingSignal.NativeHandle()),
          closing_(closing),
          // What the buffer holds at once is one unit that must be whole to
          // be parsed: a head, a chunk's size line or a trailer section.
          buffer_(std::max<std::size_t>(server.settings_.headerLimit, 1)) {
        stream_.LimitEachWrite(server.settings_.transferTimeout);
    }

    void Run(ActiveConnection& tracked) {
        try {
            // The wait for a new request is a read that blocks in one call:
            // its limit is the socket's own, so waiting costs nothing more.
            if (LimitIdleWaits()) {
                while (ServeOne()) {
                }
            }
        } catch (const std::exception&) {
            // Nothing of a failure on one connection (no memory, say) may end
            // the process: that connection closes.
        }
        {
            std::lock_guard lock(tracked.mutex);
            tracked.finished.store(true);
        }
        ::shutdown(connection_.NativeHandle(), SHUT_RDWR);
        connection_ = Connection();
    }

  private:
    // The request parser, which also hands each header line to the context
    // as it arrives: the parsed message keeps lines of one name together, and
    // the context visits them in arrival order. It refuses a framing line
    // that another reader could read differently, and drops trailer fields.
    class Parser final : public bhttp::request_parser<bhttp::string_body> {
      public:
        // `input` is what the parser is handed, whole: each line it reads lies in it.
        Parser(RequestContext& context, const beast::flat_buffer& input)
            : context_(context), input_(input) {}

      private:
        void on_field_impl(bhttp::field name, beast::string_view nameString,
                           beast::string_view value, boost::system::error_code& ec) override {
            // A trailer was never seen by what stands in front of the
            // server; it must not change what the handler does (RFC 9110
            // section 6.5.1), so it is read within the limits and dropped.
            if (is_header_done()) return;
            // A folded line is read as a field of its own by some readers and
            // as part of this one by others (RFC 9112 section 5.2 lets a
            // server refuse it). The parser has joined the lines, so only the
            // raw bytes tell.
            const std::optional<std::string_view> line = RawLine(nameString);
            if (!line || IsFolded(*line)) {
                ec = bhttp::error::bad_value;
                return;
            }
            const bool framing =
                name == bhttp::field::transfer_encoding || name == bhttp::field::content_length;
            // Readers part ways on a tab in a framing value ("chunked<TAB>"
            // is chunked to one, an unknown coding to another); the parser
            // drops blanks at the ends, so the raw line is searched.
            if (framing && line->find('\t') != std::string_view::npos) {
                ec = bhttp::error::bad_value;
                return;
            }
            if (name == bhttp::field::transfer_encoding && !IsCodingList(View(value))) {
                ec = bhttp::error::bad_transfer_encoding;
                return;
            }
            try {
                get().insert(name, nameString, value);
                context_.AddReceivedHeader(View(nameString), View(value));
            } catch (const std::exception&) {
                // A line longer than the fields can hold (or no memory for it):
                // refused like any header section over the limit.
                ec = bhttp::error::header_limit;
            }
        }

        // The field's first line as it came, from the end of its name (the
        // colon) to its CR; nothing when the name does not lie within the
        // input, where the parser works otherwise than this reads it and no
        // fold can be ruled out.
        std::optional<std::string_view> RawLine(beast::string_view nameString) const noexcept {
            const char* begin = static_cast<const char*>(input_.data().data());
            const char* end = begin + input_.size();
            const char* p = nameString.data() + nameString.size();
            if (std::less<>()(p, begin) || std::less<>()(end, p)) return std::nullopt;
            const char* cr = std::find(p, end, '\r');
            return std::string_view(p, static_cast<std::size_t>(cr - p));
        }

        // Whether the field whose first line is `line` goes on over a folded
        // line: the parser has read the line through its CRLF and the byte
        // after it, which starts a fold when blank.
        bool IsFolded(std::string_view line) const noexcept {
            const char* end = static_cast<const char*>(input_.data().data()) + input_.size();
            const char* cr = line.data() + line.size();
            return end - cr > 2 && text::IsBlank(cr[2]);
        }

        RequestContext& context_;
        const beast::flat_buffer& input_;
    };

    // Serves one request; false when the connection is to close.
    bool ServeOne() {
        context_.Clear();
        if (!AwaitRequest()) return false;
        Parser parser(context_, buffer_);
        parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(server_.settings_.headerLimit, UINT32_MAX)));
        parser.body_limit(server_.settings_.bodyLimit);

        boost::system::error_code ec;
        stream_.LimitReadsTogether(server_.settings_.headTimeout);
        bhttp::read_header(stream_, buffer_, parser, ec);
        TargetParts target;
        if (!ec) {
            if (int refusal = HeadRefusal(parser.get(), target)) {
                RejectAndClose(refusal);
                return false;
            }
            // A client that waits for leave to send its body gets it now, as
            // the body is about to be read; one that sent some already is
            // not waiting.
            if (!parser.is_done() && buffer_.size() == 0 && ExpectsContinue(parser.get())) {
                asio::write(stream_, asio::buffer(kContinue), ec);
                if (ec) return false;
            }
            stream_.LimitEachRead(server_.settings_.transferTimeout);
            bhttp::read(stream_, buffer_, parser, ec);
        }
        if (ec) {
            if (closing_.load()) return false;
            if (ec == asio::error::timed_out) {
                RejectAndClose(408);
            } else if (ec == bhttp::error::end_of_stream || ec.category() != BeastHttpCategory()) {
                return false;
            } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
                RejectAndClose(431);
            } else if (ec == bhttp::error::body_limit) {
                RejectAndClose(413);
            } else {
                RejectAndClose(400);
            }
            return false;
        }

        Load(parser.get(), target);
        try {
            server_.handler_(context_);
        } catch (...) {
            context_.ResetResponse();
            context_.SetStatus(500);
            context_.SetResponseBody(std::string_view("Internal Server Error"));
        }

        const bool close = context_.ConnectionClose() || closing_.load();
        head_.clear();
        if (platform::Error error = context_.RenderHead(head_, close)) {
            context_.ResetResponse();
            context_.SetStatus(500);
            context_.SetResponseBody(error.Text());
            head_.clear();
            (void)context_.RenderHead(head_, close);
        }
        std::array<asio::const_buffer, 2> answer = {asio::buffer(head_),
                                                    context_.AnswerCarriesBody()
                                                        ? asio::buffer(context_.ResponseBody())
                                                        : asio::const_buffer()};
        asio::write(stream_, answer, ec);
        return !ec && !close;
    }

    // The socket's receive time-out is the idle limit; false when it cannot be set.
    bool LimitIdleWaits() {
        const auto limit = std::max(server_.settings_.idleTimeout, std::chrono::milliseconds(0));
        timeval wait{};
        wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
        wait.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
        return ::setsockopt(connection_.NativeHandle(), SOL_SOCKET, SO_RCVTIMEO, &wait,
                            sizeof wait) == 0;
    }

    // Waits for the first byte of the next request, passing over a few empty
    // lines before it (RFC 9112 section 2.2). False when the connection is to
    // close unanswered: the peer closed it or left it idle too long, serving
    // ends, or reading failed.
    bool AwaitRequest() {
        stream_.BlockReads();
        int emptyLines = 0;
        bool limitedTogether = false;
        for (;;) {
            std::string_view held(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            while (emptyLines < kMaxEmptyLinesBeforeRequest && held.starts_with("\r\n")) {
                buffer_.consume(2);
                held.remove_prefix(2);
                ++emptyLines;
            }
            // A lone CR may be the start of one more empty line.
            if (!held.empty() && (held != "\r" || emptyLines == kMaxEmptyLinesBeforeRequest)) {
                return true;
            }
            // The lines passed over are no request: the rest of the wait is
            // bounded by the idle limit again, all of it together.
            if (emptyLines > 0 && !limitedTogether) {
                stream_.LimitReadsTogether(server_.settings_.idleTimeout);
                limitedTogether = true;
            }
            boost::system::error_code ec;
            const std::size_t room = beast::read_size(buffer_, 65536);
            if (room == 0) return false;
            const std::size_t got = stream_.read_some(buffer_.prepare(room), ec);
            buffer_.commit(got);
            if (ec) return false;
        }
    }

    // Fills the context from the received message, whose header lines it
    // already holds, and its target's parts. The authority of an absolute
    // target stands for the Host line (RFC 9112 section 3.2.2).
    void Load(RequestMessage& message, const TargetParts& target) {
        RequestContext& ctx = context_;
        ctx.method_.assign(message.method_string());
        if (!target.authority.empty()) ctx.slots_[RequestContext::kHost].assign(target.authority);

        const std::size_t question = target.pathAndQuery.find('?');
        NormalisePathInto(target.pathAndQuery.substr(0, question), ctx.path_);
        if (question != std::string_view::npos) {
            ctx.rawQuery_.assign(target.pathAndQuery.substr(question + 1));
            ParseQueryInto(ctx.rawQuery_, ctx.queryArgs_);
        }

        ctx.connectionClose_ = !message.keep_alive();
        ctx.body_ = std::move(message.body());
    }

    // Answers a request that cannot be served; the connection closes after it.
    void RejectAndClose(int status) {
        context_.Clear();
        context_.SetStatus(status);
        head_.clear();
        (void)context_.RenderHead(head_, true);
        boost::system::error_code ec;
        asio::write(stream_, asio::buffer(head_), ec);
    }

    static const boost::system::error_category& BeastHttpCategory() {
        return bhttp::make_error_code(bhttp::error::bad_target).category();
    }

    const Server& server_;
    Connection connection_;
    detail::SocketStream stream_;
    const std::atomic<bool>& closing_;
    beast::flat_buffer buffer_;
    RequestContext context_;
    std::string head_;
};

Server::Server(Handler handler, Settings settings)
    : handler_(std::move(handler)), settings_(settings) {}

platform::Error Server::Serve(Listener& listener) const {
    ClosingSignal closingSignal;
    if (!closingSignal.IsOpen()) {
        return platform::Error::New(std::string("serve: eventfd: ") + std::strerror(errno));
    }
    std::atomic<bool> closing{false};
    std::list<ActiveConnection> active;
    platform::Error result;

    for (;;) {
        auto accepted = listener.Accept();
        if (accepted.error) {
            result = accepted.error;
            break;
        }
        if (!accepted.value) break;
        JoinFinished(active);

        Connection connection = std::move(*accepted.value);
        ActiveConnection& tracked = active.emplace_back(connection.NativeHandle());
        try {
            tracked.thread = std::thread([this, &closing, &closingSignal, &tracked,
                                          connection = std::move(connection)]() mutable {
                ConnectionServer(*this, std::move(connection), closing, closingSignal).Run(tracked);
            });
        } catch (const std::system_error&) {
            // No thread to serve it: the connection closes unserved.
            active.pop_back();
        }
    }

    closing.store(true);
    closingSignal.Raise();
    for (ActiveConnection& tracked : active) {
        std::lock_guard lock(tracked.mutex);
        if (!tracked.finished.load()) ::shutdown(tracked.fd, SHUT_RD);
    }
    for (ActiveConnection& tracked : active) tracked.thread.join();
    return result;
}

}  // namespace platform::http
