// Where the server's connections come from. A connection is one end of a
// connected stream socket; a listener hands out accepted connections until it
// is closed. The in-memory listener makes both ends itself, so traffic never
// leaves the process: Dial gives the caller one end and queues the other for
// Accept.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/error/error.h"

namespace platform::http {

// An owned stream-socket descriptor, closed when the connection is destroyed.
class Connection {
  public:
    Connection() noexcept = default;
    explicit Connection(int fd) noexcept : fd_(fd) {}
    Connection(Connection&& other) noexcept : fd_(other.Release()) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    bool IsOpen() const noexcept { return fd_ >= 0; }
    int NativeHandle() const noexcept { return fd_; }
    // Gives up ownership; the connection is then closed.
    int Release() noexcept;

  private:
    int fd_ = -1;
};

class Listener {
  public:
    virtual ~Listener() = default;

    // Waits for the next connection. Once the listener is closed it gives no
    // connection and no error; an error means accepting failed.
    virtual platform::Result<std::optional<Connection>> Accept() = 0;

    // Stops accepting and wakes a waiting Accept. Closing twice is an error.
    virtual platform::Error Close() = 0;
};

class InMemoryListener final : public Listener {
  public:
    InMemoryListener() = default;
    InMemoryListener(const InMemoryListener&) = delete;
    InMemoryListener& operator=(const InMemoryListener&) = delete;
    ~InMemoryListener() override;

    // A new in-process connection whose other end Accept hands out. Bytes written
    // before the server accepts it wait in the connection. Fails once closed.
    platform::Result<Connection> Dial();

    platform::Result<std::optional<Connection>> Accept() override;

    // Ends Accept; connections dialled but never accepted are closed.
    platform::Error Close() override;

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Connection> pending_;
    bool closed_ = false;
};

}  // namespace platform::http
