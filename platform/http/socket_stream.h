// Blocking reads and writes on a connection's socket, in the shape Beast and
// Asio's synchronous algorithms expect of a stream (read_some, write_some).
// Each connection is served by a thread of its own, so no I/O loop is needed.
// A stream given an abort descriptor stops waiting to write once that
// descriptor is readable: a peer that reads nothing cannot hold its thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstddef>

#include "platform/http/listener.h"

namespace platform::http::detail {

class SocketStream {
  public:
    explicit SocketStream(const Connection& connection) noexcept : fd_(connection.NativeHandle()) {}
    // Once `abortFd` is readable, a write that would wait fails with
    // operation_aborted instead; what moves without waiting still moves.
    SocketStream(const Connection& connection, int abortFd) noexcept
        : fd_(connection.NativeHandle()), abortFd_(abortFd) {}

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        return Transfer(
            buffers, ec, /*nothingIsEnd=*/true, POLLIN,
            [fd = fd_](msghdr& message, int flags) { return ::recvmsg(fd, &message, flags); });
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        // No SIGPIPE: a peer that went away is an error value like any other.
        return Transfer(buffers, ec, /*nothingIsEnd=*/false, POLLOUT,
                        [fd = fd_](msghdr& message, int flags) {
                            return ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
                        });
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        std::size_t got = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return got;
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        std::size_t sent = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return sent;
    }

  private:
    static constexpr std::size_t kMaxParts = 16;

    // Hands the non-empty buffers to `call` (one recvmsg or sendmsg) as one
    // message, again whenever a signal interrupts it. Buffers that are all
    // empty move nothing and succeed. When `nothingIsEnd`, a call that moved
    // nothing means the peer closed its side. With an abort descriptor a write
    // does not block; the wait for `readiness` watches both descriptors.
    template <class Buffers, class Call>
    std::size_t Transfer(const Buffers& buffers, boost::system::error_code& ec, bool nothingIsEnd,
                         short readiness, Call call) {
        iovec parts[kMaxParts];
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = Gather(buffers, parts);
        if (message.msg_iovlen == 0) {
            ec = {};
            return 0;
        }
        // Only writes watch the abort descriptor: reads block in one call and
        // are ended by shutting down the socket's reading side.
        const int flags = abortFd_ >= 0 && readiness == POLLOUT ? MSG_DONTWAIT : 0;
        for (;;) {
            const ssize_t moved = call(message, flags);
            if (moved > 0 || (moved == 0 && !nothingIsEnd)) {
                ec = {};
                return static_cast<std::size_t>(moved);
            }
            if (moved == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            if (flags != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!AwaitReady(readiness, ec)) return 0;
                continue;
            }
            ec.assign(errno, boost::system::system_category());
            return 0;
        }
    }

    // Waits until the socket is ready for `readiness` (or in error, which the
    // next call reports); false with operation_aborted once the abort
    // descriptor is readable, even when the socket is ready too.
    bool AwaitReady(short readiness, boost::system::error_code& ec) {
        pollfd watched[2] = {{fd_, readiness, 0}, {abortFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                ec.assign(errno, boost::system::system_category());
                return false;
            }
            if (watched[1].revents != 0) {
                ec = boost::asio::error::operation_aborted;
                return false;
            }
            return true;
        }
    }

    // The non-empty buffers of a sequence, at most kMaxParts of them.
    template <class Buffers>
    static std::size_t Gather(const Buffers& buffers, iovec* parts) {
        std::size_t count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count < kMaxParts; ++it) {
            auto buffer = *it;
            if (buffer.size() == 0) continue;
            parts[count].iov_base = const_cast<void*>(static_cast<const void*>(buffer.data()));
            parts[count].iov_len = buffer.size();
            ++count;
        }
        return count;
    }

    int fd_;
    int abortFd_ = -1;
};

}  // namespace platform::http::detail
