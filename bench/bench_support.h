// What the HTTP benchmarks share: a listener served by our server or by the
// bare Beast server loop they are measured against, and the raw request/answer exchange over one
// socket pair that marks the transport's own limit.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/http/socket_stream.h"

namespace bench {

// The baseline server: accept, then per connection read a request and write
// a copy of one fixed answer with Beast, nothing else.
class BeastLoop {
  public:
    using Answer = boost::beast::http::response<boost::beast::http::string_body>;

    BeastLoop(platform::http::InMemoryListener& listener, Answer answer)
        : listener_(listener), answer_(std::move(answer)), acceptor_([this] { Accept(); }) {}
    BeastLoop(const BeastLoop&) = delete;
    BeastLoop& operator=(const BeastLoop&) = delete;
    ~BeastLoop() {
        (void)listener_.Close();
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const auto& c : connections_) ::shutdown(c.NativeHandle(), SHUT_RD);
        }
        for (std::thread& t : threads_) t.join();
    }

  private:
    void Accept() {
        for (;;) {
            auto accepted = listener_.Accept();
            if (accepted.error || !accepted.value) return;
            std::lock_guard lock(mutex_);
            const auto& connection = connections_.emplace_back(std::move(*accepted.value));
            threads_.emplace_back([this, &connection] { Serve(connection); });
        }
    }

    void Serve(const platform::http::Connection& connection) const {
        namespace bhttp = boost::beast::http;
        platform::http::detail::SocketStream stream(connection);
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        for (;;) {
            bhttp::request<bhttp::string_body> request;
            bhttp::read(stream, buffer, request, ec);
            if (ec) return;
            Answer response = answer_;
            bhttp::write(stream, response, ec);
            if (ec) return;
        }
    }

    platform::http::InMemoryListener& listener_;
    const Answer answer_;
    std::mutex mutex_;
    std::list<platform::http::Connection> connections_;  // closed only after their threads end
    std::list<std::thread> threads_;
    std::thread acceptor_;
};

// An in-memory listener served by our server or by the Beast loop, until destroyed.
class Served {
  public:
    Served() = default;
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    ~Served() {
        if (serving_.joinable()) {
            (void)listener.Close();
            serving_.join();
        }
        beast_.reset();
    }

    void ServeOurs(platform::http::Handler handler) {
        server_ = std::make_unique<platform::http::Server>(std::move(handler));
        serving_ = std::thread([this] { (void)server_->Serve(listener); });
    }

    void ServeBeastLoop(BeastLoop::Answer answer) {
        beast_ = std::make_unique<BeastLoop>(listener, std::move(answer));
    }

    platform::http::InMemoryListener listener;

  private:
    std::unique_ptr<platform::http::Server> server_;
    std::thread serving_;
    std::unique_ptr<BeastLoop> beast_;
};

inline bool ReadExactly(int fd, char* into, std::size_t size) {
    while (size > 0) {
        ssize_t got = ::recv(fd, into, size, 0);
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

inline bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Times `request` out and `answer` back over a socket pair of this thread's
// own, the far end giving the answer to each request.
inline void RawPingPong(benchmark::State& state, std::string_view request,
                        std::string_view answer) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    platform::http::Connection near(fds[0]);
    platform::http::Connection far(fds[1]);
    std::thread echo([fd = far.NativeHandle(), request, answer] {
        std::string received(request.size(), '\0');
        while (ReadExactly(fd, received.data(), received.size()) && WriteAll(fd, answer)) {
        }
    });
    std::string received(answer.size(), '\0');
    for (auto _ : state) {
        if (!WriteAll(near.NativeHandle(), request) ||
            !ReadExactly(near.NativeHandle(), received.data(), received.size())) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    ::shutdown(near.NativeHandle(), SHUT_RDWR);
    echo.join();
}

}  // namespace bench
