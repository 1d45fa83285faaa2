// A group broadcast received as downloaded parts instead of RTP. The stream plans one-second
// segments from the broadcast time, asks the host for every part it misses, decodes what the
// host delivers and plays it in real time to its audio and video frame callbacks.
//
//   auto stream = std::make_shared<MTProtoStream>(signalingThread, /*isRTMP=*/false);
//   stream->on_request_broadcast_part([&](SegmentPartRequest request) { return fetch(request); });
//   stream->on_audio_frame([&](std::unique_ptr<AudioFrame> frame) { play(*frame); });
//   stream->enable_audio_incoming(true);
//   stream->connect();
//   ...  // later, from anywhere, once the host has downloaded the part:
//   stream->send_broadcast_part(request.segmentId, request.partId, Status::Success, false, bytes);
//   stream->close();
//
// The request callbacks run with the stream's lock held and the frame callbacks with its shared
// lock held: they must not call add_incoming_video or remove_incoming_video, nor close, directly.
// The host's answers (send_broadcast_timestamp, send_broadcast_part) only post, so they may be
// made from anywhere, even from inside a request callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>
#include <wrtc/interfaces/mtproto/audio_streaming_part_persistent_decoder.hpp>
#include <wrtc/interfaces/mtproto/thread_buffer.hpp>
#include <wrtc/interfaces/mtproto/video_streaming_decoder_state.hpp>
#include <wrtc/models/audio_frame.hpp>
#include <wrtc/models/media_segment.hpp>
#include <wrtc/models/segment_part_request.hpp>
#include <wrtc/utils/safe_thread.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "kit/video/video_frame.h"

namespace wrtc::interfaces::mtproto {

// The quality of a video part as the service names it.
enum class MediaSegmentQuality : int32_t { None = 0, Thumbnail = 1, Medium = 2, Full = 3 };

class MTProtoStream : public std::enable_shared_from_this<MTProtoStream> {
public:
    // A registered remote video endpoint.
    struct VideoChannel {
        uint32_t ssrc = 0;
        bool isScreencast = false;
        int32_t quality = 0;  // a MediaSegmentQuality
    };

    // The samples of one source for one audio step, its channels interleaved.
    struct AudioBuffer {
        uint32_t ssrc = 0;
        std::vector<int16_t> samples;
        uint32_t sampleRate = 0;
        int32_t channelCount = 0;
    };

    // What the stream holds right now, for diagnostics.
    struct Snapshot {
        int64_t nextSegmentTimestamp = 0;
        bool waitingForTime = false;
        bool retryPending = false;
        bool rebuffering = false;
        size_t pendingSegments = 0;
        size_t readySegments = 0;
        std::vector<int64_t> segmentIds;  // in id order
        std::map<std::string, int32_t> endpointIndex;
        size_t sharedStates = 0;
    };

    static constexpr int32_t kBufferTargetMs = 2000;
    static constexpr int32_t kSegmentDurationMs = 1000;
    static constexpr int32_t kRebufferTargetMs = kSegmentDurationMs + kBufferTargetMs;
    static constexpr int32_t kPartSizeLimit = 131072;
    static constexpr int64_t kTimeRetryDelayMs = 1000;
    static constexpr int64_t kNotReadyRetryDelayMs = 100;
    static constexpr int64_t kMinRecheckDelayMs = 10;

    // Every task of the stream runs on `thread`. `pacing` says how playback is paced; manual
    // pacing starts no thread, and playback advances only through render_step.
    MTProtoStream(const utils::SafeThread& thread, bool isRTMP, RenderPacing pacing = {});
    ~MTProtoStream();

    MTProtoStream(const MTProtoStream&) = delete;
    MTProtoStream& operator=(const MTProtoStream&) = delete;

    // Throws RTCException "MTProto Connection already made" when connected already.
    void connect();
    // Stops playback and empties every callback slot; segments, channels and the time stay, and
    // connect may be called again.
    void close();

    // The host's answer to a time request, in broadcast milliseconds.
    void send_broadcast_timestamp(int64_t timestamp);
    // Whether a delivery with this status is acted on: NotReady, ResyncNeeded and Success.
    static bool accepts_part_status(models::MediaSegment::Part::Status status);
    // The host's delivery of one requested part. Throws RTCException "Invalid part status" for a
    // status that accepts_part_status refuses.
    void send_broadcast_part(int64_t segmentId, int32_t partId,
                             models::MediaSegment::Part::Status status, bool qualityUpdate,
                             std::optional<std::vector<uint8_t>> data);

    // Both are ignored for a single-stream (RTMP) broadcast; remove says whether the endpoint was
    // registered.
    void add_incoming_video(const std::string& endpoint, uint32_t ssrc, bool isScreencast);
    bool remove_incoming_video(const std::string& endpoint);
    void enable_audio_incoming(bool enabled);
    void enable_video_incoming(bool enabled, bool isScreencast);

    // A request function returns whether it took the request, i.e. whether an answer may come.
    // A request not taken is asked again on the next pass, as when no function is set: a part
    // is not waited for and a time request is not outstanding while nobody would answer them.
    void on_request_broadcast_time(std::function<bool()> callback);
    void on_request_broadcast_part(std::function<bool(models::SegmentPartRequest)> callback);
    // The frame is lent: its samples are valid only during the call.
    void on_audio_frame(std::function<void(std::unique_ptr<models::AudioFrame>)> callback);
    void on_video_frame(
        std::function<void(uint32_t, bool, std::unique_ptr<webrtc::VideoFrame>)> callback);
    // The number of sources of every audio step, reported before the step's frames, so that the
    // receiver can take each step as one batch.
    void on_update_audio_source_count(std::function<void(int)> callback);

    // With manual pacing: one playback pass of `type` (AUDIO or VIDEO) on the caller's thread.
    // Does nothing while not connected.
    void render_step(webrtc::MediaType type);

    Snapshot snapshot() const;

    // The broadcast time in milliseconds of a picture `pts` seconds into a segment, truncated
    // toward zero; none when the offset is not a usable number (broken part data).
    static std::optional<int64_t> frame_broadcast_time(int64_t segmentTimestamp, double pts);

private:
    using SegmentPtr = ThreadBuffer::Segment;

    // Broadcast time and planning.
    void request_time();
    void handle_timestamp(int64_t timestamp);
    void schedule_time_retry();
    void request_segments_if_needed();
    // Part requests and completion.
    void check_pending_segments();
    void schedule_recheck(int64_t delayMs);
    void complete_segment(models::MediaSegment& segment);
    void handle_part(int64_t segmentId, int32_t partId, models::MediaSegment::Part::Status status,
                     bool qualityUpdate, std::optional<std::vector<uint8_t>> data);
    void resync();
    std::map<int64_t, models::MediaSegment*> filter_segments(
        models::MediaSegment::Status status) const;
    int64_t get_available_buffer_duration() const;
    void discard_all_pending_segments();
    // Video quality updates.
    void check_pending_video_quality_update();
    void request_pending_video_quality_update(int64_t segmentId, int32_t index,
                                              models::MediaSegment::Video& video,
                                              int64_t segmentTimestamp);
    static void cancel_pending_video_quality_update(models::MediaSegment::Video& video);
    // Playback.
    void render();
    // Stops and frees a buffer; on one of its own loops it is left to the stream's thread.
    void retire(std::unique_ptr<ThreadBuffer> buffer) const;
    SegmentPtr next_ready_segment();
    void handle_render_request(ThreadBuffer::RequestType type, const SegmentPtr& finished);
    void deliver_audio(models::MediaSegment& segment);
    void deliver_video(models::MediaSegment& segment, int64_t positionMs);
    // The local clock read as broadcast time: the UTC time of connect, advanced by the monotonic
    // clock since.
    int64_t local_broadcast_time() const;

    const bool isRTMP;
    const RenderPacing pacing;
    std::atomic<bool> audioIncoming{false};
    std::atomic<bool> videoIncoming[2] = {false, false};  // camera, screen share
    bool waitingForTime = false;
    int32_t bufferTarget = kBufferTargetMs;
    int32_t segmentDuration = kSegmentDurationMs;
    int32_t retryCounter = 0;
    int32_t pendingRetry = 0;
    int64_t nextSegmentTimestamp = -1;
    int64_t connectUtcMs = 0;
    int64_t connectSteadyMs = 0;
    // The monotonic time at which the delayed re-check of waiting parts is due; none scheduled
    // when absent.
    std::optional<int64_t> recheckDue;
    const utils::SafeThread& thread;
    std::atomic<bool> connected{false};
    AudioStreamingPartPersistentDecoder decoder;
    std::optional<int32_t> rebufferTarget;
    std::map<int64_t, SegmentPtr> segments;
    std::map<std::string, VideoChannel> videoChannels;
    std::map<std::string, int32_t> endpointIndex;
    std::map<std::string, std::unique_ptr<VideoStreamingSharedState>> sharedStates;
    utils::synchronized_callback<bool()> requestBroadcastTimeCallback;
    utils::synchronized_callback<void(int)> updateAudioSourceCountCallback;
    utils::synchronized_callback<void(std::unique_ptr<models::AudioFrame>)> audioFrameCallback;
    utils::synchronized_callback<void(uint32_t, bool, std::unique_ptr<webrtc::VideoFrame>)>
        videoFrameCallback;
    utils::synchronized_callback<bool(models::SegmentPartRequest)> requestBroadcastPartCallback;
    mutable std::shared_mutex mutex;
    // Guards threadBuffer alone: connect and close may race, and destroying the buffer joins
    // threads that take `mutex`.
    std::mutex renderMutex;
    std::unique_ptr<ThreadBuffer> threadBuffer;
};

}  // namespace wrtc::interfaces::mtproto
