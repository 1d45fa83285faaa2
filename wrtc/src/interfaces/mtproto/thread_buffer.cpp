#include <chrono>
#include <wrtc/interfaces/mtproto/thread_buffer.hpp>

namespace wrtc::interfaces::mtproto {

namespace {

// One loop per medium; planning runs once both have made a pass, whether or not they run on
// threads of their own.
constexpr int32_t kLoops = 2;

// The buffer whose loop runs on this thread, if any.
thread_local const ThreadBuffer* tLoopOwner = nullptr;

}  // namespace

ThreadBuffer::ThreadBuffer(FrameCallback frameCallback, SegmentCallback segmentCallback,
                           RequestCallback requestCallback, RenderPacing pacing)
    : requestCallback(std::move(requestCallback)),
      segmentCallback(std::move(segmentCallback)),
      frameCallback(std::move(frameCallback)) {
    if (pacing.manual) return;
    clock = pacing.clock;
    audioSync =
        std::make_unique<utils::SyncHelper>(std::chrono::milliseconds(kAudioStepMs), *pacing.clock);
    videoSync =
        std::make_unique<utils::SyncHelper>(std::chrono::milliseconds(kVideoStepMs), *pacing.clock);
    // Both media count their steps from the same instant, so they stay aligned to each other.
    const auto start = pacing.clock->now();
    audioSync->synchronize_time(start);
    videoSync->synchronize_time(start);
    start_thread(webrtc::MediaType::AUDIO);
    start_thread(webrtc::MediaType::VIDEO);
}

ThreadBuffer::~ThreadBuffer() {
    running = false;
    for (auto& thread : threads) thread.Finalize();
}

void ThreadBuffer::start_thread(webrtc::MediaType type) {
    threads.push_back(
        webrtc::PlatformThread::SpawnJoinable([this, type] { loop(type); }, "ThreadBuffer"));
}

bool ThreadBuffer::on_own_thread() const {
    return tLoopOwner == this;
}

void ThreadBuffer::abandon() {
    running = false;
}

void ThreadBuffer::loop(webrtc::MediaType type) {
    tLoopOwner = this;
    utils::SyncHelper& sync = type == webrtc::MediaType::AUDIO ? *audioSync : *videoSync;
    while (running) {
        step(type);
        sync.wait_next_frame();
    }
}

void ThreadBuffer::step(webrtc::MediaType type) {
    std::unique_lock lock(mutex);
    if (auto delivery = get_segment_sync(type)) {
        // Frames are decoded without the buffer's lock so that audio and video decode in
        // parallel; the delivery's own reference keeps its segment alive meanwhile.
        lock.unlock();
        frameCallback(type, delivery->segment, delivery->position);
        lock.lock();
    }
    // The owner may have gone during a callback: nothing more is asked of it.
    if (!running) return;
    check_segments_sync();
}

bool ThreadBuffer::video_overdue() const {
    // Audio's pass after its last step comes one step after the segment's length; half a step
    // less leaves room for the threads' wake-up times.
    constexpr auto kDue = std::chrono::milliseconds(kSegmentLengthMs - kAudioStepMs / 2);
    return clock != nullptr && videoPosition < kSegmentLengthMs &&
           clock->now() - segmentStart >= kDue;
}

std::optional<ThreadBuffer::Delivery> ThreadBuffer::get_segment_sync(webrtc::MediaType type) {
    // Paced in real time, audio does not wait for video that fell behind (pictures slower to
    // decode than to show): the rest of the segment's video is skipped and audio goes on.
    if (audioPosition >= kSegmentLengthMs &&
        (videoPosition >= kSegmentLengthMs || video_overdue())) {
        Segment finished = std::move(current);
        current = nullptr;
        audioPosition = 0;
        videoPosition = 0;
        requestCallback(RequestType::NextSegment, finished);
        if (!running) return std::nullopt;
    }
    if ((audioPosition == 0 && videoPosition == 0) || !current) current = segmentCallback();
    if (!running) return std::nullopt;
    if (!current) return std::nullopt;
    const bool audio = type == webrtc::MediaType::AUDIO;
    int64_t& position = audio ? audioPosition : videoPosition;
    if (position >= kSegmentLengthMs) return std::nullopt;
    if (clock && audioPosition == 0 && videoPosition == 0) segmentStart = clock->now();
    position += audio ? kAudioStepMs : kVideoStepMs;
    return Delivery{current, position};
}

void ThreadBuffer::check_segments_sync() {
    if (++passes < kLoops) return;
    passes = 0;
    requestCallback(RequestType::CheckSegments, nullptr);
}

}  // namespace wrtc::interfaces::mtproto
