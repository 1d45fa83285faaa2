#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "netio/any_stream.hpp"
#include "netio/clock.hpp"

namespace orvo::netio {

// Runs an action (typically: end a connection) if it is still alive when the time is up. Going
// out of scope disarms it, so the action never runs on an object that is gone.
//
// The timer may fire while nothing is pending on the connection, between two steps of an
// exchange; cancelling alone would then be lost. So the usual action, endConnection, also shuts
// the socket down, which fails the next step at once, and callers check expired() after every
// step to tell a time-out from other failures.
class Deadline {
public:
    Deadline(boost::asio::any_io_executor executor, Clock::duration after,
             std::function<void()> onExpire);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool expired() const { return state_->expired; }

private:
    struct State {
        bool expired = false;
        bool disarmed = false;
        std::function<void()> onExpire;
    };
    std::shared_ptr<State> state_;
    Timer timer_;
};

// Tells when a count of progress (bytes moved, as the kernel counts them) has stayed the same for
// a whole limit. Such counts move with no event to wait for, so they are looked at: a limit is
// looked at in kLooksPerLimit steps, and it runs from the look that first saw the last change.
// What it ends thus ends `limit` after the last progress, never sooner and at most one step later,
// however the progress falls between the looks.
class ProgressClock {
public:
    static constexpr int kLooksPerLimit = 20;

    ProgressClock(Clock::duration limit, uint64_t count);
    // Looks at the count now; true once it has stayed the same for the whole limit.
    bool stalled(uint64_t count);
    // Progress that the owner has just made itself (not only seen by looking): the limit runs
    // from now.
    void progressed(uint64_t count);
    // When to look next.
    Clock::time_point nextLook() const;

private:
    Clock::duration limit_;
    Clock::duration step_;
    uint64_t seen_;
    Clock::time_point since_;  // when `seen_` was first seen
    Clock::time_point lastLook_;
};

// Cancels what is pending on the socket and shuts it down both ways, so that whatever is started
// on it later fails at once as well.
std::function<void()> endConnection(boost::asio::ip::tcp::socket& socket);

// Writes every byte of `buffers`; when the peer takes none of them for `limit`, ends the
// connection and fails with timed_out. The limit is on progress, so a peer that reads slowly
// but steadily is waited for however long the whole write takes. What a plain TCP connection
// takes at once is written without arming a timer.
boost::asio::awaitable<error_code> writeWithin(AnyStream& stream, ConstBuffers buffers,
                                               Clock::duration limit);

// The kernel's counts of a TCP connection: bytes received from the peer, and bytes the peer has
// acknowledged. 0 where they can't be read.
uint64_t tcpBytesReceived(boost::asio::ip::tcp::socket& socket);
uint64_t tcpBytesAcked(boost::asio::ip::tcp::socket& socket);

}  // namespace orvo::netio
