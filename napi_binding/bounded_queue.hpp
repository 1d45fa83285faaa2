// The queue between the native threads that raise events or log lines and the script thread that
// delivers them. Bounded in items and in bytes: when full, the oldest items go and are counted,
// so a script that falls behind loses old frames instead of the process running out of memory.
// Not locked: its owner guards it.
//
// Wake-ups: only the push that finds no wake-up outstanding asks for one, so a burst costs one.
// The wake-up stays outstanding while the consumer delivers a batch; when the consumer ends the
// batch with items left (raised meanwhile, or put back), waking it again is the consumer's own
// business, which lets it give the event loop a turn first.
//
// Drops are reported once for a stretch of falling behind: the first batch after items were
// dropped carries their count, and the drops after that are counted until the consumer has caught
// up (ends a batch with nothing left), when the batch end carries them.
//
//   BoundedQueue<Frame> q({.max_items = 512, .max_bytes = 64 << 20});
//   if (q.push(frame, frame.size())) wake_script_thread();
//   auto batch = q.take();                 // on the script thread: everything queued
//   ...deliver some, q.put_back(the rest)...
//   if (q.end_batch().more_items) wake_script_thread_later();
//   q.remove_if([](const Frame& f) { return f.chat == stopped; });   // no longer wanted
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace sonorix::support {

struct QueueLimits {
    size_t max_items = 0;
    size_t max_bytes = 0;
};

// Items dropped since the last report; `more` when an earlier report of the same stretch of
// falling behind has already told of some.
struct DropReport {
    uint64_t count = 0;
    bool more = false;
};

template <class T>
class BoundedQueue {
public:
    struct Batch {
        std::deque<std::pair<T, size_t>> items;  // oldest first, each with its size in bytes
        DropReport dropped;                      // to report now; count 0 when nothing is due
    };
    struct BatchEnd {
        bool more_items = false;  // the consumer must arrange its next wake-up itself
        DropReport dropped;       // to report now; count 0 when nothing is due
    };

    explicit BoundedQueue(QueueLimits limits) : limits_(limits) {}

    // Adds an item of `bytes` bytes, dropping the oldest ones to stay within the limits (the new
    // item itself is always kept). True when the caller must wake the consumer.
    bool push(T item, size_t bytes) {
        items_.emplace_back(std::move(item), bytes);
        bytes_ += bytes;
        trim();
        if (wake_up_pending_) return false;
        wake_up_pending_ = true;
        return true;
    }

    // Everything queued, and the drops to report when the consumer was not yet known to be
    // behind. The wake-up stays outstanding until end_batch.
    Batch take() {
        Batch batch{std::move(items_), {}};
        items_.clear();
        bytes_ = 0;
        if (!behind_ && dropped_ > 0) {
            behind_ = true;
            batch.dropped = {std::exchange(dropped_, 0), false};
        }
        return batch;
    }

    // Puts back items the consumer took but did not deliver, ahead of those queued since.
    void put_back(std::deque<std::pair<T, size_t>> items) {
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            bytes_ += it->second;
            items_.push_front(std::move(*it));
        }
        trim();
    }

    // The consumer ends a batch. With nothing left, the next push asks for a wake-up again, and
    // the drops of the stretch of falling behind that ends here are due.
    BatchEnd end_batch() {
        if (!items_.empty()) return {true, {}};
        wake_up_pending_ = false;
        BatchEnd end{false, {std::exchange(dropped_, 0), behind_}};
        behind_ = false;
        return end;
    }

    // Takes out every queued item `unwanted` holds for, and gives their number. They were not
    // lost for lack of room, so no drop is counted; a wake-up stays outstanding, as the consumer
    // ends its batch as usual.
    template <class Predicate>
    size_t remove_if(Predicate unwanted) {
        const size_t before = items_.size();
        std::erase_if(items_, [&](const std::pair<T, size_t>& item) {
            if (!unwanted(item.first)) return false;
            bytes_ -= item.second;
            return true;
        });
        return before - items_.size();
    }

    // No item queued and no wake-up outstanding: the consumer has nothing to do.
    bool idle() const { return !wake_up_pending_; }
    size_t size() const { return items_.size(); }
    size_t bytes() const { return bytes_; }

private:
    void trim() {
        while (items_.size() > 1 &&
               (items_.size() > limits_.max_items || bytes_ > limits_.max_bytes)) {
            bytes_ -= items_.front().second;
            items_.pop_front();
            ++dropped_;
        }
    }

    const QueueLimits limits_;
    std::deque<std::pair<T, size_t>> items_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
    bool behind_ = false;  // drops were reported and the consumer has not caught up since
    bool wake_up_pending_ = false;
};

}  // namespace sonorix::support
