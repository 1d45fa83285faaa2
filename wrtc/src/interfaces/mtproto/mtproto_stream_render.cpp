// The stream's side of playback: which segment plays, what a finished one leaves behind, and the
// audio and video frames of every step.
#include <cmath>
#include <set>
#include <wrtc/interfaces/mtproto/mtproto_stream.hpp>

namespace wrtc::interfaces::mtproto {

namespace {

using models::MediaSegment;

// Every audio step is handed out as 10 ms at 48 kHz, per channel.
constexpr size_t kSamplesPerStep = 480;
constexpr uint32_t kStepSampleRate = kSamplesPerStep * 100;
// A single-stream broadcast has one source and one picture, under this ssrc and endpoint.
constexpr uint32_t kUnifiedSsrc = 1;
constexpr const char* kUnifiedEndpoint = "unified";
// Beyond this a picture's offset into its segment is broken data: 2^53 ms is where doubles stop
// counting whole milliseconds.
constexpr double kMaxFrameOffsetMs = 9007199254740992.0;

}  // namespace

std::optional<int64_t> MTProtoStream::frame_broadcast_time(int64_t segmentTimestamp, double pts) {
    const double offset = std::trunc(pts * 1000.0);
    if (!std::isfinite(offset) || std::fabs(offset) > kMaxFrameOffsetMs) return std::nullopt;
    // Segment times stay far below the limits of the type (broadcast times beyond a quarter of
    // its range are refused), so the sum cannot overflow.
    return segmentTimestamp + static_cast<int64_t>(offset);
}

void MTProtoStream::render() {
    // The loops call the host from inside these (frames, part requests), and a host may hold
    // the stream only through a reference it takes there. Each call keeps the stream alive, so
    // that an owner letting go meanwhile leaves the stream to go at the end of the call, never
    // in the middle of it; its destructor then leaves the buffer to the stream's thread.
    const std::weak_ptr<MTProtoStream> weak = weak_from_this();
    // A stream no shared pointer owns (none is made so) is reached as before.
    MTProtoStream* const unowned = weak.expired() ? this : nullptr;
    const auto hold = [weak, unowned]() -> std::shared_ptr<MTProtoStream> {
        if (unowned != nullptr) return {std::shared_ptr<MTProtoStream>(), unowned};
        return weak.lock();
    };
    threadBuffer = std::make_unique<ThreadBuffer>(
        [hold](webrtc::MediaType type, const SegmentPtr& segment, int64_t positionMs) {
            const auto self = hold();
            if (!self) return;
            std::shared_lock lock(self->mutex);
            if (type == webrtc::MediaType::AUDIO) {
                self->deliver_audio(*segment);
            } else {
                self->deliver_video(*segment, positionMs);
            }
        },
        [hold]() -> SegmentPtr {
            const auto self = hold();
            if (!self) return nullptr;
            std::unique_lock lock(self->mutex);
            return self->next_ready_segment();
        },
        [hold, paced = !pacing.manual](ThreadBuffer::RequestType type, const SegmentPtr& finished) {
            const auto self = hold();
            if (!self) return;
            std::unique_lock lock(self->mutex, std::defer_lock);
            // Planning comes again within a pass or two. While video decodes under the shared
            // lock, a paced loop skips it rather than wait: the audio loop never waits for
            // pictures that way.
            if (paced && type == ThreadBuffer::RequestType::CheckSegments) {
                if (!lock.try_lock()) return;
            } else {
                lock.lock();
            }
            self->handle_render_request(type, finished);
        },
        pacing);
}

void MTProtoStream::render_step(webrtc::MediaType type) {
    std::lock_guard lock(renderMutex);
    if (threadBuffer) threadBuffer->step(type);
}

MTProtoStream::SegmentPtr MTProtoStream::next_ready_segment() {
    if (rebufferTarget) {
        if (get_available_buffer_duration() < *rebufferTarget) return nullptr;
        rebufferTarget.reset();
    }
    for (const auto& [id, segment] : segments) {
        if (segment->status == MediaSegment::Status::Ready) return segment;
    }
    rebufferTarget = segmentDuration + bufferTarget;
    return nullptr;
}

void MTProtoStream::handle_render_request(ThreadBuffer::RequestType type,
                                          const SegmentPtr& finished) {
    if (type == ThreadBuffer::RequestType::CheckSegments) {
        request_segments_if_needed();
        check_pending_segments();
        return;
    }
    // Exactly the segment that was played goes, whatever else the map holds before it.
    std::erase_if(segments, [&](const auto& entry) { return entry.second == finished; });
}

void MTProtoStream::deliver_audio(MediaSegment& segment) {
    if (!audioIncoming) return;
    std::vector<AudioStreamingPartState::Channel> chunks;
    if (isRTMP) {
        if (!segment.unified) return;
        chunks = segment.unified->get_audio10ms_per_channel(decoder);
    } else {
        if (!segment.audio) return;
        chunks = segment.audio->get_10ms_per_channel(segment.decoder);
    }
    // Every chunk of a source becomes one more channel of that source's frame.
    std::map<uint32_t, std::vector<const std::vector<int16_t>*>> sources;
    for (const auto& chunk : chunks) {
        sources[isRTMP ? kUnifiedSsrc : chunk.ssrc].push_back(&chunk.pcm);
    }
    std::vector<AudioBuffer> buffers;
    buffers.reserve(sources.size());
    for (const auto& [ssrc, channels] : sources) {
        AudioBuffer buffer{ssrc, {}, kStepSampleRate, static_cast<int32_t>(channels.size())};
        const size_t count = channels.size();
        // A short chunk, as at the end of a part, is completed with silence.
        buffer.samples.assign(kSamplesPerStep * count, 0);
        for (size_t c = 0; c < count; ++c) {
            const std::vector<int16_t>& pcm = *channels[c];
            const size_t available = std::min(pcm.size(), kSamplesPerStep);
            for (size_t i = 0; i < available; ++i) buffer.samples[i * count + c] = pcm[i];
        }
        buffers.push_back(std::move(buffer));
    }
    if (buffers.empty()) return;
    // The receiver gathers this many frames into one batch: every step, since the number of
    // sources follows the part being played.
    updateAudioSourceCountCallback(static_cast<int>(buffers.size()));
    for (const AudioBuffer& buffer : buffers) {
        auto frame = std::make_unique<models::AudioFrame>(buffer.ssrc);
        frame->data = buffer.samples.data();
        frame->size = buffer.samples.size() * sizeof(int16_t);
        frame->sampleRate = buffer.sampleRate;
        frame->channels = static_cast<size_t>(buffer.channelCount);
        audioFrameCallback(std::move(frame));
    }
}

void MTProtoStream::deliver_video(MediaSegment& segment, int64_t positionMs) {
    struct Target {
        uint32_t ssrc;
        bool isScreencast;
    };
    const auto targetOf = [&](const std::string& endpoint) -> std::optional<Target> {
        if (isRTMP) {
            if (!videoIncoming[0]) return std::nullopt;
            return Target{kUnifiedSsrc, false};
        }
        const auto channel = videoChannels.find(endpoint);
        if (channel == videoChannels.end()) return std::nullopt;
        if (!videoIncoming[channel->second.isScreencast ? 1 : 0]) return std::nullopt;
        return Target{channel->second.ssrc, channel->second.isScreencast};
    };
    std::set<std::string> used;
    const auto stateFor = [&](const std::string& endpoint) -> VideoStreamingSharedState& {
        const std::string key = isRTMP ? kUnifiedEndpoint : endpoint;
        used.insert(key);
        auto& state = sharedStates[key];
        if (!state) state = std::make_unique<VideoStreamingSharedState>();
        return *state;
    };
    for (auto& video : segment.video) {
        video->started = true;
        // A playing video can no longer be replaced by a better one.
        if (!isRTMP) cancel_pending_video_quality_update(*video);
        if (!video->part) continue;
        const auto active = isRTMP ? std::optional<std::string>(kUnifiedEndpoint)
                                   : video->part->get_active_endpoint_id();
        if (!active) continue;
        auto target = targetOf(*active);
        if (!target) continue;
        stateFor(*active);
        const auto frame =
            video->part->get_frame_at_relative_timestamp(stateFor, positionMs / 1000.0);
        if (!frame || frame->pts == video->lastPts) continue;
        video->lastPts = frame->pts;
        // The picture may come from the next slice, of another endpoint: it goes to that one.
        if (!isRTMP && frame->endpointId != *active) {
            target = targetOf(frame->endpointId);
            if (!target) continue;
        }
        const auto timestamp = frame_broadcast_time(segment.timestamp, frame->pts);
        if (!timestamp) continue;
        auto out = std::make_unique<webrtc::VideoFrame>(frame->frame);
        // Broadcast milliseconds, carried in the microsecond field.
        out->set_timestamp_us(*timestamp);
        videoFrameCallback(target->ssrc, target->isScreencast, std::move(out));
    }
    if (isRTMP) return;
    std::erase_if(sharedStates, [&](const auto& entry) {
        return !used.contains(entry.first) && !videoChannels.contains(entry.first);
    });
}

}  // namespace wrtc::interfaces::mtproto
