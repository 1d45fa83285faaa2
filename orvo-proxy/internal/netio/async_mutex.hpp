#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

// One AsyncMutex per key (a view id, say), so that holders of different keys never wait for one
// another. A key's lock exists while someone holds or awaits it.
class KeyedAsyncMutex {
    struct Slot {
        AsyncMutex mutex;
        std::size_t users = 0;  // the holder and those waiting
    };
    using Slots = std::map<std::string, Slot>;

public:
    class Guard {
    public:
        Guard(KeyedAsyncMutex* owner, Slots::iterator slot, AsyncMutex::Guard held)
            : owner_(owner), slot_(slot), held_(std::move(held)) {}
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              slot_(other.slot_),
              held_(std::move(other.held_)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            held_.reset();
            if (owner_) owner_->release(slot_);
        }

    private:
        KeyedAsyncMutex* owner_;
        Slots::iterator slot_;
        std::optional<AsyncMutex::Guard> held_;
    };

    boost::asio::awaitable<Guard> lock(const std::string& key);
    // Keys whose lock is held or awaited now.
    std::size_t size() const { return slots_.size(); }

private:
    void release(Slots::iterator slot);

    Slots slots_;
};

}  // namespace orvo::netio
