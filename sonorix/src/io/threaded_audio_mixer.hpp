#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "io/audio_mixer.hpp"
#include "kit/base/platform_thread.h"

namespace sonorix::io {

// An audio mixer with a writer thread: mixed frames are queued and written in arrival order, as
// fast as write() takes them; when none arrives for a frame duration plus 20 ms, a silent frame
// is written so the output keeps receiving data.
//
// The queue is bounded: past kMaxQueuedFrames the oldest frame is dropped, so a writer that
// blocks never makes memory grow. Once write() has failed the writer is stopped for good:
// frames are no longer queued, the end is logged and the end-of-stream callback fires.
class ThreadedAudioMixer : public AudioMixer {
public:
    // One second of 10 ms frames.
    static constexpr size_t kMaxQueuedFrames = 100;

    ~ThreadedAudioMixer() override;

    // Starts the writer thread; a second call while running does nothing.
    void open() override;
    // Queues a frame and wakes the writer; never waits for a write.
    void on_data(FrameBuffer frame) override;

    // Whether write() has failed and the writer has stopped.
    bool stopped() const;

protected:
    explicit ThreadedAudioMixer(media::BaseSink* sink);

    // Writes one frame; may block, and throws to end the output.
    virtual void write(const FrameBuffer& frame) = 0;

    // Stops and joins the writer thread without reporting an end, interrupting a blocked write
    // through interrupt_writes(). Subclasses call it first in their destructors, before they
    // release what write() uses.
    void stop();

    // Makes a write that blocks return (by throwing) and later writes fail.
    virtual void interrupt_writes() {}

private:
    void run_writer(uint64_t frameSize, uint64_t frameTime);

    std::atomic<bool> started_{false};
    mutable std::mutex mutex_; // guards the queue and failed_; the writer waits under it
    std::condition_variable wake_;
    std::deque<FrameBuffer> queue_;
    bool failed_ = false;
    uint64_t dropped_ = 0;
    webrtc::PlatformThread thread_;
};

} // namespace sonorix::io
