#pragma once

#include <memory>
#include <mutex>

namespace sonorix::media {

// A playback sink: it owns the remote sink that a connection feeds with decoded remote media,
// and converts what arrives into the configured format.
//
// The receiver lock serializes that conversion with the receiver's destruction. It lives in a
// block shared with the remote sink's callback, so a frame that a connection delivers while the
// receiver is being destroyed finds it detached instead of touching freed memory.
class BaseReceiver {
public:
    virtual ~BaseReceiver();

    // Makes a new remote sink (an earlier one is released).
    virtual void open() = 0;

protected:
    struct Lock {
        std::mutex mutex;
        bool attached = true;  // false once the receiver is being destroyed
    };

    BaseReceiver();

    // For the remote sink's callback: runs handle() under the receiver lock unless the receiver
    // was detached.
    template <typename Handle>
    static void with_receiver(const std::shared_ptr<Lock>& lock, Handle&& handle) {
        std::lock_guard guard(lock->mutex);
        if (lock->attached) {
            handle();
        }
    }

    // First thing in every receiver's destructor: waits for a running conversion, then runs
    // release() (which drops the remote sink and the frame callback) under the receiver lock,
    // after which no callback reaches the receiver.
    template <typename Release>
    void detach(Release&& release) {
        std::lock_guard guard(lock->mutex);
        lock->attached = false;
        release();
    }

    const std::shared_ptr<Lock> lock;
};

} // namespace sonorix::media
