#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace orvo::netio {

// Runs an action (typically: cancel a socket) if it is still alive when the time is up. Going out
// of scope disarms it, so the action never runs on an object that is gone.
class Deadline {
public:
    Deadline(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration after,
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
    boost::asio::steady_timer timer_;
};

}  // namespace orvo::netio
