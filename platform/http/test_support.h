// Test helpers for code that serves over an in-memory listener: a server
// serving on a thread of its own, and raw byte exchanges for checking exactly
// what goes over the wire.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/http/client.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"

namespace platform::http::fixtures {

// Runs `run` on a thread of its own and waits at most `bound` for it to
// return. When it is still running then, `unblock` is called so that it can
// finish (a test must end either way) and the answer is false.
inline bool ReturnsWithin(std::chrono::milliseconds bound, const std::function<void()>& run,
                          const std::function<void()>& unblock) {
    auto running = std::async(std::launch::async, run);
    const bool returned = running.wait_for(bound) == std::future_status::ready;
    if (!returned) unblock();
    running.get();
    return returned;
}

// A server serving its own in-memory listener on a thread until Close().
class ServingListener {
  public:
    explicit ServingListener(Handler handler, Settings settings = {})
        : server_(std::move(handler), settings),
          thread_([this] { result_ = server_.Serve(listener_); }) {}
    ServingListener(const ServingListener&) = delete;
    ServingListener& operator=(const ServingListener&) = delete;
    // A serving error that no Close() call collected fails the test instead of vanishing.
    ~ServingListener() {
        const bool collected = !thread_.joinable();
        if (platform::Error err = Close(); err && !collected) {
            ADD_FAILURE() << "serving ended with an error: " << err.Text();
        }
    }

    InMemoryListener& Listener() { return listener_; }

    Client NewClient() {
        return Client([this] { return listener_.Dial(); });
    }

    // Sends `request` through a new client and gives its answer, or an error
    // when none came within `limit`; the server is then closed, which ends the
    // connection the client waits on.
    platform::Result<Response> DoWithin(const Request& request, std::chrono::seconds limit) {
        platform::Result<Response> answer;
        Client client = NewClient();
        if (ReturnsWithin(
                limit, [&] { answer = client.Do(request); }, [this] { (void)Close(); })) {
            return answer;
        }
        return {{}, platform::Error::New("no answer within the time limit")};
    }

    // Closes the listener and waits for serving to end; gives what Serve returned.
    platform::Error Close() {
        if (thread_.joinable()) {
            (void)listener_.Close();
            thread_.join();
        }
        return result_;
    }

  private:
    InMemoryListener listener_;
    Server server_;
    platform::Error result_;
    std::thread thread_;
};

// Writes all of `bytes`; false when the peer stopped taking them.
inline bool SendAll(const Connection& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(connection.NativeHandle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// How long a test waits for the server to answer or to close a connection:
// far beyond what a working server needs, even under a sanitizer.
inline constexpr std::chrono::seconds kServerWaitLimit{10};

// Reads until the peer closes (or resets) the connection, or until `size`
// bytes came when `size` is given. Gives what came; when the wait outlasted
// `limit`, the test fails saying so.
inline std::string Receive(const Connection& connection, std::optional<std::size_t> size = {},
                           std::chrono::milliseconds limit = kServerWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    char chunk[16384];
    while (!size || received.size() < *size) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{connection.NativeHandle(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ADD_FAILURE() << "the server neither "
                          << (size ? "sent enough" : "closed the connection") << " within "
                          << limit.count() << " ms; it sent: " << received;
            return received;
        }
        const std::size_t want =
            size ? std::min(sizeof chunk, *size - received.size()) : sizeof chunk;
        const ssize_t got = ::recv(connection.NativeHandle(), chunk, want, 0);
        if (got <= 0) return received;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    return received;
}

// Reads until the peer closes (or resets) the connection; see Receive.
inline std::string ReceiveAll(const Connection& connection,
                              std::chrono::milliseconds limit = kServerWaitLimit) {
    return Receive(connection, std::nullopt, limit);
}

// Sends `request` bytes on a new connection, ends the sending side and gives
// every byte the server wrote until it closed the connection (failing the
// test when it did not close in time).
inline std::string Exchange(InMemoryListener& listener, std::string_view request) {
    auto dialled = listener.Dial();
    if (dialled.error) return "dial failed: " + dialled.error.Text();
    (void)SendAll(dialled.value, request);
    ::shutdown(dialled.value.NativeHandle(), SHUT_WR);
    return ReceiveAll(dialled.value);
}

}  // namespace platform::http::fixtures
