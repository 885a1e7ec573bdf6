// Blocking reads and writes on a connection's socket, in the shape Beast and
// Asio's synchronous algorithms expect of a stream (read_some, write_some).
// Each connection is served by a thread of its own, so no I/O loop is needed.
// A stream given an abort descriptor stops waiting to write once that
// descriptor is readable: a peer that reads nothing cannot hold its thread.
// Waits may also be bounded in time, for a server that must not be held by a
// stalled peer; a wait that runs out fails with timed_out.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>

#include "platform/http/listener.h"

namespace platform::http::detail {

class SocketStream {
  public:
    using Clock = std::chrono::steady_clock;

    explicit SocketStream(const Connection& connection) noexcept : fd_(connection.NativeHandle()) {}
    // Once `abortFd` is readable, a write that would wait fails with
    // operation_aborted instead; what moves without waiting still moves.
    SocketStream(const Connection& connection, int abortFd) noexcept
        : fd_(connection.NativeHandle()), abortFd_(abortFd) {}

    // Reads block in one system call each, as long as the socket's own
    // receive time-out (SO_RCVTIMEO, none unless its owner set one) lets
    // them. The cheapest wait, and how a stream starts.
    void BlockReads() noexcept { readWait_ = ReadWait::kBlock; }
    // Reads from now on wait `limit` in all for data, counted from the first
    // one that has to wait. Zero or less: no limit.
    void LimitReadsTogether(std::chrono::milliseconds limit) noexcept {
        readWait_ = ReadWait::kTogether;
        readLimit_ = limit;
        readDeadlineSet_ = false;
    }
    // Each read from now on waits at most `limit` for data. Zero or less: no limit.
    void LimitEachRead(std::chrono::milliseconds limit) noexcept {
        readWait_ = ReadWait::kEach;
        readLimit_ = limit;
    }
    // A write that would wait (which needs the abort descriptor) waits at
    // most `limit` each time for the peer to take more. Zero or less: no limit.
    void LimitEachWrite(std::chrono::milliseconds limit) noexcept { writeLimit_ = limit; }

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

    enum class ReadWait { kBlock, kTogether, kEach };

    // Hands the non-empty buffers to `call` (one recvmsg or sendmsg) as one
    // message, again whenever a signal interrupts it. Buffers that are all
    // empty move nothing and succeed. When `nothingIsEnd`, a call that moved
    // nothing means the peer closed its side. A write with an abort
    // descriptor, and a read with a limit, do not block in the call: they
    // try, and only when nothing can move wait for `readiness` in poll.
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
        // Reads that block are ended by shutting down the socket's reading side.
        const bool polled = readiness == POLLOUT ? abortFd_ >= 0 : readWait_ != ReadWait::kBlock;
        const int flags = polled ? MSG_DONTWAIT : 0;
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
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (polled) {
                    if (!AwaitReady(readiness, ec)) return 0;
                    continue;
                }
                // A blocking call returns this only when the socket's own
                // time-out ran out.
                ec = boost::asio::error::timed_out;
                return 0;
            }
            ec.assign(errno, boost::system::system_category());
            return 0;
        }
    }

    // How long the wait for `readiness` may take in poll's terms: -1 for no limit.
    int WaitMilliseconds(short readiness) {
        using std::chrono::milliseconds;
        milliseconds limit = readiness == POLLOUT ? writeLimit_ : readLimit_;
        if (limit.count() <= 0) return -1;
        if (readiness == POLLIN && readWait_ == ReadWait::kTogether) {
            const Clock::time_point now = Clock::now();
            if (!readDeadlineSet_) {
                readDeadline_ = now + limit;
                readDeadlineSet_ = true;
            }
            // Rounded up, so that a wait never ends before its deadline.
            limit = std::chrono::ceil<milliseconds>(readDeadline_ - now);
            if (limit.count() < 0) limit = milliseconds(0);
        }
        return limit.count() > INT_MAX ? INT_MAX : static_cast<int>(limit.count());
    }

    // Waits until the socket is ready for `readiness` (or in error, which the
    // next call reports); false with timed_out once the wait's limit ran out,
    // and for a write false with operation_aborted once the abort descriptor
    // is readable, even when the socket is ready too.
    bool AwaitReady(short readiness, boost::system::error_code& ec) {
        const bool watchAbort = readiness == POLLOUT && abortFd_ >= 0;
        pollfd watched[2] = {{fd_, readiness, 0}, {abortFd_, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(watched, watchAbort ? 2 : 1, WaitMilliseconds(readiness));
            if (ready < 0) {
                if (errno == EINTR) continue;
                ec.assign(errno, boost::system::system_category());
                return false;
            }
            if (watchAbort && watched[1].revents != 0) {
                ec = boost::asio::error::operation_aborted;
                return false;
            }
            if (ready == 0) {
                ec = boost::asio::error::timed_out;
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
    ReadWait readWait_ = ReadWait::kBlock;
    std::chrono::milliseconds readLimit_{0};
    bool readDeadlineSet_ = false;
    Clock::time_point readDeadline_{};
    std::chrono::milliseconds writeLimit_{0};
};

}  // namespace platform::http::detail
