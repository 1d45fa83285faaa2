// The queue between the native threads that raise events or log lines and the script thread that
// delivers them. Bounded in items and in bytes: when full, the oldest items go and are counted,
// so a script that falls behind loses old frames instead of the process running out of memory.
// Only the push that finds no wake-up outstanding asks for one, so a burst costs one wake-up.
// Not locked: its owner guards it.
//
//   BoundedQueue<Frame> q({.max_items = 512, .max_bytes = 64 << 20});
//   if (q.push(frame, frame.size())) wake_script_thread();
//   auto batch = q.take();            // on the script thread: everything queued, and the drops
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

template <class T>
class BoundedQueue {
public:
    struct Batch {
        std::deque<std::pair<T, size_t>> items;  // oldest first, each with its size in bytes
        uint64_t dropped = 0;                    // items lost since the previous take
    };

    explicit BoundedQueue(QueueLimits limits) : limits_(limits) {}

    // Adds an item of `bytes` bytes, dropping the oldest ones to stay within the limits (the new
    // item itself is always kept). True when the caller must wake the consumer.
    bool push(T item, size_t bytes) {
        items_.emplace_back(std::move(item), bytes);
        bytes_ += bytes;
        trim();
        return ask_for_wake_up();
    }

    // Everything queued and the count dropped; the next push asks for a wake-up again.
    Batch take() {
        Batch batch{std::move(items_), dropped_};
        items_.clear();
        bytes_ = 0;
        dropped_ = 0;
        wake_up_pending_ = false;
        return batch;
    }

    // Puts back items the consumer took but did not deliver, ahead of those queued since. True
    // when the caller must wake the consumer.
    bool put_back(std::deque<std::pair<T, size_t>> items) {
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            bytes_ += it->second;
            items_.push_front(std::move(*it));
        }
        trim();
        return !items_.empty() && ask_for_wake_up();
    }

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

    bool ask_for_wake_up() {
        if (wake_up_pending_) return false;
        wake_up_pending_ = true;
        return true;
    }

    const QueueLimits limits_;
    std::deque<std::pair<T, size_t>> items_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
    bool wake_up_pending_ = false;
};

}  // namespace sonorix::support
