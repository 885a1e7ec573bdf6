/*
 * Passes socket descriptors from dialling threads to accepting ones through a queue guarded by one
 * mutex. Dial makes a socket pair, queues one end and signals; Accept sleeps until an end or
 * closure appears; Close sets the flag that turns both away.
 */
#include "platform/http/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::http {

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // Release leaves the source at -1, so its destructor cannot close the descriptor taken
        // over here.
        fd_ = other.Release();
    }
    return *this;
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

int Connection::Release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

InMemoryListener::~InMemoryListener() = default;

platform::Result<Connection> InMemoryListener::Dial() {
    std::lock_guard lock(mutex_);
    if (closed_) return {Connection(), platform::Error::New("dial: listener closed")};
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return {Connection(), platform::Error::New(std::string("dial: ") + std::strerror(errno))};
    }
    pending_.emplace_back(fds[1]);
    ready_.notify_one();
    return {Connection(fds[0]), {}};
}

platform::Result<std::optional<Connection>> InMemoryListener::Accept() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !pending_.empty(); });
    // Tested before the queue is touched, because Close has emptied it and front() would be
    // undefined.
    if (closed_) return {};
    Connection accepted = std::move(pending_.front());
    pending_.pop_front();
    return {std::optional<Connection>(std::move(accepted)), {}};
}

platform::Error InMemoryListener::Close() {
    // Declared outside the locked block so that the queued descriptors are closed on return, after
    // the mutex is released.
    std::deque<Connection> unaccepted;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return platform::Error::New("close: listener already closed");
        closed_ = true;
        unaccepted.swap(pending_);
    }
    ready_.notify_all();
    return {};
}

}  // namespace platform::http
