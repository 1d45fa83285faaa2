/*
 * Runs a stream step by step from the test's thread and records what it asks for and plays. The
 * constructor installs callbacks that store requests and frames under one mutex and, once an
 * answer is set, send it from inside the callback. Render steps run on the caller's thread and
 * answers are handled on the stream's, so pass() and play() alternate steps with blocking calls
 * that let that thread catch up. SteppedPacing stands apart from this: it holds real playback
 * loops in sleep_for() until advance() moves the shared time to their wake times.
 */
#include "stream_harness.hpp"

#include <iterator>
#include <ostream>

namespace wrtc::models {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// request type.
void PrintTo(const SegmentPartRequest& r, std::ostream* out) {
    *out << "{segment " << r.segmentId << " part " << r.partId << " limit " << r.limit << " at "
         << r.timestamp << (r.qualityUpdate ? " update" : "") << " channel " << r.channelId
         << " quality " << r.quality << "}";
}

}  // namespace wrtc::models

namespace wrtc::interfaces::mtproto::testing {

SteppedPacing::SteppedPacing(std::chrono::milliseconds start)
    : nanos(std::chrono::nanoseconds(start).count()) {}

std::chrono::steady_clock::time_point SteppedPacing::now() const {
    std::lock_guard lock(mutex);
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos));
}

void SteppedPacing::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) const {
    std::unique_lock lock(mutex);
    const int64_t wake = nanos + duration.count();
    // The set may hold equal wake times. Keeping the iterator lets each loop erase its own entry
    // and not that of another loop due at the same moment.
    const auto sleeping = wakeTimes.insert(wake);
    changed.notify_all();
    // Also ends when a stop is requested, even if the time has not come. At 1000 ms a wait of 10
    // ms wakes at 1010; a zero or negative wait returns at once.
    changed.wait(lock, stop, [&] { return free || nanos >= wake; });
    wakeTimes.erase(sleeping);
    changed.notify_all();
}

void SteppedPacing::advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex);
    nanos += std::chrono::nanoseconds(by).count();
    changed.notify_all();
}

bool SteppedPacing::wait_asleep(size_t count) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30),
                            [&] { return asleep_locked() == count; });
}

void SteppedPacing::run_free() {
    std::lock_guard lock(mutex);
    free = true;
    changed.notify_all();
}

size_t SteppedPacing::asleep_locked() const {
    // Loops whose wake time has come are on their way out of the wait.
    return static_cast<size_t>(std::distance(wakeTimes.upper_bound(nanos), wakeTimes.end()));
}

StreamHarness::StreamHarness(bool isRTMP, int64_t startMs) {
    // The time is set before the thread exists, so nothing on it can see an earlier one.
    clock_.SetTime(webrtc::Timestamp::Millis(startMs));
    thread_ = utils::SafeThread::Create();
    thread_->Start();
    stream_ = std::make_shared<MTProtoStream>(*thread_, isRTMP, RenderPacing::manual_steps());
    stream_->on_request_broadcast_time([this] {
        std::optional<int64_t> answer;
        {
            std::lock_guard lock(mutex_);
            ++timeRequests_;
            answer = timeAnswer_;
        }
        // Sent after the lock is released: the mutex is not recursive, and an answer that led back
        // into one of these callbacks would deadlock on it. The part callback copies its answerer
        // out for the same reason.
        if (answer) stream_->send_broadcast_timestamp(*answer);
        return true;
    });
    stream_->on_request_broadcast_part([this](Request request) {
        Answerer answerer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            answerer = answerer_;
        }
        // Taken, answered or not: a test that holds a request answers it itself.
        if (!answerer) return true;
        if (auto bytes = answerer(request)) {
            stream_->send_broadcast_part(request.segmentId, request.partId, Status::Success,
                                         request.qualityUpdate, std::move(bytes));
        }
        return true;
    });
    stream_->on_audio_frame([this](std::unique_ptr<models::AudioFrame> frame) {
        AudioRecord record;
        record.tick = tick_;
        record.ssrc = frame->ssrc;
        // The size is in bytes, so 960 bytes give 480 samples, counted over all channels. They are
        // copied because the frame ends with this callback.
        record.samples.assign(frame->data, frame->data + frame->size / sizeof(int16_t));
        record.sampleRate = frame->sampleRate;
        record.channels = frame->channels;
        record.size = frame->size;
        std::lock_guard lock(mutex_);
        audio_.push_back(std::move(record));
    });
    stream_->on_video_frame(
        [this](uint32_t ssrc, bool isScreencast, std::unique_ptr<webrtc::VideoFrame> frame) {
            std::lock_guard lock(mutex_);
            video_.push_back({tick_, ssrc, isScreencast, frame->timestamp_us(), frame->width(),
                              frame->height()});
        });
}

StreamHarness::~StreamHarness() {
    // The order matters: queued tasks run while the stream still exists, then the stream goes
    // before the thread it was given by reference. The fake clock, declared first, is destroyed
    // last.
    stream_->close();
    flush();
    stream_.reset();
    thread_.reset();
}

void StreamHarness::flush() {
    // A task may post another (a part answer that asks the clock for the time, which posts its
    // answer): each round runs what the one before posted.
    for (int round = 0; round < 3; ++round) thread_->BlockingCall([] {});
}

void StreamHarness::pass() {
    // The first flush lets answers already queued count in this pass; the last one runs what the
    // pass posted. Neither the clock nor the tick moves.
    flush();
    stream_->render_step(webrtc::MediaType::AUDIO);
    stream_->render_step(webrtc::MediaType::VIDEO);
    flush();
}

void StreamHarness::advance(int64_t ms) {
    clock_.AdvanceTime(webrtc::TimeDelta::Millis(ms));
    flush();
}

void StreamHarness::play(int64_t ms) {
    // The clock and the stream's thread catch up every few steps: what they do (answers, delayed
    // re-checks) is never needed sooner.
    constexpr int64_t kCatchUpMs = 4;
    int64_t behind = 0;
    // The tick carries on between calls, so play(5) twice makes the same steps as play(10): audio
    // at 0, video at 0 and 8. When both fall on one tick, as at 40, audio goes first.
    for (int64_t i = 0; i < ms; ++i, ++tick_) {
        if (tick_ % ThreadBuffer::kAudioStepMs == 0) {
            stream_->render_step(webrtc::MediaType::AUDIO);
        }
        if (tick_ % ThreadBuffer::kVideoStepMs == 0) {
            stream_->render_step(webrtc::MediaType::VIDEO);
        }
        if (++behind == kCatchUpMs) {
            clock_.AdvanceTime(webrtc::TimeDelta::Millis(behind));
            // One round is enough here: a task posted by another one runs at a later catch-up or
            // flush.
            thread_->BlockingCall([] {});
            behind = 0;
        }
    }
    // Moves the clock by the rest, 1 ms after play(5), so that it has advanced by exactly `ms` on
    // return.
    if (behind > 0) advance(behind);
}

std::vector<Request> StreamHarness::take_requests() {
    std::lock_guard lock(mutex_);
    // Leaves an empty list behind, so each request is returned once.
    return std::exchange(requests_, {});
}

int StreamHarness::time_requests() const {
    std::lock_guard lock(mutex_);
    return timeRequests_;
}

void StreamHarness::auto_answer(Answerer answerer) {
    std::lock_guard lock(mutex_);
    answerer_ = std::move(answerer);
}

void StreamHarness::answer(const Request& request, Status status, std::optional<Bytes> data) {
    stream_->send_broadcast_part(request.segmentId, request.partId, status, request.qualityUpdate,
                                 std::move(data));
    // Makes the effect of the answer visible to the test on return.
    flush();
}

void StreamHarness::auto_answer_time(int64_t timestamp) {
    std::lock_guard lock(mutex_);
    timeAnswer_ = timestamp;
}

std::vector<AudioRecord> StreamHarness::audio() const {
    // Returns a copy made under the lock, which later frames do not change.
    std::lock_guard lock(mutex_);
    return audio_;
}

std::vector<VideoRecord> StreamHarness::video() const {
    std::lock_guard lock(mutex_);
    return video_;
}

void StreamHarness::clear_frames() {
    std::lock_guard lock(mutex_);
    audio_.clear();
    video_.clear();
}

}  // namespace wrtc::interfaces::mtproto::testing
