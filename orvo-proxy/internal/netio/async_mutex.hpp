#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>

namespace orvo::netio {

// A FIFO lock for coroutines on one I/O thread: it may be held across co_await, which a
// std::mutex on a single-threaded io_context can't be without deadlocking.
class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& other) noexcept : m_(other.m_) { other.m_ = nullptr; }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    boost::asio::awaitable<Guard> lock();

private:
    void unlock();

    bool locked_ = false;
    std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace orvo::netio
