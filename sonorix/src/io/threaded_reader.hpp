#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <wrtc/utils/sync_helper.hpp>

#include "io/base_io.hpp"
#include "kit/base/platform_thread.h"

namespace sonorix::io {

// The paced reader engine of the file and command readers. Its threads take turns: one reads
// about 100 ms of frames while another delivers the chunk it read before, one frame per frame
// duration, so reading never delays a frame. Chunks are delivered in the order they were read.
//
// No lock is held while a read blocks: reads are serialized by a read turn, so enabling,
// disabling and closing never wait for input that stalls, and close() interrupts a blocked read
// through interrupt_reads().
//
// When the input ends, every whole frame already read is still delivered in order; the
// end-of-stream callback then fires once, after the last thread has stopped delivering. It runs
// on a reader thread without any lock of the reader, and may close or destroy the reader.
//
// Pausing is exact: once set_enabled(false) has returned, no frame is delivered until the
// reader is enabled again. A frame already in the data callback is waited for, so the caller
// must not hold a lock that the data callback waits for (from inside the data callback itself it
// returns at once). The data callback must not destroy the reader.
class ThreadedReader : public BaseReader, public wrtc::utils::SyncHelper {
public:
    // Reads up to the given number of bytes. A shorter result means that the input ended after
    // it; an exception means that it ended (or failed) with nothing more. May block.
    using ReadFunction = std::function<FrameBuffer(int64_t)>;

    ~ThreadedReader() override;

    // Disabling waits for a frame that is being delivered on another thread.
    bool set_enabled(bool enabled) override;

    // Frames fetched by one read: about 100 ms worth, at least one.
    static uint64_t frames_per_read(uint64_t frameTime);

protected:
    // The pacing clock is the steady clock; tests may pass one of their own.
    ThreadedReader(media::BaseSink* sink, size_t threadCount,
                   const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady());

    // Starts the threads with the read function; a second call does nothing.
    void run(ReadFunction read);
    // Clears both callbacks, stops the threads, interrupts a blocked read and joins the threads
    // (called on a reader thread, that thread is left to end by itself). Subclasses call it first
    // in their destructors.
    void close();

    // Makes a read that blocks return (by throwing or returning short) and later reads fail.
    virtual void interrupt_reads() {}

private:
    void run_thread(size_t index, uint64_t frameSize, uint64_t framesPerRead,
                    const ReadFunction& read);
    // Hands one frame to the data callback unless the reader is stopped first; false when it is.
    bool deliver(FrameBuffer frame);

    size_t threadCount_;
    std::atomic<bool> started_{false}; // a reader is opened once; after its end it is replaced

    std::mutex mutex_; // guards every field below and the changes of the enabled flag
    std::vector<webrtc::PlatformThread> threads_;
    std::condition_variable wake_;
    bool reading_ = false;     // a thread holds the read turn
    bool inputEnded_ = false;  // no further read is made
    uint64_t nextRead_ = 0;    // sequence number of the next read
    uint64_t nextDelivery_ = 0;// sequence number of the chunk that may be delivered next
    uint64_t activeThreads_ = 0;
    bool delivering_ = false;      // a frame is in the data callback
    std::thread::id deliverer_;    // the thread that delivers it
};

} // namespace sonorix::io
