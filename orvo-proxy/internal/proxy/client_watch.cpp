#include "proxy/client_watch.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvo::proxy {

HangUpWatch::HangUpWatch(boost::asio::any_io_executor executor) : timer_(executor) {}

void HangUpWatch::add(Entry& entry) {
    entry.index = entries_.size();
    entries_.push_back(&entry);
    addedSinceSweep_ = true;
    if (!sweeping_) {
        sweeping_ = true;
        boost::asio::co_spawn(timer_.get_executor(), sweep(shared_from_this()),
                              boost::asio::detached);
    }
}

void HangUpWatch::remove(Entry& entry) {
    Entry* last = entries_.back();
    entries_[entry.index] = last;
    last->index = entry.index;
    entries_.pop_back();
}

boost::asio::awaitable<void> HangUpWatch::sweep(std::shared_ptr<HangUpWatch> self) {
    (void)self;  // keeps the list and the timer alive while the sweep runs
    std::vector<pollfd> fds;
    std::vector<netio::ContextPtr> gone;
    for (;;) {
        timer_.expires_after(kInterval);
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // Kept running while requests come and go, so that a busy view doesn't start it anew
        // for each; it stops after a quiet interval.
        if (entries_.empty() && !addedSinceSweep_) break;
        addedSinceSweep_ = false;
        fds.clear();
        for (const Entry* e : entries_) fds.push_back(pollfd{e->fd, POLLRDHUP, 0});
        if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) continue;
        // Cancelling runs the requests' own actions, which may change the list: collect first.
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                gone.push_back(entries_[i]->ctx);
            }
        }
        for (auto& ctx : gone) ctx->cancel();
        gone.clear();
    }
    sweeping_ = false;
}

}  // namespace orvo::proxy
