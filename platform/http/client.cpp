#include "platform/http/client.h"

#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "platform/http/socket_stream.h"
#include "platform/text/ascii.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

constexpr std::uint32_t kResponseHeaderLimit = 1024 * 1024;
constexpr std::size_t kPoolShards = 32;

// Stands for the calling thread while it runs. A kept connection remembers
// the thread that used it last; a thread without an idle connection of its own
// takes one only from a thread that has ended. So live callers never take
// each other's connections in turn (which would move every caller to another
// connection and another server thread), while those of ended threads are
// reused.
struct CallingThread {
    std::shared_ptr<const char> token = std::make_shared<const char>();
    // The pool shard that keeps this thread's connections; threads take
    // shards in turn, so callers seldom share a shard's lock.
    std::size_t shard;
};

const CallingThread& CurrentThread() {
    static std::atomic<std::size_t> nextShard{0};
    thread_local const CallingThread thread{.shard = nextShard.fetch_add(1) % kPoolShards};
    return thread;
}

bool IsHeldBy(const std::weak_ptr<const char>& user, const CallingThread& thread) noexcept {
    return !user.owner_before(thread.token) && !thread.token.owner_before(user);
}

struct KeptConnection {
    explicit KeptConnection(Connection connection) : connection(std::move(connection)) {}
    Connection connection;
    beast::flat_buffer buffer;
};

struct Target {
    std::string host;
    std::string pathAndQuery;
};

bool IsHex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Escapes the bytes that cannot stand in a request line; everything else,
// "%XX" escapes included, is sent as the caller wrote it.
void AppendTargetText(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool strayPercent =
            c == '%' && !(i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2]));
        if (c <= 0x20 || c >= 0x7f || strayPercent) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

platform::Result<Target> ParseUrl(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!text::EqualsIgnoreCase(url.substr(0, kScheme.size()), kScheme)) {
        return {
            {},
            platform::Error::New("unsupported URL (only http:// is served): " + std::string(url))};
    }
    url.remove_prefix(kScheme.size());
    std::size_t authorityEnd = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, authorityEnd);
    if (authority.empty() || !IsHeaderValueSafe(authority)) {
        return {{}, platform::Error::New("invalid host in URL: " + std::string(authority))};
    }
    std::string_view rest = authorityEnd == std::string_view::npos ? "" : url.substr(authorityEnd);
    rest = rest.substr(0, rest.find('#'));

    Target target;
    target.host.assign(authority);
    if (rest.empty() || rest.front() != '/') target.pathAndQuery.push_back('/');
    AppendTargetText(target.pathAndQuery, rest);
    return {std::move(target), {}};
}

bool IsIdempotent(std::string_view method) noexcept {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
           method == "PUT" || method == "DELETE";
}

// A kept connection that became readable while idle was closed by the server
// (or holds bytes nobody asked for): either way it cannot carry a request.
bool IsStale(const Connection& connection) noexcept {
    pollfd fd{connection.NativeHandle(), POLLIN, 0};
    return ::poll(&fd, 1, 0) != 0;
}

std::string SizeLimitText(std::size_t limit) {
    return "exceeds the client's limit of " + std::to_string(limit) + " bytes";
}

// Inflates a gzip body of one member in place, to at most `limit` bytes.
platform::Error Gunzip(std::string& body, std::size_t limit) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return platform::Error::New("gzip: cannot start inflating");
    // One byte past the limit tells an answer that is too large from one that fits exactly.
    const std::size_t capacity =
        limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    constexpr std::size_t kStep = std::numeric_limits<uInt>::max();
    std::string out;
    std::size_t produced = 0;
    std::size_t consumed = 0;
    int status = Z_OK;
    out.resize(std::min(capacity, body.size() * 4 + 64));
    while (status == Z_OK) {
        if (produced == out.size()) {
            if (out.size() == capacity) break;
            out.resize(std::min(capacity, out.size() * 2));
        }
        const std::size_t inStep = std::min(kStep, body.size() - consumed);
        const std::size_t outStep = std::min(kStep, out.size() - produced);
        stream.next_in = reinterpret_cast<Bytef*>(body.data() + consumed);
        stream.avail_in = static_cast<uInt>(inStep);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(outStep);
        status = inflate(&stream, Z_NO_FLUSH);
        consumed += inStep - stream.avail_in;
        produced += outStep - stream.avail_out;
        if (status == Z_BUF_ERROR && stream.avail_out != 0) break;  // input ended early
        if (status == Z_BUF_ERROR) status = Z_OK;
    }
    std::string message = stream.msg ? stream.msg : "truncated or invalid data";
    inflateEnd(&stream);
    if (produced > limit)
        return platform::Error::New("gzip: inflated answer " + SizeLimitText(limit));
    if (status != Z_STREAM_END) return platform::Error::New("gzip: " + message);
    if (consumed != body.size()) return platform::Error::New("gzip: bytes after the gzip member");
    out.resize(produced);
    body = std::move(out);
    return {};
}

}  // namespace

ResponseHeaders::ResponseHeaders(
    std::initializer_list<std::pair<std::string_view, std::string_view>> lines) {
    for (const auto& [name, value] : lines) Add(name, value);
}

std::string_view ResponseHeaders::Value(std::string_view name) const {
    auto found = fields_.find(name);
    if (found == fields_.end()) return {};
    auto value = found->value();
    return {value.data(), value.size()};
}

std::vector<std::string_view> ResponseHeaders::Values(std::string_view name) const {
    std::vector<std::string_view> values;
    for (auto [it, end] = fields_.equal_range(name); it != end; ++it) {
        auto value = it->value();
        values.emplace_back(value.data(), value.size());
    }
    return values;
}

std::size_t ResponseHeaders::Count(std::string_view name) const { return fields_.count(name); }

void ResponseHeaders::Add(std::string_view name, std::string_view value) {
    fields_.insert(name, value);
}

void ResponseHeaders::Erase(std::string_view name) { fields_.erase(name); }

bool ResponseHeaders::operator==(const ResponseHeaders& other) const {
    // Lines of one name keep their order; lines of different names may come in any.
    using Line = std::pair<std::string, std::string_view>;
    auto lines = [](const ResponseHeaders& headers) {
        std::vector<Line> out;
        headers.ForEach([&](std::string_view name, std::string_view value) {
            out.emplace_back(CanonicalHeaderName(name), value);
        });
        std::stable_sort(out.begin(), out.end(),
                         [](const Line& a, const Line& b) { return a.first < b.first; });
        return out;
    };
    return lines(*this) == lines(other);
}

std::string_view Response::HeaderValue(std::string_view name) const { return headers.Value(name); }

struct Client::Impl {
    Impl(DialFunction dial, ClientSettings settings) : dial(std::move(dial)), settings(settings) {}

    struct Idle {
        std::weak_ptr<const char> lastUser;
        std::unique_ptr<KeptConnection> kept;
    };

    // Each on a cache line of its own: callers on different shards do not
    // slow each other down.
    struct alignas(64) Shard {
        std::mutex mutex;
        // In the order kept.
        std::vector<Idle> idle;

        // An idle connection `thread` used last (or, with `endedOnly`, one an
        // ended thread used last), taken out of the shard; else none.
        std::unique_ptr<KeptConnection> Take(const CallingThread& thread, bool endedOnly) {
            std::lock_guard lock(mutex);
            auto chosen = idle.rend();
            if (!endedOnly) {
                chosen = std::find_if(idle.rbegin(), idle.rend(),
                                      [&](const Idle& i) { return IsHeldBy(i.lastUser, thread); });
            }
            if (chosen == idle.rend()) {
                chosen = std::find_if(idle.rbegin(), idle.rend(),
                                      [](const Idle& i) { return i.lastUser.expired(); });
            }
            if (chosen == idle.rend()) return nullptr;
            std::unique_ptr<KeptConnection> kept = std::move(chosen->kept);
            idle.erase(std::prev(chosen.base()));
            return kept;
        }
    };

    DialFunction dial;
    const ClientSettings settings;
    std::array<Shard, kPoolShards> shards;

    // The calling thread's own idle connection, else one an ended thread left,
    // when it still looks open; else none.
    std::unique_ptr<KeptConnection> TakeIdle() {
        const CallingThread& self = CurrentThread();
        for (;;) {
            std::unique_ptr<KeptConnection> kept = shards[self.shard].Take(self, false);
            for (std::size_t i = 1; !kept && i < kPoolShards; ++i)
                kept = shards[(self.shard + i) % kPoolShards].Take(self, true);
            if (!kept) return nullptr;
            // The stale check is a system call: made with no shard locked, and
            // a stale connection is closed unlocked too.
            if (!IsStale(kept->connection)) return kept;
        }
    }

    platform::Result<std::unique_ptr<KeptConnection>> DialNew() {
        if (!dial) return {nullptr, platform::Error::New("client has no dial function")};
        platform::Result<Connection> dialled = dial();
        if (dialled.error) return {nullptr, dialled.error};
        return {std::make_unique<KeptConnection>(std::move(dialled.value)), {}};
    }

    void Keep(std::unique_ptr<KeptConnection> kept) {
        const CallingThread& self = CurrentThread();
        Idle entry{self.token, std::move(kept)};
        Shard& shard = shards[self.shard];
        std::lock_guard lock(shard.mutex);
        shard.idle.push_back(std::move(entry));
    }

    platform::Result<Response> Do(const Request& request);
};

Client::Client() : Client(DialFunction()) {}
Client::Client(DialFunction dial, ClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(dial), settings)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void Client::CloseIdleConnections() {
    if (!impl_) return;
    for (Impl::Shard& shard : impl_->shards) {
        std::vector<Impl::Idle> closing;
        std::lock_guard lock(shard.mutex);
        closing.swap(shard.idle);
    }
}

platform::Result<Response> Client::Do(const Request& request) {
    if (!impl_) return {{}, platform::Error::New("client has no dial function")};
    // Nothing the parser, the allocator or the dial function throws leaves here.
    try {
        return impl_->Do(request);
    } catch (const std::bad_alloc&) {
        return {{}, platform::Error::New("request: out of memory")};
    } catch (const std::exception& e) {
        return {{}, platform::Error::New(std::string("request: ") + e.what())};
    } catch (...) {
        return {{}, platform::Error::New("request: unknown failure")};
    }
}

platform::Result<Response> Client::Impl::Do(const Request& request) {
    if (!text::IsToken(request.method)) {
        return {{}, platform::Error::New("invalid method: " + request.method)};
    }
    platform::Result<Target> target = ParseUrl(request.url);
    if (target.error) return {{}, target.error};

    // The request goes out as one buffer of head and one of body.
    std::string head;
    head.reserve(256);
    head.append(request.method)
        .append(" ")
        .append(target.value.pathAndQuery)
        .append(" HTTP/1.1\r\n");
    std::string_view host = target.value.host;
    std::string_view userAgent = kDefaultUserAgent;
    bool callerAcceptEncoding = false;
    bool closeAfter = false;
    for (const Header& h : request.headers) {
        if (!text::IsToken(h.name) || !IsHeaderValueSafe(h.value)) {
            return {{}, platform::Error::New("invalid header: " + h.name)};
        }
        if (text::EqualsIgnoreCase(h.name, "Host")) host = h.value;
        if (text::EqualsIgnoreCase(h.name, "User-Agent")) userAgent = h.value;
        if (text::EqualsIgnoreCase(h.name, "Accept-Encoding")) callerAcceptEncoding = true;
        if (text::EqualsIgnoreCase(h.name, "Connection") &&
            text::EqualsIgnoreCase(h.value, "close"))
            closeAfter = true;
    }
    head.append("Host: ").append(host).append("\r\n");
    if (!userAgent.empty()) head.append("User-Agent: ").append(userAgent).append("\r\n");
    if (!request.body.empty()) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, request.body.size()).ptr;
        head.append("Content-Length: ").append(digits, end).append("\r\n");
    }
    for (const Header& h : request.headers) {
        if (text::EqualsIgnoreCase(h.name, "Host") ||
            text::EqualsIgnoreCase(h.name, "User-Agent") ||
            text::EqualsIgnoreCase(h.name, "Content-Length") ||
            text::EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
            continue;
        }
        std::string name = CanonicalHeaderName(h.name);
        head.append(name).append(": ").append(h.value).append("\r\n");
    }
    if (!callerAcceptEncoding) head.append("Accept-Encoding: gzip\r\n");
    head.append("\r\n");
    const std::array<asio::const_buffer, 2> wire = {asio::buffer(head), asio::buffer(request.body)};

    for (;;) {
        std::unique_ptr<KeptConnection> connection = TakeIdle();
        const bool reused = connection != nullptr;
        if (!reused) {
            auto dialled = DialNew();
            if (dialled.error) return {{}, dialled.error};
            connection = std::move(dialled.value);
        }

        boost::system::error_code writeError;
        detail::SocketStream stream(connection->connection);
        asio::write(stream, wire, writeError);

        // Read even after a failed write: a server may answer (413, say) and
        // close before it has taken the whole request.
        std::optional<bhttp::response_parser<bhttp::string_body>> parser;
        boost::system::error_code readError;
        do {
            parser.emplace();
            parser->header_limit(kResponseHeaderLimit);
            parser->body_limit(settings.maxResponseBodyBytes);
            if (request.method == "HEAD") parser->skip(true);
            bhttp::read(stream, connection->buffer, *parser, readError);
        } while (!readError && parser->get().result_int() / 100 == 1 &&
                 parser->get().result_int() != 101);

        if (readError) {
            // The server closed a kept connection before taking this request:
            // nothing of it was served, so it goes again on a fresh connection.
            const bool untouched = (readError == bhttp::error::end_of_stream ||
                                    readError == asio::error::connection_reset) &&
                                   !parser->got_some();
            if (reused && untouched && (writeError || IsIdempotent(request.method))) continue;
            if (readError == bhttp::error::body_limit) {
                return {{},
                        platform::Error::New("read response: answer body " +
                                             SizeLimitText(settings.maxResponseBodyBytes))};
            }
            const auto& error = writeError ? writeError : readError;
            return {{},
                    platform::Error::New((writeError ? "write request: " : "read response: ") +
                                         error.message())};
        }

        auto& message = parser->get();
        // Bytes already read past the answer were never asked for: taken as the
        // next request's answer they would answer it wrongly, so such a
        // connection is not kept.
        const bool keep = !writeError && !closeAfter && message.keep_alive() &&
                          !parser->need_eof() && connection->buffer.size() == 0;
        Response response;
        response.status = static_cast<int>(message.result_int());
        response.body = std::move(message.body());
        // The parser's own header lines become the answer's: moved, not copied.
        response.headers = ResponseHeaders(std::move(static_cast<bhttp::fields&>(message.base())));
        parser.reset();
        if (keep) Keep(std::move(connection));

        if (!callerAcceptEncoding && response.headers.Count("Content-Encoding") == 1 &&
            text::EqualsIgnoreCase(response.headers.Value("Content-Encoding"), "gzip")) {
            if (!response.body.empty()) {
                platform::Error error = Gunzip(response.body, settings.maxResponseBodyBytes);
                if (error) return {{}, error};
            }
            response.headers.Erase("Content-Encoding");
            response.headers.Erase("Content-Length");
        }
        return {std::move(response), {}};
    }
}

}  // namespace platform::http
