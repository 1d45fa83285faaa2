/*
 * Makes coroutines wait their turn by parking each on a timer of its own, queued in order of
 * arrival, which the releasing guard cancels. The keyed lock counts users per map slot and erases
 * the slot when the last one goes.
 */
#include "netio/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvo::netio {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // Set to the latest possible time, so the wait doesn't run out by itself.
    auto waiter = std::make_shared<boost::asio::steady_timer>(
        executor, boost::asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    // unlock() hands the lock over by cancelling this wait; locked_ stays true meanwhile.
    co_await waiter->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->cancel();
}

boost::asio::awaitable<KeyedAsyncMutex::Guard> KeyedAsyncMutex::lock(const std::string& key) {
    auto slot = slots_.try_emplace(key).first;
    // Counted before waiting, so that the holder's release can't erase a slot that someone awaits.
    ++slot->second.users;
    auto held = co_await slot->second.mutex.lock();
    co_return Guard(this, slot, std::move(held));
}

void KeyedAsyncMutex::release(Slots::iterator slot) {
    if (--slot->second.users == 0) slots_.erase(slot);
}

}  // namespace orvo::netio
