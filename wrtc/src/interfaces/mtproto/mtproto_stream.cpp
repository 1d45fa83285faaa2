/*
 * Fetches a live broadcast as timed segments made of parts and keeps enough of them buffered for
 * playback. Once the next timestamp is known, pending segments are queued up to the buffer target,
 * the host is asked for their parts, and complete segments become ready in time order. The host's
 * answers are posted to the stream's thread and handled there under the mutex, which guards the
 * segments and the timing; renderMutex guards the playback buffer. A resynchronisation drops the
 * timestamp and the pending segments, and the cycle starts again with a request for the time.
 */
#include <algorithm>
#include <limits>
#include <wrtc/interfaces/mtproto/mtproto_stream.hpp>
#include <wrtc/utils/exceptions.hpp>

#include "kit/base/logging.h"
#include "kit/base/time_utils.h"

namespace wrtc::interfaces::mtproto {

namespace {

using models::MediaSegment;
using PartStatus = MediaSegment::Part::Status;
using PartType = MediaSegment::Part::Type;

// A broadcast time later than this is refused like a non-positive one: far beyond any real
// clock, it keeps every sum of segment times and offsets in range.
constexpr int64_t kLatestBroadcastTime = std::numeric_limits<int64_t>::max() / 4;
// Means that no part is waiting for a retry time.
constexpr int64_t kNoWait = std::numeric_limits<int32_t>::max();

}  // namespace

MTProtoStream::MTProtoStream(const utils::SafeThread& thread, bool isRTMP, RenderPacing pacing)
    : isRTMP(isRTMP), pacing(pacing), thread(thread) {}

MTProtoStream::~MTProtoStream() {
    // The playback loops reach into the stream: they are stopped before any member goes.
    std::lock_guard lock(renderMutex);
    retire(std::move(threadBuffer));
}

// Takes the buffer over and frees it on a thread that may join its loops. Null is accepted, so
// callers need not check whether there was one.
void MTProtoStream::retire(std::unique_ptr<ThreadBuffer> buffer) const {
    if (!buffer) return;
    if (!buffer->on_own_thread()) {
        buffer.reset();
        return;
    }
    // A host let go of the stream, or closed it, from inside a call of one of the loops: that
    // loop cannot join itself, and still has the buffer on its stack. It makes no more calls
    // and ends; the stream's thread joins both loops and frees the buffer.
    buffer->abandon();
    // The task has no work of its own: it owns the buffer, which is freed along with it.
    thread.PostTask([buffer = std::move(buffer)] {});
}

void MTProtoStream::connect() {
    // Testing and setting in one atomic step lets just one of two concurrent calls through. After
    // close a new connect is possible.
    if (connected.exchange(true)) throw RTCException("MTProto Connection already made");
    {
        std::unique_lock lock(mutex);
        // Both clocks are read together, as local_broadcast_time adds the steady time passed since
        // here to this wall time.
        connectUtcMs = webrtc::TimeUTCMillis();
        connectSteadyMs = webrtc::TimeMillis();
    }
    std::lock_guard lock(renderMutex);
    retire(std::move(threadBuffer));
    render();
}

// Playback is retired first, so the callbacks are cleared only after the loops have been joined or
// told to make no more calls.
void MTProtoStream::close() {
    {
        std::lock_guard lock(renderMutex);
        retire(std::move(threadBuffer));
    }
    audioFrameCallback = nullptr;
    videoFrameCallback = nullptr;
    requestBroadcastTimeCallback = nullptr;
    requestBroadcastPartCallback = nullptr;
    updateAudioSourceCountCallback = nullptr;
    connected = false;
}

void MTProtoStream::send_broadcast_timestamp(int64_t timestamp) {
    // The weak pointer keeps a queued answer from prolonging the stream's life; one that comes too
    // late is dropped. Posting also lets request_time call this while the mutex is held, since the
    // lock is taken later, in the task.
    thread.PostTask([weak = weak_from_this(), timestamp] {
        const auto self = weak.lock();
        if (!self) return;
        std::unique_lock lock(self->mutex);
        self->handle_timestamp(timestamp);
    });
}

// A host reports outcomes only: Downloading, which the stream sets itself, is refused.
bool MTProtoStream::accepts_part_status(PartStatus status) {
    return status == PartStatus::NotReady || status == PartStatus::ResyncNeeded ||
           status == PartStatus::Success;
}

void MTProtoStream::send_broadcast_part(int64_t segmentId, int32_t partId, PartStatus status,
                                        bool qualityUpdate,
                                        std::optional<std::vector<uint8_t>> data) {
    // Checked before posting, so the exception reaches the host that made the call.
    if (!accepts_part_status(status)) throw RTCException("Invalid part status");
    // Every part is asked for with this limit, and the service answers within it. A larger one
    // plays nothing rather than cost memory and decoding out of proportion to a part.
    if (data && data->size() > static_cast<size_t>(kPartSizeLimit)) {
        RTC_LOG(LS_WARNING) << "Refused a broadcast part of " << data->size()
                            << " bytes: parts are asked for with a limit of " << kPartSizeLimit;
        // Leaves an empty vector, not an absent value: the part counts as delivered, and its
        // segment can complete instead of asking for the same bytes again.
        data.emplace();
    }
    thread.PostTask([weak = weak_from_this(), segmentId, partId, status, qualityUpdate,
                     data = std::move(data)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        std::unique_lock lock(self->mutex);
        self->handle_part(segmentId, partId, status, qualityUpdate, std::move(data));
    });
}

// A single-stream broadcast has no endpoints to choose from, so the call is ignored there. Adding
// a known endpoint again replaces its entry, and the check that follows applies a changed quality
// to segments that are already ready.
void MTProtoStream::add_incoming_video(const std::string& endpoint, uint32_t ssrc,
                                       bool isScreencast) {
    if (isRTMP) return;
    std::unique_lock lock(mutex);
    const auto quality = isScreencast ? MediaSegmentQuality::Full : MediaSegmentQuality::Medium;
    videoChannels[endpoint] = VideoChannel{ssrc, isScreencast, static_cast<int32_t>(quality)};
    check_pending_video_quality_update();
}

// Returns false for a single-stream broadcast and for an endpoint that was not added.
bool MTProtoStream::remove_incoming_video(const std::string& endpoint) {
    if (isRTMP) return false;
    std::unique_lock lock(mutex);
    if (videoChannels.erase(endpoint) == 0) return false;
    check_pending_video_quality_update();
    return true;
}

void MTProtoStream::enable_audio_incoming(bool enabled) {
    audioIncoming = enabled;
}

void MTProtoStream::enable_video_incoming(bool enabled, bool isScreencast) {
    // Slot 1 is for the screencast, slot 0 for other video.
    videoIncoming[isScreencast ? 1 : 0] = enabled;
}

void MTProtoStream::on_request_broadcast_time(std::function<bool()> callback) {
    requestBroadcastTimeCallback = std::move(callback);
}

void MTProtoStream::on_request_broadcast_part(
    std::function<bool(models::SegmentPartRequest)> callback) {
    requestBroadcastPartCallback = std::move(callback);
}

void MTProtoStream::on_audio_frame(
    std::function<void(std::unique_ptr<models::AudioFrame>)> callback) {
    audioFrameCallback = std::move(callback);
}

void MTProtoStream::on_video_frame(
    std::function<void(uint32_t, bool, std::unique_ptr<webrtc::VideoFrame>)> callback) {
    videoFrameCallback = std::move(callback);
}

void MTProtoStream::on_update_audio_source_count(std::function<void(int)> callback) {
    updateAudioSourceCountCallback = std::move(callback);
}

MTProtoStream::Snapshot MTProtoStream::snapshot() const {
    // Exclusive: video delivery changes the decoder states under the shared lock.
    std::unique_lock lock(mutex);
    Snapshot out;
    out.nextSegmentTimestamp = nextSegmentTimestamp;
    out.waitingForTime = waitingForTime;
    out.retryPending = pendingRetry != 0;
    out.rebuffering = rebufferTarget.has_value();
    for (const auto& [id, segment] : segments) {
        out.segmentIds.push_back(id);
        if (segment->status == MediaSegment::Status::Ready) {
            ++out.readySegments;
        } else {
            // Whatever is not Ready counts as pending.
            ++out.pendingSegments;
        }
    }
    out.endpointIndex = endpointIndex;
    out.sharedStates = sharedStates.size();
    return out;
}

int64_t MTProtoStream::local_broadcast_time() const {
    // Before connect there is no reference point yet: the wall clock itself.
    if (!connected) return webrtc::TimeUTCMillis();
    // Steady time moves this clock, so an adjustment of the system clock after connect does not
    // make it jump. Connected at wall time 1000000 and steady time 500, it gives 1002000 at steady
    // time 2500.
    return connectUtcMs + webrtc::TimeMillis() - connectSteadyMs;
}

// Keeps at most one question open: an awaited answer or a scheduled retry blocks the next. A group
// stream answers itself from its own clock, along the same posted path that a host's answer takes.
void MTProtoStream::request_time() {
    if (waitingForTime || pendingRetry != 0) return;
    waitingForTime = true;
    if (isRTMP) {
        // With nobody to answer, nothing is outstanding: the next pass asks again.
        if (!requestBroadcastTimeCallback().value_or(false)) waitingForTime = false;
    } else {
        send_broadcast_timestamp(local_broadcast_time());
    }
}

void MTProtoStream::handle_timestamp(int64_t timestamp) {
    waitingForTime = false;
    if (timestamp > 0 && timestamp <= kLatestBroadcastTime) {
        // Rounds down to a segment boundary, then steps back by the buffer target so that playback
        // has segments to fill up with. With a segmentDuration of 1000 and a bufferTarget of 2000,
        // 12345 gives 12000 - 2000 = 10000. A result that is not positive is treated like a bad
        // timestamp and retried.
        const int64_t next = timestamp - timestamp % segmentDuration - bufferTarget;
        if (next > 0) {
            nextSegmentTimestamp = next;
            request_segments_if_needed();
            return;
        }
    }
    schedule_time_retry();
}

void MTProtoStream::schedule_time_retry() {
    // Wraps to 1, not 0, because 0 in pendingRetry means that no retry is scheduled.
    retryCounter = retryCounter == std::numeric_limits<int32_t>::max() ? 1 : retryCounter + 1;
    const int32_t token = retryCounter;
    pendingRetry = token;
    thread.PostDelayedTask(
        [weak = weak_from_this(), token] {
            const auto self = weak.lock();
            if (!self) return;
            std::unique_lock lock(self->mutex);
            // A timer whose token is no longer the pending one has been replaced and does nothing.
            if (self->pendingRetry != token) return;
            self->pendingRetry = 0;
            self->request_segments_if_needed();
        },
        webrtc::TimeDelta::Millis(kTimeRetryDelayMs));
}

// Adds segments until the ready time plus the pending segments, each counted at full length,
// exceeds the target. With a segmentDuration of 1000 and a bufferTarget of 2000, an empty stream
// gets three: the totals 0, 1000 and 2000 pass the test, and 3000 ends the loop. Without a
// timestamp it asks for the time instead, and handle_timestamp calls back here.
void MTProtoStream::request_segments_if_needed() {
    while (true) {
        if (nextSegmentTimestamp == -1) {
            request_time();
            return;
        }
        const int64_t pending =
            static_cast<int64_t>(filter_segments(MediaSegment::Status::Pending).size());
        if (get_available_buffer_duration() + pending * segmentDuration > bufferTarget) return;

        auto segment = std::make_shared<MediaSegment>();
        segment->timestamp = nextSegmentTimestamp;
        nextSegmentTimestamp += segmentDuration;
        auto first = std::make_unique<MediaSegment::Part>();
        first->type = isRTMP ? PartType::Unified : PartType::Audio;
        segment->parts.push_back(std::move(first));
        // Only endpoints named by the latest audio part can be asked for by channel.
        for (const auto& [endpoint, channel] : videoChannels) {
            const auto index = endpointIndex.find(endpoint);
            if (index == endpointIndex.end()) continue;
            auto video = std::make_unique<MediaSegment::Part>();
            video->type = PartType::Video;
            video->quality = channel.quality;
            // The mapping counts from 0, while channel 0 in a request stands for the audio part,
            // hence the shift by one.
            video->channelId = index->second + 1;
            segment->parts.push_back(std::move(video));
        }
        // The key is the segment's end, since the timestamp has already moved on: a segment
        // starting at 10000 with a length of 1000 has the id 11000. Hosts get this id in requests
        // and send it back with the part. If the id is taken, the existing segment stays and the
        // loop stops.
        if (!segments.emplace(nextSegmentTimestamp, std::move(segment)).second) return;
    }
}

// Goes through the pending segments, oldest first, offers the host each part that is due, and
// completes segments whose parts have all arrived. Shown callers hold the mutex, so the host's
// callback runs under it; an answer given from inside the callback through send_broadcast_part is
// only posted and takes effect later.
void MTProtoStream::check_pending_segments() {
    if (!connected) return;
    const int64_t now = webrtc::TimeMillis();
    int64_t minWait = kNoWait;
    bool completed = false;
    bool earlierAllCompleted = true;
    // The walk is over a separate map, and completing a segment changes its status without erasing
    // it, so the pointers hold throughout.
    for (const auto& [id, segment] : filter_segments(MediaSegment::Status::Pending)) {
        bool allDelivered = true;
        for (size_t index = 0; index < segment->parts.size(); ++index) {
            MediaSegment::Part& part = *segment->parts[index];
            // Presence decides, not size: an empty vector is a delivered part.
            if (part.data) continue;
            allDelivered = false;
            if (part.status == PartStatus::Downloading) continue;
            // Zero means that the part was never put off.
            if (part.minRequestTime != 0 && part.minRequestTime > now) {
                minWait = std::min(minWait, part.minRequestTime - now);
                continue;
            }
            models::SegmentPartRequest request;
            request.segmentId = id;
            request.partId = static_cast<int32_t>(index);
            request.limit = kPartSizeLimit;
            request.timestamp = segment->timestamp;
            request.qualityUpdate = false;
            switch (part.type) {
                case PartType::Video:
                    request.channelId = part.channelId;
                    request.quality = part.quality;
                    break;
                case PartType::Unified:
                    request.channelId = 1;
                    request.quality = static_cast<int32_t>(MediaSegmentQuality::Full);
                    break;
                case PartType::Audio:
                    request.channelId = 0;
                    request.quality = static_cast<int32_t>(MediaSegmentQuality::None);
                    break;
            }
            // A request nobody took leaves the part as it is, to be offered again.
            if (requestBroadcastPartCallback(request).value_or(false)) {
                part.status = PartStatus::Downloading;
                part.timestamp = segment->timestamp;
            }
        }
        // Segments become ready in order: never one while an older one still waits.
        if (allDelivered && earlierAllCompleted) {
            complete_segment(*segment);
            completed = true;
        } else {
            earlierAllCompleted = false;
        }
    }
    // The lower bound keeps a wait of a few milliseconds from turning into a rapid series of
    // passes.
    if (minWait < kNoWait) schedule_recheck(std::max(minWait, kMinRecheckDelayMs));
    // Follows the walk so that new segments are built with the endpoints named by the audio
    // completed in it.
    if (completed) request_segments_if_needed();
}

// With a re-check due at 5000, one for 5200 is left out, while one for 4800 is scheduled and
// becomes the due time. The timer for 5000 still fires and makes an additional pass.
void MTProtoStream::schedule_recheck(int64_t delayMs) {
    const int64_t due = webrtc::TimeMillis() + delayMs;
    // One re-check, at the earliest time any waiting part needs it, is enough.
    if (recheckDue && *recheckDue <= due) return;
    recheckDue = due;
    thread.PostDelayedTask(
        [weak = weak_from_this(), due] {
            const auto self = weak.lock();
            if (!self) return;
            std::unique_lock lock(self->mutex);
            // A timer that was overtaken must not clear the due time of a newer one.
            if (self->recheckDue == due) self->recheckDue.reset();
            self->check_pending_segments();
        },
        webrtc::TimeDelta::Millis(delayMs));
}

// Turns the downloaded bytes into playable parts and marks the segment Ready. Every part must have
// its data, as it is dereferenced unchecked; check_pending_segments calls this only when that
// holds.
void MTProtoStream::complete_segment(MediaSegment& segment) {
    segment.duration = segmentDuration;
    segment.status = MediaSegment::Status::Ready;
    for (auto& part : segment.parts) {
        std::vector<uint8_t> bytes = std::move(*part->data);
        switch (part->type) {
            case PartType::Unified: {
                auto video = std::make_unique<MediaSegment::Video>();
                video->quality = 0;
                // Sound and pictures are read by two separate objects that each take their own
                // bytes, so the first gets a copy and the second the original.
                segment.unified = std::make_unique<VideoStreamingPart>(std::vector<uint8_t>(bytes),
                                                                       webrtc::MediaType::AUDIO);
                video->part = std::make_unique<VideoStreamingPart>(std::move(bytes));
                segment.video.push_back(std::move(video));
                break;
            }
            case PartType::Video: {
                if (bytes.empty()) {
                    RTC_LOG(LS_VERBOSE) << "Video part " << segment.timestamp << " is empty";
                }
                auto video = std::make_unique<MediaSegment::Video>();
                video->quality = part->quality;
                video->part = std::make_unique<VideoStreamingPart>(std::move(bytes));
                segment.video.push_back(std::move(video));
                break;
            }
            case PartType::Audio:
                segment.audio =
                    std::make_unique<AudioStreamingPart>(std::move(bytes), "ogg", false);
                // Replaces the whole mapping, which from here on decides the channels requested
                // for new segments and for quality updates.
                endpointIndex = segment.audio->get_endpoint_mapping();
                break;
        }
    }
    // A repeated answer for one of these parts now finds no entry in handle_part and is ignored.
    segment.parts.clear();
}

// Applies one answer from the host. Answers for segments or parts that are gone are dropped
// without a word, as resynchronisation and cancelled quality updates make them normal.
void MTProtoStream::handle_part(int64_t segmentId, int32_t partId, PartStatus status,
                                bool qualityUpdate, std::optional<std::vector<uint8_t>> data) {
    const auto found = segments.find(segmentId);
    if (found == segments.end()) return;
    // Held so that a resynchronisation, which drops pending segments, leaves it valid here.
    const SegmentPtr segment = found->second;
    MediaSegment::Video* video = nullptr;
    MediaSegment::Part* part = nullptr;
    // The part number means different things: for a quality update it is a position in the
    // segment's videos, otherwise one in its parts list.
    if (qualityUpdate) {
        if (partId < 0 || static_cast<size_t>(partId) >= segment->video.size()) return;
        video = segment->video[partId].get();
        part = video->pendingPart.get();
    } else if (partId >= 0 && static_cast<size_t>(partId) < segment->parts.size()) {
        part = segment->parts[partId].get();
    }
    if (!part) return;
    part->status = status;
    switch (status) {
        case PartStatus::NotReady:
            if (!isRTMP && segment->timestamp == 0) {
                resync();
                return;
            }
            // The status is no longer Downloading, so the part is offered again once this time has
            // passed; the pass below schedules the re-check for it.
            part->minRequestTime = webrtc::TimeMillis() + kNotReadyRetryDelayMs;
            check_pending_segments();
            return;
        case PartStatus::ResyncNeeded:
            resync();
            return;
        default:
            break;
    }
    const bool carriesBytes = data.has_value();
    // A success without bytes leaves the part without data, and for a part in the list the pass
    // below asks again.
    part->data = std::move(data);
    // A quality update can still arrive for a ready segment after a resynchronisation cleared the
    // timestamp. Its own time then gives the next one: a part at 10000 with a segmentDuration of
    // 1000 gives 11000.
    if (nextSegmentTimestamp == -1) nextSegmentTimestamp = part->timestamp + segmentDuration;
    // A quality update is not in the parts list, so the pass below leaves it alone.
    check_pending_segments();
    if (video && carriesBytes) {
        video->part = std::make_unique<VideoStreamingPart>(std::move(*part->data));
        video->quality = part->quality;
        // Comes last because the part lives inside the pending update: its bytes and quality must
        // be taken out before this frees it.
        cancel_pending_video_quality_update(*video);
    }
}

void MTProtoStream::resync() {
    // Both kinds of stream take the time anew: a single-stream broadcast asks the host, a group
    // stream reads its own clock again.
    nextSegmentTimestamp = -1;
    // Ready segments stay and can still be played.
    discard_all_pending_segments();
    request_segments_if_needed();
    check_pending_segments();
}

// Returns bare pointers in id order; they last only as long as the segments remain in the stream's
// own map.
std::map<int64_t, MediaSegment*> MTProtoStream::filter_segments(MediaSegment::Status status) const {
    std::map<int64_t, MediaSegment*> out;
    for (const auto& [id, segment] : segments) {
        if (segment->status == status) out.emplace(id, segment.get());
    }
    return out;
}

int64_t MTProtoStream::get_available_buffer_duration() const {
    int64_t total = 0;
    for (const auto& [id, segment] : segments) {
        if (segment->status == MediaSegment::Status::Ready) total += segment->duration;
    }
    return total;
}

void MTProtoStream::discard_all_pending_segments() {
    std::erase_if(segments, [](const auto& entry) {
        return entry.second->status == MediaSegment::Status::Pending;
    });
}

// Compares ready videos with the quality now wanted for the endpoint they show and asks for a
// replacement where the two differ. Pending segments are passed over, as they have no video to
// compare yet.
void MTProtoStream::check_pending_video_quality_update() {
    for (const auto& [endpoint, channel] : videoChannels) {
        for (const auto& [id, segment] : filter_segments(MediaSegment::Status::Ready)) {
            for (size_t index = 0; index < segment->video.size(); ++index) {
                MediaSegment::Video& video = *segment->video[index];
                if (!video.part || video.part->get_active_endpoint_id() != endpoint) continue;
                if (video.quality == channel.quality) continue;
                request_pending_video_quality_update(id, static_cast<int32_t>(index), video,
                                                     segment->timestamp);
            }
        }
    }
}

void MTProtoStream::request_pending_video_quality_update(int64_t segmentId, int32_t index,
                                                         MediaSegment::Video& video,
                                                         int64_t segmentTimestamp) {
    // A video that has started keeps the part it is playing.
    if (video.started || !video.part) return;
    const auto endpoint = video.part->get_active_endpoint_id();
    if (!endpoint) return;
    const auto channel = videoChannels.find(*endpoint);
    const auto position = endpointIndex.find(*endpoint);
    if (channel == videoChannels.end() || position == endpointIndex.end()) return;
    const int32_t quality = channel->second.quality;
    const int32_t channelId = position->second + 1;
    const MediaSegment::Part* pending = video.pendingPart.get();
    if (pending && pending->type == PartType::Video && pending->channelId == channelId &&
        pending->quality == quality) {
        // The same replacement is already on its way, so repeated checks do not ask twice.
        return;
    }
    // The wanted channel or quality has changed since the last request, so the old one is no
    // longer waited for.
    cancel_pending_video_quality_update(video);
    auto part = std::make_unique<MediaSegment::Part>();
    part->type = PartType::Video;
    part->status = PartStatus::Downloading;
    part->quality = quality;
    part->channelId = channelId;
    // Kept like any requested part's, so that a time taken from this part is a real one.
    part->timestamp = segmentTimestamp;
    video.pendingPart = std::move(part);
    // Not waited for when nobody took it, so that a later check may ask again.
    if (!requestBroadcastPartCallback(models::SegmentPartRequest{segmentId, index, kPartSizeLimit,
                                                                 segmentTimestamp, true, channelId,
                                                                 quality})
             .value_or(false)) {
        cancel_pending_video_quality_update(video);
    }
}

// Also serves as the end of a finished update. With nothing pending, a late answer finds no part
// in handle_part and is dropped.
void MTProtoStream::cancel_pending_video_quality_update(MediaSegment::Video& video) {
    video.pendingPart.reset();
}

}  // namespace wrtc::interfaces::mtproto
