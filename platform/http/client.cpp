#include "platform/http/client.h"

#include <poll.h>
#include <zlib.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/http/socket_stream.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

constexpr std::uint32_t kResponseHeaderLimit = 1024 * 1024;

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
    if (!EqualsIgnoreCase(url.substr(0, kScheme.size()), kScheme)) {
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

platform::Error Gunzip(std::string& body) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return platform::Error::New("gzip: cannot start inflating");
    std::string out;
    out.resize(body.size() * 4 + 64);
    stream.next_in = reinterpret_cast<Bytef*>(body.data());
    stream.avail_in = static_cast<uInt>(body.size());
    int status = Z_OK;
    while (status == Z_OK) {
        if (stream.total_out == out.size()) out.resize(out.size() * 2);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
        stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
        status = inflate(&stream, Z_NO_FLUSH);
        if (status == Z_BUF_ERROR && stream.avail_out != 0) break;  // input ended early
        if (status == Z_BUF_ERROR) status = Z_OK;
    }
    out.resize(stream.total_out);
    inflateEnd(&stream);
    if (status != Z_STREAM_END) {
        return platform::Error::New(std::string("gzip: ") +
                                    (stream.msg ? stream.msg : "truncated or invalid data"));
    }
    body = std::move(out);
    return {};
}

}  // namespace

std::string_view Response::HeaderValue(std::string_view name) const {
    auto found = headers.find(CanonicalHeaderName(name));
    if (found == headers.end() || found->second.empty()) return {};
    return found->second.front();
}

struct Client::Impl {
    explicit Impl(DialFunction dial) : dial(std::move(dial)) {}

    DialFunction dial;
    std::mutex mutex;
    std::vector<std::unique_ptr<KeptConnection>> idle;

    // A kept connection that still looks open, or none.
    std::unique_ptr<KeptConnection> TakeIdle() {
        std::lock_guard lock(mutex);
        while (!idle.empty()) {
            std::unique_ptr<KeptConnection> kept = std::move(idle.back());
            idle.pop_back();
            if (!IsStale(kept->connection)) return kept;
        }
        return nullptr;
    }

    platform::Result<std::unique_ptr<KeptConnection>> DialNew() {
        if (!dial) return {nullptr, platform::Error::New("client has no dial function")};
        platform::Result<Connection> dialled = dial();
        if (dialled.error) return {nullptr, dialled.error};
        return {std::make_unique<KeptConnection>(std::move(dialled.value)), {}};
    }

    void Keep(std::unique_ptr<KeptConnection> kept) {
        std::lock_guard lock(mutex);
        idle.push_back(std::move(kept));
    }
};

Client::Client() : Client(DialFunction()) {}
Client::Client(DialFunction dial) : impl_(std::make_unique<Impl>(std::move(dial))) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void Client::CloseIdleConnections() {
    if (!impl_) return;
    std::vector<std::unique_ptr<KeptConnection>> closing;
    std::lock_guard lock(impl_->mutex);
    closing.swap(impl_->idle);
}

platform::Result<Response> Client::Do(const Request& request) {
    if (!impl_) return {{}, platform::Error::New("client has no dial function")};
    if (!IsHeaderToken(request.method)) {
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
        if (!IsHeaderToken(h.name) || !IsHeaderValueSafe(h.value)) {
            return {{}, platform::Error::New("invalid header: " + h.name)};
        }
        if (EqualsIgnoreCase(h.name, "Host")) host = h.value;
        if (EqualsIgnoreCase(h.name, "User-Agent")) userAgent = h.value;
        if (EqualsIgnoreCase(h.name, "Accept-Encoding")) callerAcceptEncoding = true;
        if (EqualsIgnoreCase(h.name, "Connection") && EqualsIgnoreCase(h.value, "close"))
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
        if (EqualsIgnoreCase(h.name, "Host") || EqualsIgnoreCase(h.name, "User-Agent") ||
            EqualsIgnoreCase(h.name, "Content-Length") ||
            EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
            continue;
        }
        std::string name = CanonicalHeaderName(h.name);
        head.append(name).append(": ").append(h.value).append("\r\n");
    }
    if (!callerAcceptEncoding) head.append("Accept-Encoding: gzip\r\n");
    head.append("\r\n");
    const std::array<asio::const_buffer, 2> wire = {asio::buffer(head), asio::buffer(request.body)};

    for (;;) {
        std::unique_ptr<KeptConnection> connection = impl_->TakeIdle();
        const bool reused = connection != nullptr;
        if (!reused) {
            auto dialled = impl_->DialNew();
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
            parser->body_limit(boost::none);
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
            const auto& error = writeError ? writeError : readError;
            return {{},
                    platform::Error::New((writeError ? "write request: " : "read response: ") +
                                         error.message())};
        }

        auto& message = parser->get();
        Response response;
        response.status = static_cast<int>(message.result_int());
        for (const auto& field : message) {
            auto name = field.name_string();
            auto value = field.value();
            response.headers[CanonicalHeaderName({name.data(), name.size()})].emplace_back(
                value.data(), value.size());
        }
        response.body = std::move(message.body());
        const bool keep = !writeError && !closeAfter && message.keep_alive() && !parser->need_eof();
        if (keep) impl_->Keep(std::move(connection));

        if (!callerAcceptEncoding) {
            auto encoding = response.headers.find("Content-Encoding");
            if (encoding != response.headers.end() && encoding->second.size() == 1 &&
                EqualsIgnoreCase(encoding->second.front(), "gzip")) {
                if (!response.body.empty()) {
                    if (platform::Error error = Gunzip(response.body)) return {{}, error};
                }
                response.headers.erase(encoding);
                response.headers.erase("Content-Length");
            }
        }
        return {std::move(response), {}};
    }
}

}  // namespace platform::http
