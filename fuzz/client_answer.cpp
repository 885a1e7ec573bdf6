// Fuzz target: raw answer bytes into the client, through several requests on
// kept and fresh connections. The input is a list of answers separated by
// "#next#"; a peer hands them out one per request received, keeping a
// connection open after an answer that asks to keep it, and closing its side
// otherwise. A connection whose answer was followed by bytes nobody asked
// for must not carry another request. Whatever the bytes, the client returns a value
// (no exception leaves it, and nothing grows without bound): an answer read
// the same way by Beast's parser, within the answer-size limit and, when
// gzip, a single gzip member, comes back whole with its status and body; any
// other answer is an error value.
#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/parse_all.h"
#include "platform/http/client.h"
#include "platform/http/listener.h"
#include "platform/http/socket_stream.h"
#include "platform/text/ascii.h"

namespace {

namespace bhttp = boost::beast::http;

// Room for a highly compressed answer that inflates past the limit.
constexpr std::size_t kMaxInput = 128 * 1024;
// The client's default answer-size limit, read from its settings so the two
// cannot drift apart: for the declared length, the body as read and the
// inflated body alike.
constexpr std::size_t kAnswerLimit = platform::http::ClientSettings{}.maxResponseBodyBytes;
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
constexpr std::string_view kSeparator = "#next#";

using fuzz::Check;

std::vector<std::string_view> Split(std::string_view input) {
    std::vector<std::string_view> answers;
    for (;;) {
        const std::size_t at = input.find(kSeparator);
        answers.push_back(input.substr(0, at));
        if (at == std::string_view::npos) return answers;
        input.remove_prefix(at + kSeparator.size());
    }
}

// One answer as a reader that follows the rules reads it: interim 1xx answers
// skipped, the body undone when the only content coding is gzip.
struct Reading {
    bool valid = false;
    // The answer neither asks to close nor runs to the end of the stream.
    bool keepsConnection = false;
    // Bytes follow the answer that no request asked for.
    bool extraBytes = false;
    int status = 0;
    std::string body;
};

// The gzip member that is the whole of `body`, inflated within the limit.
std::optional<std::string> Gunzip(std::string_view body) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    int status = Z_OK;
    char chunk[64 * 1024];
    while (status == Z_OK && out.size() <= kAnswerLimit) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
        if (status == Z_BUF_ERROR) status = Z_OK;
    }
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0 && out.size() <= kAnswerLimit;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return out;
}

Reading Read(std::string_view bytes, bool head) {
    Reading reading;
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    do {
        parser.emplace();
        parser->eager(true);
        parser->header_limit(kHeaderLimit);
        parser->body_limit(kAnswerLimit);
        if (head) parser->skip(true);
        if (fuzz::ParseAll(*parser, bytes) || !parser->is_done()) return reading;
    } while (parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101);

    auto& message = parser->get();
    reading.status = static_cast<int>(message.result_int());
    reading.body = std::move(message.body());
    reading.keepsConnection = message.keep_alive() && !parser->need_eof();
    reading.extraBytes = !bytes.empty();
    std::vector<std::string_view> codings;
    for (const auto& field : message) {
        if (platform::text::EqualsIgnoreCase(
                std::string_view(field.name_string().data(), field.name_string().size()),
                "Content-Encoding"))
            codings.emplace_back(field.value().data(), field.value().size());
    }
    if (codings.size() == 1 && platform::text::EqualsIgnoreCase(codings.front(), "gzip") &&
        !reading.body.empty()) {
        std::optional<std::string> inflated = Gunzip(reading.body);
        if (!inflated) return reading;
        reading.body = std::move(*inflated);
    }
    reading.valid = true;
    return reading;
}

// Serves the dialled connections in order: reads a request, writes the next
// answer, and keeps the connection only while the answer leaves it usable.
class Peer {
  public:
    explicit Peer(std::vector<std::string_view> answers)
        : answers_(std::move(answers)), thread_([this] { Run(); }) {}

    ~Peer() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }

    platform::Result<platform::http::Connection> Dial() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return {{}, platform::Error::New("socketpair failed")};
        {
            std::lock_guard lock(mutex_);
            pending_.emplace_back(fds[1]);
        }
        ready_.notify_all();
        return {platform::http::Connection(fds[0]), {}};
    }

    // The answers handed out so far, by their place in the input.
    std::vector<std::size_t> Served() {
        std::lock_guard lock(mutex_);
        return served_;
    }

    const std::vector<std::string_view>& Answers() const { return answers_; }

    // Whether a request came on a connection after an answer followed by
    // bytes that no request asked for.
    bool ReusedAfterExtraBytes() {
        std::lock_guard lock(mutex_);
        return reusedAfterExtraBytes_;
    }

  private:
    void Run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return done_ || !pending_.empty(); });
            if (pending_.empty()) return;
            platform::http::Connection connection = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            Serve(connection);
            // Open until the input ends, so the client reads every byte sent.
            finished_.push_back(std::move(connection));
        }
    }

    void Serve(platform::http::Connection& connection) {
        platform::http::detail::SocketStream stream(connection);
        boost::beast::flat_buffer buffer;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> request;
            boost::system::error_code ec;
            bhttp::read(stream, buffer, request, ec);
            if (ec) return;
            std::size_t next;
            {
                std::lock_guard lock(mutex_);
                next = served_.size();
                if (next < answers_.size()) served_.push_back(next);
            }
            if (next >= answers_.size()) {
                ::shutdown(connection.NativeHandle(), SHUT_WR);
                return;
            }
            const std::string_view answer = answers_[next];
            std::size_t sent = 0;
            while (!ec && sent < answer.size()) {
                sent += stream.write_some(
                    boost::asio::buffer(answer.data() + sent, answer.size() - sent), ec);
            }
            if (ec) return;
            const Reading reading = Read(answer, request.get().method() == bhttp::verb::head);
            if (!reading.keepsConnection) {
                ::shutdown(connection.NativeHandle(), SHUT_WR);
                return;
            }
            if (reading.extraBytes) {
                // Left open: a client that sends another request here takes
                // bytes nobody asked for as its answer.
                bhttp::request_parser<bhttp::string_body> another;
                bhttp::read(stream, buffer, another, ec);
                if (!ec) {
                    std::lock_guard lock(mutex_);
                    reusedAfterExtraBytes_ = true;
                }
                ::shutdown(connection.NativeHandle(), SHUT_WR);
                return;
            }
        }
    }

    const std::vector<std::string_view> answers_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<platform::http::Connection> pending_;
    std::vector<std::size_t> served_;
    bool done_ = false;
    bool reusedAfterExtraBytes_ = false;
    std::vector<platform::http::Connection> finished_;  // the peer thread's own
    std::thread thread_;
};

const platform::http::Request kRequests[] = {
    {.method = "GET", .url = "http://peer/first", .headers = {}, .body = {}},
    {.method = "HEAD", .url = "http://peer/head", .headers = {}, .body = {}},
    {.method = "POST", .url = "http://peer/post", .headers = {}, .body = "posted"},
    {.method = "GET", .url = "http://peer/last", .headers = {}, .body = {}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    Peer peer(Split(std::string_view(reinterpret_cast<const char*>(data), size)));
    {
        platform::http::Client client([&peer] { return peer.Dial(); });
        for (const platform::http::Request& request : kRequests) {
            const std::size_t before = peer.Served().size();
            platform::Result<platform::http::Response> got = client.Do(request);
            const std::vector<std::size_t> served = peer.Served();
            Check(!peer.ReusedAfterExtraBytes());
            if (served.size() == before) {
                Check(!got.error.Ok());  // nothing was answered
                continue;
            }
            const Reading expected = Read(peer.Answers()[served.back()], request.method == "HEAD");
            Check(got.error.Ok() == expected.valid);
            if (got.error) continue;
            Check(got.value.status == expected.status);
            Check(got.value.body == expected.body);
        }
        client.CloseIdleConnections();
    }
    return 0;
}
