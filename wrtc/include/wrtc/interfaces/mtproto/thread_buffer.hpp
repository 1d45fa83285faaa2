// Plays a broadcast stream's ready segments in real time: one loop for audio in 10 ms steps and
// one for video in 8 ms steps walk through the current segment, take the next one once both have
// reached its end (or audio has, and video is late), and keep the stream's planning and part
// requests going.
//
//   ThreadBuffer buffer(onFrame, nextReadySegment, onRequest);           // two paced threads
//   ThreadBuffer manual(onFrame, nextReadySegment, onRequest, RenderPacing::manual_steps());
//   manual.step(webrtc::MediaType::AUDIO);   // one pass of the audio loop, on this thread
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <wrtc/models/media_segment.hpp>
#include <wrtc/utils/sync_helper.hpp>

#include "kit/base/platform_thread.h"
#include "kit/media_base/media_types.h"

namespace wrtc::interfaces::mtproto {

// How a ThreadBuffer's two loops run: each on a "ThreadBuffer" thread paced by `clock`, or, for
// manual steps, on no thread at all: the owner runs every pass itself with step().
struct RenderPacing {
    const utils::PacingClock* clock = &utils::PacingClock::steady();
    bool manual = false;

    static RenderPacing manual_steps() { return {nullptr, true}; }
};

class ThreadBuffer {
public:
    enum class RequestType : int32_t {
        CheckSegments = 0,  // time to plan and request parts
        NextSegment = 1,    // both media finished the segment; the stream drops it
    };

    using Segment = std::shared_ptr<models::MediaSegment>;
    // (medium, the segment being played, how far that medium has now played into it in ms).
    using FrameCallback = std::function<void(webrtc::MediaType, const Segment&, int64_t)>;
    // The segment to play next; null when none is playable yet.
    using SegmentCallback = std::function<Segment()>;
    // For NextSegment, the segment both media have just finished; null for CheckSegments.
    using RequestCallback = std::function<void(RequestType, const Segment&)>;

    static constexpr int64_t kSegmentLengthMs = 1000;
    static constexpr int64_t kAudioStepMs = 10;
    static constexpr int64_t kVideoStepMs = 8;

    ThreadBuffer(FrameCallback frameCallback, SegmentCallback segmentCallback,
                 RequestCallback requestCallback, RenderPacing pacing = {});
    // Stops and joins both threads; must not run on either of them.
    ~ThreadBuffer();

    ThreadBuffer(const ThreadBuffer&) = delete;
    ThreadBuffer& operator=(const ThreadBuffer&) = delete;

    // One pass of the loop of `type` (AUDIO or VIDEO), without its wait. Meant for manual steps.
    void step(webrtc::MediaType type);

    // Whether the caller runs on one of this buffer's own threads.
    bool on_own_thread() const;
    // Makes no more callbacks and lets both loops end, without waiting for them: for an owner
    // that goes on one of the loops, which cannot join itself. The buffer must then be destroyed
    // on another thread, which joins the loops.
    void abandon();

private:
    struct Delivery {
        Segment segment;
        int64_t position = 0;
    };

    void start_thread(webrtc::MediaType type);
    void loop(webrtc::MediaType type);
    // These take `mutex`, held by the caller.
    std::optional<Delivery> get_segment_sync(webrtc::MediaType type);
    void check_segments_sync();
    // Whether video has not finished the segment although its time is up on the pacing clock.
    bool video_overdue() const;

    std::mutex mutex;
    Segment current;  // kept alive while either medium may still deliver from it
    int32_t passes = 0;
    std::atomic<bool> running{true};
    // Null for manual steps, which have no time: there each medium waits for the other.
    const utils::PacingClock* clock = nullptr;
    // When the current segment's first step was taken, on `clock`.
    std::chrono::steady_clock::time_point segmentStart;
    std::unique_ptr<utils::SyncHelper> audioSync;
    std::unique_ptr<utils::SyncHelper> videoSync;
    int64_t audioPosition = 0;
    int64_t videoPosition = 0;
    std::vector<webrtc::PlatformThread> threads;
    RequestCallback requestCallback;
    SegmentCallback segmentCallback;
    FrameCallback frameCallback;
};

}  // namespace wrtc::interfaces::mtproto
