/*
 * Turns the RTP packets of one video SSRC, and of its RTX stream, into decoded frames at a sink,
 * and sends the RTCP that keeps the stream going. OnRtpPacket feeds statistics, NACK and the
 * assembler; finished frames pass through an optional transformer to Schedule, which gives them a
 * render time and queues them for DecodeDue. Decoding runs on the decode queue, or inside
 * OnTimeout when there is none, so the owner must then call OnTimeout by NextDeadline. mutex_
 * guards the receiving state and decode_mutex_ the decoders, and RTCP is collected under mutex_
 * but sent after it is released.
 */
#include "kit/call/video_receive_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kit/base/checks.h"
#include "kit/base/logging.h"
#include "kit/base/time_utils.h"
#include "kit/media_base/media_constants.h"
#include "kit/rtp/rtcp_compound.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/rtp/video_rtp_depacketizer.h"
#include "kit/video/video_error_codes.h"

namespace webrtc {
namespace {

constexpr int kVideoRtpClockRateHz = 90'000;
// The render clock follows the smallest delay of this stretch of frames.
constexpr TimeDelta kTimingWindow = TimeDelta::Seconds(2);
// Lower bound on the time between two key frame requests, however short the round trip.
constexpr TimeDelta kMinPliInterval = TimeDelta::Millis(300);
// The round trip comes from the send side's feedback, which a stalled peer or a loaded machine
// can stretch to seconds; a request lost then must not freeze the picture for two of them.
constexpr TimeDelta kMaxPliInterval = TimeDelta::Seconds(1);
// Sequence numbers per NACK packet, well within one packet's size.
constexpr size_t kNackIdsPerPacket = 64;
// Orientation changes remembered for frames not yet assembled.
constexpr size_t kMaxRotations = 64;

// Multiplies before dividing to keep the fraction of a millisecond: 3000 ticks give 33333 us,
// where dividing first would give 33000. The input is an unwrapped timestamp, so 64 bits leave
// ample room.
int64_t RtpToMicros(int64_t rtp) {
    return rtp * 1000 / (kVideoRtpClockRateHz / 1000);
}

}  // namespace

// A frame on its way through the transformer.
class VideoReceiveStream::IncomingFrame : public TransformableVideoFrameInterface {
public:
    IncomingFrame(Frame frame, uint32_t ssrc) : frame_(std::move(frame)), ssrc_(ssrc) {}

    std::span<const uint8_t> GetData() const override {
        const EncodedImage& image = frame_.assembled.image;
        return {image.data(), image.size()};
    }
    void SetData(std::span<const uint8_t> data) override {
        // Decoders may read a little past the end (FFmpeg's H.264 reader does): keep the
        // depacketizer's zero padding.
        scoped_refptr<EncodedImageBuffer> buffer =
            VideoRtpDepacketizer::CreateFrameBuffer(data.size());
        // An empty span may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!data.empty()) std::memcpy(buffer->data(), data.data(), data.size());
        EncodedImage& image = frame_.assembled.image;
        image.SetEncodedData(buffer);
        // The size is set from the data alone, so the padding is not taken for part of the
        // bitstream.
        image.set_size(data.size());
    }
    uint8_t GetPayloadType() const override { return frame_.assembled.payload_type; }
    uint32_t GetSsrc() const override { return ssrc_; }
    uint32_t GetTimestamp() const override { return frame_.assembled.image.RtpTimestamp(); }
    Direction GetDirection() const override { return Direction::kReceiver; }
    bool IsKeyFrame() const override { return frame_.assembled.image.IsKey(); }

    // Moves the frame out, so it may be called once, when the object is about to be discarded.
    Frame Take() { return std::move(frame_); }

private:
    Frame frame_;
    uint32_t ssrc_;
};

// Both forms of the decoder's callback end in OnDecoded; the decode time and QP of the second are
// not used.
class VideoReceiveStream::DecodeCallback : public DecodedImageCallback {
public:
    explicit DecodeCallback(VideoReceiveStream* stream) : stream_(stream) {}
    int32_t Decoded(VideoFrame& frame) override {
        stream_->OnDecoded(frame);
        return WEBRTC_VIDEO_CODEC_OK;
    }
    void Decoded(VideoFrame& frame, std::optional<int32_t>, std::optional<uint8_t>) override {
        stream_->OnDecoded(frame);
    }

private:
    VideoReceiveStream* stream_;
};

// Replaces the decoders and RTX mapping in `config` with what the negotiated codecs allow. Without
// a factory, every video codec counts as decodable. With VP8 as 96 and RTX 97 pointing at 96, the
// result is a decoder for 96 and the entry 97 to 96; if VP8 is not supported, both are left out.
void VideoReceiveStream::SetCodecs(const std::vector<Codec>& codecs,
                                   const VideoDecoderFactory* factory, Config& config) {
    std::vector<SdpVideoFormat> supported;
    if (factory != nullptr) supported = factory->GetSupportedFormats();
    config.decoders.clear();
    config.rtx_associated_payload_types.clear();
    for (const Codec& codec : codecs) {
        if (codec.type != Codec::Type::kVideo || codec.IsRtx()) continue;
        const SdpVideoFormat format(codec.name, codec.params);
        const bool decodable = factory == nullptr || std::any_of(supported.begin(), supported.end(),
                                                                 [&](const SdpVideoFormat& f) {
                                                                     return f.IsSameCodec(format);
                                                                 });
        if (decodable) config.decoders.push_back({codec.id, format});
    }
    // A second pass, because an RTX codec may stand in the list before the codec it repairs, and
    // the decoders must all be known by then.
    for (const Codec& codec : codecs) {
        int apt = 0;
        if (codec.type != Codec::Type::kVideo || !codec.IsRtx() ||
            !codec.GetParam(kCodecParamAssociatedPayloadType, &apt)) {
            continue;
        }
        const bool known = std::any_of(config.decoders.begin(), config.decoders.end(),
                                       [&](const Decoder& d) { return d.payload_type == apt; });
        if (known) config.rtx_associated_payload_types[codec.id] = apt;
    }
}

VideoReceiveStream::VideoReceiveStream(Config config)
    : config_(std::move(config)),
      env_(config_.env.value_or(CreateEnvironment())),
      reports_({.local_ssrc = config_.local_ssrc,
                .cname = config_.cname,
                .report_interval = RtcpReportGenerator::kVideoReportInterval,
                .clock_rate_hz = kVideoRtpClockRateHz,
                .receive_statistics = &statistics_,
                .ntp_offset = std::nullopt,
                .random_seed = config_.rtcp_random_seed},
               CurrentTime()),
      decode_callback_(std::make_unique<DecodeCallback>(this)) {
    // The decoder factory is required and is kept as a pointer, so it must outlive the stream.
    RTC_CHECK(config_.decoder_factory != nullptr);
    if (config_.remote_ssrc == 0) {
        RTC_LOG(LS_ERROR) << "A video receive stream without its SSRC receives nothing";
    }
    statistics_.SetClockRate(config_.remote_ssrc, kVideoRtpClockRateHz);
    // RTX, NACK and transport feedback each exist only when configured; the rest of the code tests
    // the optional before using it.
    if (config_.rtx_ssrc) {
        std::map<uint8_t, uint8_t> apt;
        for (const auto& [rtx, media] : config_.rtx_associated_payload_types) {
            apt[static_cast<uint8_t>(rtx)] = static_cast<uint8_t>(media);
        }
        rtx_receiver_.emplace(config_.remote_ssrc, std::move(apt));
    }
    if (config_.nack) {
        NackGenerator::Config nack;
        nack.first_ask_delay = config_.nack_reorder_delay;
        nack.max_retries = config_.nack_max_retries;
        nack_.emplace(nack);
    }
    if (config_.transport_cc) {
        feedback_.emplace(TransportFeedbackGenerator::Config{.sender_ssrc = config_.local_ssrc});
    }
    // With no queue factory, decode_queue_ stays null and frames are decoded on the thread that
    // calls OnTimeout.
    if (config_.task_queue_factory != nullptr) {
        decode_queue_ = config_.task_queue_factory->CreateTaskQueue(
            "DecodingQueue", TaskQueueFactory::Priority::kHigh);
    }
}

// The order matters: the transformer is detached first so it stops feeding Schedule, then the
// queue goes, whose tasks hold a bare `this`, and only then are the decoders released. Entries in
// decoders_ may be null where a decoder could not be made.
VideoReceiveStream::~VideoReceiveStream() {
    SetFrameTransformer(nullptr);
    decode_queue_.reset();
    std::lock_guard<std::mutex> lock(decode_mutex_);
    for (auto& [payload_type, decoder] : decoders_) {
        if (decoder) decoder->Release();
    }
}

// All bookkeeping is done under mutex_, while RTCP to send and frames to pass on are gathered in
// local vectors and handled once the lock is released.
void VideoReceiveStream::OnRtpPacket(const RtpPacketReceived& packet) {
    const Timestamp now = packet.arrival_time().IsFinite() ? packet.arrival_time() : CurrentTime();
    std::vector<std::vector<uint8_t>> rtcp;
    std::vector<Frame> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An SSRC of 0 means not configured, so packets that really carry SSRC 0 are ignored too.
        const bool is_media = config_.remote_ssrc != 0 && packet.Ssrc() == config_.remote_ssrc;
        const bool is_rtx = config_.remote_ssrc != 0 && !is_media && config_.rtx_ssrc &&
                            packet.Ssrc() == *config_.rtx_ssrc;
        if (!is_media && !is_rtx) {
            ++stats_.packets_ignored;
            return;
        }
        uint16_t transport_sequence_number = 0;
        // Noted before the RTX and payload type checks: feedback is about what the network
        // delivered, so packets that are ignored further down still have to be reported as
        // received.
        if (feedback_ && packet.GetExtension<TransportSequenceNumber>(&transport_sequence_number)) {
            feedback_->OnReceivedPacket(transport_sequence_number, packet.Ssrc(), now);
        }
        std::optional<RtpPacketReceived> unwrapped;
        if (is_rtx) {
            ++stats_.rtx_packets;
            // Unwrapping restores the original media packet, with its own sequence number and
            // payload type. From here `media` is that packet or the one that arrived, and the code
            // below treats them alike.
            if (rtx_receiver_) unwrapped = rtx_receiver_->Unwrap(packet);
            if (!unwrapped) {
                ++stats_.packets_ignored;
                return;
            }
        }
        const RtpPacketReceived& media = unwrapped ? *unwrapped : packet;
        // Only payload types with a configured decoder go further; others are counted as ignored
        // and touch neither the NACK state nor the assembler.
        const auto decoder =
            std::find_if(config_.decoders.begin(), config_.decoders.end(),
                         [&](const Decoder& d) { return d.payload_type == media.PayloadType(); });
        if (decoder == config_.decoders.end()) {
            ++stats_.packets_ignored;
            return;
        }
        ++stats_.packets_received;
        if (is_rtx) {
            ++stats_.packets_recovered;
        } else if (packet.arrival_time().IsFinite()) {
            // The reports give the loss on the wire: what RTX mends still counts as lost.
            statistics_.OnRtpPacket(packet);
        } else {
            // The statistics take the arrival time from the packet, so a packet without one is
            // copied and stamped.
            RtpPacketReceived stamped = packet;
            stamped.set_arrival_time(now);
            statistics_.OnRtpPacket(stamped);
        }
        if (nack_) {
            NackGenerator::Result nack =
                nack_->OnReceivedPacket(media.SequenceNumber(), false, is_rtx, now);
            for (auto& bytes : BuildNacksLocked(nack.nack_list, now))
                rtcp.push_back(std::move(bytes));
            // WantKeyFrameLocked has effects of its own: it records the wish and starts the
            // interval. A PLI is built only when it returns true, so several reasons within one
            // packet lead to one PLI.
            if (nack.request_key_frame && WantKeyFrameLocked(now)) {
                rtcp.push_back(BuildPliLocked(now));
            }
        }
        VideoRotation rotation;
        if (media.GetExtension<VideoOrientation>(&rotation)) {
            // Keyed by the unwrapped timestamp, so the map stays in time order across the 32-bit
            // wrap and the entry dropped at the limit is the oldest.
            rotations_[rotation_unwrapper_.Unwrap(media.Timestamp())] = rotation;
            if (rotations_.size() > kMaxRotations) rotations_.erase(rotations_.begin());
        }

        const VideoCodecType codec = PayloadStringToCodecType(decoder->format.name);
        if (!assembler_ || codec != assembler_codec_) {
            // Another codec starts afresh, from its own key frame.
            assembler_ = std::make_unique<RtpVideoFrameAssembler>(codec);
            assembler_codec_ = codec;
        }
        RtpVideoFrameAssembler::Result assembled = assembler_->InsertPacket(media);
        bool want_key_frame = assembled.key_frame_needed;
        for (RtpVideoFrameAssembler::AssembledFrame& frame : assembled.frames) {
            ++stats_.frames_assembled;
            if (frame.image.IsKey()) {
                ++stats_.key_frames_assembled;
                key_frame_wanted_ = false;
                // Nothing before a key frame is needed any more, so NACK stops asking for it. The
                // cast makes the subtraction wrap: a key frame starting at 0 clears up to 65535.
                if (nack_) nack_->ClearUpTo(static_cast<uint16_t>(frame.first_seq_num - 1));
            }
            // The orientation of the last extension at or before the frame.
            VideoRotation frame_rotation = kVideoRotation_0;
            // upper_bound finds the first change after the frame, so the entry before it applies.
            // With changes at 1000 and 4000, a frame at 3000 takes the one from 1000; a frame
            // before all of them has no rotation.
            const auto after =
                rotations_.upper_bound(rotation_unwrapper_.PeekUnwrap(frame.image.RtpTimestamp()));
            if (after != rotations_.begin()) frame_rotation = std::prev(after)->second;
            // Ids are given in assembly order, without gaps, so Schedule can tell when a frame did
            // not come back from the transformer.
            ready.push_back({std::move(frame), next_frame_id_++, frame_rotation, now});
        }
        if (assembler_->WaitingForKeyFrame()) {
            if (!key_frame_wait_since_) key_frame_wait_since_ = now;
            // The first packets of a key frame may be on their way still; after that long,
            // nothing that is coming will start the stream.
            if (now - *key_frame_wait_since_ >= PliIntervalLocked()) {
                // Clearing the start time restarts the wait on a later packet if the assembler is
                // still without a key frame.
                key_frame_wait_since_.reset();
                want_key_frame = true;
            }
        } else {
            key_frame_wait_since_.reset();
        }
        stats_.waiting_for_key_frame = assembler_->WaitingForKeyFrame();
        if (HoleUnfilledLocked(now)) want_key_frame = true;
        if (want_key_frame && WantKeyFrameLocked(now)) rtcp.push_back(BuildPliLocked(now));
    }
    // Outside mutex_, so a transport that calls back into the stream at once does not deadlock.
    SendRtcp(rtcp);

    scoped_refptr<FrameTransformerInterface> transformer;
    {
        std::lock_guard<std::mutex> lock(transformer_mutex_);
        // The counted copy keeps the transformer alive through the loop even if
        // SetFrameTransformer swaps it meanwhile.
        transformer = transformer_;
    }
    for (Frame& frame : ready) {
        if (transformer) {
            // Without the stream's locks: the transformer may hand the frame back at once.
            transformer->Transform(
                std::make_unique<IncomingFrame>(std::move(frame), config_.remote_ssrc));
        } else {
            Schedule(std::move(frame));
        }
    }
}

// Reached directly from OnRtpPacket or from whatever thread a transformer answers on. It decides
// whether the frame can still be decoded, and either drops it or queues it with its render time.
void VideoReceiveStream::Schedule(Frame frame) {
    std::vector<std::vector<uint8_t>> rtcp;
    Timestamp render_time = Timestamp::MinusInfinity();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Timestamp now = CurrentTime();
        EncodedImage& image = frame.assembled.image;
        const bool key = image.IsKey();
        // A frame the transformer kept back leaves a hole only a key frame closes.
        if (last_scheduled_id_ && frame.id != *last_scheduled_id_ + 1) gap_ = Gap::kLost;
        last_scheduled_id_ = frame.id;
        // A key frame refers to nothing before it, so it ends either kind of gap; the size check
        // below may open a new one.
        if (key) gap_ = Gap::kNone;
        // A frame whose header gave no size has zeros here and passes; OnDecoded checks the real
        // dimensions.
        if (gap_ == Gap::kNone && (static_cast<int>(image._encodedWidth) > config_.max_width ||
                                   static_cast<int>(image._encodedHeight) > config_.max_height)) {
            if (!oversize_warned_) {
                RTC_LOG(LS_WARNING) << "Not decoding " << image._encodedWidth << "x"
                                    << image._encodedHeight << " pictures (the limit is "
                                    << config_.max_width << "x" << config_.max_height << ")";
                oversize_warned_ = true;
            }
            // The pictures after it refer to it. Another key frame would be as large: the next
            // one of a size that fits comes when the sender changes size.
            gap_ = Gap::kTooLarge;
        }
        if (gap_ == Gap::kNone && pending_.size() >= config_.max_pending_frames) {
            // The decoder cannot keep up: start again from the next key frame.
            stats_.frames_dropped += pending_.size();
            // What was waiting is thrown away. A key frame arriving now is still queued and
            // becomes the new start, while a delta frame refers to frames just discarded and is
            // dropped with them.
            pending_.clear();
            if (!key) gap_ = Gap::kLost;
        }
        const bool drop = gap_ != Gap::kNone;
        // A key frame is requested for lost frames only. In the too large state frames are dropped
        // without a request.
        const bool ask = gap_ == Gap::kLost;
        if (drop) {
            ++stats_.frames_dropped;
            if (ask && WantKeyFrameLocked(now)) rtcp.push_back(BuildPliLocked(now));
        } else {
            oversize_warned_ = false;
            render_time = RenderTimeLocked(image.RtpTimestamp(), frame.completed);
            std::optional<int64_t> ntp_time_ms;
            // The signed difference allows for frames from before the sender report and for a
            // timestamp wrap between the two. A frame 9000 ticks after the report is 100 ms later,
            // one 4500 ticks before it is 50 ms earlier.
            if (sender_clock_) {
                const auto ticks =
                    static_cast<int32_t>(image.RtpTimestamp() - sender_clock_->rtp_timestamp);
                ntp_time_ms = sender_clock_->ntp_ms + ticks / (kVideoRtpClockRateHz / 1000);
            }
            image.rotation_ = frame.rotation;
            pending_.push_back({std::move(image), frame.assembled.payload_type, frame.rotation,
                                render_time, ntp_time_ms});
        }
    }
    SendRtcp(rtcp);
    // The render time is still infinite when the frame was dropped, so no task is posted. The task
    // decodes whatever is due, not this frame in particular, so finding nothing left to do is
    // normal.
    if (render_time.IsFinite() && decode_queue_) {
        decode_queue_->PostDelayedTask([this] { DecodeDue(CurrentTime()); },
                                       std::max(TimeDelta::Zero(), render_time - CurrentTime()));
    }
}

// Maps media time to local time through the smallest delay seen in the window, which smooths out
// jitter. Say frames of media time 0 and 33 ms complete at 100 and 143 ms, with a render delay of
// 20 ms. Their offsets are 100 and 110, the smallest is 100, and they render at 120 and 153 ms, 33
// ms apart as captured.
Timestamp VideoReceiveStream::RenderTimeLocked(uint32_t rtp_timestamp, Timestamp completed) {
    const int64_t rtp_us = RtpToMicros(timing_.unwrapper.Unwrap(rtp_timestamp));
    const TimeDelta offset = TimeDelta::Micros(completed.us() - rtp_us);
    // The smallest of the window is at the front: an offset no smaller than a later one can
    // never be the smallest again.
    while (!timing_.offsets.empty() && timing_.offsets.back().second >= offset) {
        timing_.offsets.pop_back();
    }
    // After this the queue is never empty, and the new entry cannot be older than the window, so
    // the trimming below stops at it at the latest.
    timing_.offsets.emplace_back(completed, offset);
    while (timing_.offsets.front().first < completed - kTimingWindow) timing_.offsets.pop_front();
    Timestamp render =
        Timestamp::Micros(rtp_us) + timing_.offsets.front().second + config_.render_delay;
    // Never before the frame ahead, never before the frame is here.
    render = std::max({render, timing_.last_render, completed});
    // Render times never decrease, which keeps pending_ sorted and lets DecodeDue look only at its
    // front.
    timing_.last_render = render;
    return render;
}

// Decodes every frame due at `now`, in order. decode_mutex_ is held throughout, so one thread at a
// time uses the decoders; mutex_ is taken only to pop a frame, so packets can arrive while a
// decoder works. When both are needed, decode_mutex_ comes first.
void VideoReceiveStream::DecodeDue(Timestamp now) {
    std::lock_guard<std::mutex> decoding(decode_mutex_);
    while (true) {
        PendingDecode frame;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_.empty() || pending_.front().render_time > now) return;
            frame = std::move(pending_.front());
            pending_.pop_front();
        }
        Decode(frame);
    }
}

// Decoders are made at the first frame of their payload type and kept, so switching back to an
// earlier type finds its decoder again. Null means none could be made. Called with decode_mutex_
// held.
VideoDecoder* VideoReceiveStream::DecoderFor(int payload_type, const EncodedImage& image) {
    auto it = decoders_.find(payload_type);
    if (it != decoders_.end()) return it->second.get();
    const auto decoder =
        std::find_if(config_.decoders.begin(), config_.decoders.end(),
                     [&](const Decoder& d) { return d.payload_type == payload_type; });
    std::unique_ptr<VideoDecoder> made;
    if (decoder != config_.decoders.end()) {
        made = config_.decoder_factory->Create(env_, decoder->format);
        VideoDecoder::Settings settings;
        settings.set_codec_type(PayloadStringToCodecType(decoder->format.name));
        settings.set_number_of_cores(config_.number_of_cores);
        // The first frame's size is used when its header gives one; otherwise the decoder is told
        // to expect up to the configured limit.
        settings.set_max_render_resolution(
            image._encodedWidth > 0 && image._encodedHeight > 0
                ? RenderResolution(static_cast<int>(image._encodedWidth),
                                   static_cast<int>(image._encodedHeight))
                : RenderResolution(config_.max_width, config_.max_height));
        if (made && !made->Configure(settings)) made.reset();
        if (made) {
            made->RegisterDecodeCompleteCallback(decode_callback_.get());
        } else {
            RTC_LOG(LS_ERROR) << "No decoder for " << decoder->format.name << " (payload type "
                              << payload_type << ")";
        }
    }
    // A decoder that cannot be made is not tried again for every frame.
    return decoders_.emplace(payload_type, std::move(made)).first->second.get();
}

void VideoReceiveStream::Decode(PendingDecode& frame) {
    const bool key = frame.image.IsKey();
    VideoDecoder* decoder = nullptr;
    // After a decode error, delta frames are dropped without reaching the decoder until a key
    // frame comes.
    if (!decoder_needs_key_frame_ || key) decoder = DecoderFor(frame.payload_type, frame.image);
    if (decoder == nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.frames_dropped;
        return;
    }
    // Lets OnDecoded, called back during Decode, find the timing and rotation of this frame. It is
    // cleared right after, because `frame` lives only as long as the caller's loop step; a
    // callback that comes later finds null and is ignored.
    decoding_ = &frame;
    const int32_t result = decoder->Decode(frame.image, false, frame.render_time.ms());
    decoding_ = nullptr;
    // Positive codes are not errors: the decoder accepted the data, perhaps without giving a
    // picture.
    if (result >= WEBRTC_VIDEO_CODEC_OK) {
        if (key) decoder_needs_key_frame_ = false;
        return;
    }
    decoder_needs_key_frame_ = true;
    std::vector<std::vector<uint8_t>> rtcp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.decode_errors;
        const Timestamp now = CurrentTime();
        // mutex_ was free during the decoding and is taken only now, for the counters and the
        // request.
        if (WantKeyFrameLocked(now)) rtcp.push_back(BuildPliLocked(now));
    }
    SendRtcp(rtcp);
}

void VideoReceiveStream::OnDecoded(VideoFrame& frame) {
    const PendingDecode* source = decoding_;
    if (source == nullptr) return;
    if (frame.width() > config_.max_width || frame.height() > config_.max_height) {
        // The header did not say the size, the bitstream did: the pictures after it are no
        // use without it.
        decoder_needs_key_frame_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.frames_dropped;
        return;
    }
    // The decoder's own values are replaced with those worked out in Schedule. The NTP time is 0
    // until a sender report from the remote SSRC has come.
    frame.set_rtp_timestamp(source->image.RtpTimestamp());
    frame.set_rotation(source->rotation);
    frame.set_timestamp_us(source->render_time.us());
    frame.set_ntp_time_ms(source->ntp_time_ms.value_or(0));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.frames_decoded;
        stats_.width = frame.width();
        stats_.height = frame.height();
    }
    // Held during the sink's OnFrame, so SetSink cannot return while a frame is being delivered. A
    // sink must therefore not call SetSink from OnFrame.
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (sink_ != nullptr) sink_->OnFrame(frame);
}

// Every packet of the compound goes to the report generator, but only a sender report from the
// remote SSRC sets the clock that NTP times are derived from.
void VideoReceiveStream::DeliverRtcp(std::span<const uint8_t> packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Timestamp now = CurrentTime();
    rtcp::ParseCompoundPacket(packet, [&](const rtcp::Packet& parsed) {
        reports_.OnRtcpPacket(parsed, now);
        if (const auto* sr = std::get_if<rtcp::SenderReport>(&parsed);
            sr != nullptr && sr->sender_ssrc() == config_.remote_ssrc) {
            sender_clock_ = SenderClock{sr->rtp_timestamp(), sr->ntp().ToMs()};
        }
    });
}

// Twice the round trip, within the limits: 50 ms gives 300 ms, 400 ms gives 800 ms, and 2 s gives
// 1 s.
TimeDelta VideoReceiveStream::PliIntervalLocked() const {
    return std::clamp(2 * rtt_, kMinPliInterval, kMaxPliInterval);
}

// Watches the first packet the assembler misses and returns true once for each hole, when its
// deadline has passed. Having set given_up, HoleDeadlineLocked gives no further deadline for that
// hole. While the assembler waits for a key frame, holes do not matter and the watch is cleared.
bool VideoReceiveStream::HoleUnfilledLocked(Timestamp now) {
    const std::optional<uint16_t> missing =
        assembler_ && !assembler_->WaitingForKeyFrame() ? assembler_->FirstMissing() : std::nullopt;
    if (!missing) {
        hole_.reset();
        return false;
    }
    // A different missing packet is a new hole and gets its full waiting time from now.
    if (!hole_ || hole_->seq != *missing) hole_ = Hole{*missing, now};
    const std::optional<Timestamp> deadline = HoleDeadlineLocked();
    if (!deadline || now < *deadline) return false;
    hole_->given_up = true;
    return true;
}

std::optional<Timestamp> VideoReceiveStream::HoleDeadlineLocked() const {
    // While NACK asks for it, NACK gives up on it in time (and asks for the key frame).
    if (!hole_ || hole_->given_up || (nack_ && nack_->IsMissing(hole_->seq))) return std::nullopt;
    // A packet a little late still fills it.
    return hole_->since + config_.nack_reorder_delay;
}

// Records that a key frame is wanted and says whether a PLI may go out now. If the last one was
// too recent, the wish remains, NextDeadline includes the end of the interval, and OnTimeout sends
// the request then. Only an assembled key frame clears the wish, so requests repeat until one
// comes. On true the caller has to send the PLI, as the interval has already started.
bool VideoReceiveStream::WantKeyFrameLocked(Timestamp now) {
    key_frame_wanted_ = true;
    if (now - last_pli_ < PliIntervalLocked()) return false;
    last_pli_ = now;
    return true;
}

// The earliest time at which OnTimeout has work. Each condition here has its counterpart there; a
// timer added to one but not the other would fire late or wake the owner for nothing.
Timestamp VideoReceiveStream::NextDeadline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Timestamp next = reports_.NextDeadline();
    if (nack_) {
        if (const auto deadline = nack_->NextDeadline()) next = std::min(next, *deadline);
    }
    if (feedback_) next = std::min(next, feedback_->NextDeadline());
    if (key_frame_wanted_) next = std::min(next, last_pli_ + PliIntervalLocked());
    if (key_frame_wait_since_) next = std::min(next, *key_frame_wait_since_ + PliIntervalLocked());
    if (const std::optional<Timestamp> hole = HoleDeadlineLocked()) next = std::min(next, *hole);
    // With a decode queue the delayed tasks take care of this, so pending frames count only
    // without one.
    if (!decode_queue_ && !pending_.empty()) next = std::min(next, pending_.front().render_time);
    return next;
}

void VideoReceiveStream::OnTimeout(Timestamp now) {
    std::vector<std::vector<uint8_t>> rtcp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (now >= reports_.NextDeadline()) {
            std::vector<uint8_t> report = reports_.OnTimeout(now);
            if (!report.empty()) rtcp.push_back(std::move(report));
        }
        bool want_key_frame = false;
        if (nack_) {
            // NACK may have several sequence numbers due at once, and may instead give up on some
            // and ask for a key frame.
            if (const auto deadline = nack_->NextDeadline(); deadline && now >= *deadline) {
                NackGenerator::Result nack = nack_->OnTimeout(now);
                for (auto& bytes : BuildNacksLocked(nack.nack_list, now)) {
                    rtcp.push_back(std::move(bytes));
                }
                want_key_frame = nack.request_key_frame;
            }
        }
        if (feedback_ && now >= feedback_->NextDeadline()) {
            for (auto& bytes : feedback_->OnTimeout(now)) rtcp.push_back(std::move(bytes));
        }
        if (key_frame_wait_since_ && now - *key_frame_wait_since_ >= PliIntervalLocked()) {
            // From now on the request itself is repeated until a key frame comes.
            key_frame_wait_since_.reset();
            want_key_frame = true;
        }
        if (HoleUnfilledLocked(now)) want_key_frame = true;
        // An earlier wish is enough to get here on every call; the interval in WantKeyFrameLocked
        // decides whether a PLI is really sent.
        if (key_frame_wanted_ || want_key_frame) {
            if (WantKeyFrameLocked(now)) rtcp.push_back(BuildPliLocked(now));
        }
    }
    SendRtcp(rtcp);
    // Called with mutex_ released, because DecodeDue takes decode_mutex_ first and then mutex_
    // itself.
    if (!decode_queue_) DecodeDue(now);
}

// Waits for a delivery in progress, so after SetSink(nullptr) returns the old sink may be
// destroyed.
void VideoReceiveStream::SetSink(VideoSinkInterface<VideoFrame>* sink) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_ = sink;
}

// Installs a new transformer, or none when null. The new delegate is registered before
// transformer_ is set, so the first frame handed over already has a way back.
void VideoReceiveStream::SetFrameTransformer(scoped_refptr<FrameTransformerInterface> transformer) {
    scoped_refptr<FrameTransformerDelegate> delegate;
    if (transformer) {
        delegate = make_ref_counted<FrameTransformerDelegate>(
            [this](std::unique_ptr<TransformableFrameInterface> frame) {
                // Only frames this stream created carry the assembled data and id that Schedule
                // needs; others are logged and discarded.
                auto* ours = dynamic_cast<IncomingFrame*>(frame.get());
                if (ours == nullptr) {
                    RTC_LOG(LS_WARNING) << "A transformer gave back a frame it was not given";
                    return;
                }
                Schedule(ours->Take());
            });
        transformer->RegisterTransformedFrameSinkCallback(delegate, config_.remote_ssrc);
    }
    scoped_refptr<FrameTransformerInterface> old_transformer;
    scoped_refptr<FrameTransformerDelegate> old_delegate;
    {
        // Only the exchange is done under the lock. The calls into the old transformer and
        // delegate follow after it, so they may take locks of their own.
        std::lock_guard<std::mutex> lock(transformer_mutex_);
        old_transformer = std::exchange(transformer_, transformer);
        old_delegate = std::exchange(delegate_, delegate);
    }
    // The old transformer may be the new one: its registration is the new delegate's now.
    if (old_transformer && old_transformer != transformer) {
        old_transformer->UnregisterTransformedFrameSinkCallback(config_.remote_ssrc);
    }
    // The old delegate's callback holds a bare `this`, and the old transformer may still keep a
    // reference to the delegate, so it is disconnected explicitly.
    if (old_delegate) old_delegate->Reset();
}

// The round trip sets both the spacing of key frame requests and the timing of NACK retries.
void VideoReceiveStream::SetRtt(TimeDelta rtt) {
    std::lock_guard<std::mutex> lock(mutex_);
    rtt_ = rtt;
    if (nack_) nack_->UpdateRtt(rtt);
}

// Subject to the same interval as the stream's own requests; one made too early is sent later from
// OnTimeout.
void VideoReceiveStream::RequestKeyFrame() {
    std::vector<std::vector<uint8_t>> rtcp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Timestamp now = CurrentTime();
        if (WantKeyFrameLocked(now)) rtcp.push_back(BuildPliLocked(now));
    }
    SendRtcp(rtcp);
}

// Reduced-size RTCP allows the feedback to stand alone. Otherwise it follows a report, since a
// regular compound packet has to begin with one.
std::vector<uint8_t> VideoReceiveStream::BuildFeedbackLocked(const rtcp::RtcpPacket& packet,
                                                             Timestamp now) {
    if (config_.rtcp_reduced_size) return packet.Build();
    std::vector<uint8_t> compound = reports_.BuildReport(now);
    packet.AppendTo(&compound);
    return compound;
}

std::vector<uint8_t> VideoReceiveStream::BuildPliLocked(Timestamp now) {
    rtcp::Pli pli;
    pli.SetSenderSsrc(config_.local_ssrc);
    pli.SetMediaSsrc(config_.remote_ssrc);
    ++stats_.plis_sent;
    return BuildFeedbackLocked(pli, now);
}

// Splits the list over several packets: 150 ids become 64, 64 and 22. The nacks_sent counter adds
// up sequence numbers, not packets, and an empty list gives no packet.
std::vector<std::vector<uint8_t>> VideoReceiveStream::BuildNacksLocked(
    const std::vector<uint16_t>& ids, Timestamp now) {
    std::vector<std::vector<uint8_t>> packets;
    for (size_t first = 0; first < ids.size(); first += kNackIdsPerPacket) {
        const size_t last = std::min(ids.size(), first + kNackIdsPerPacket);
        rtcp::Nack nack;
        nack.SetSenderSsrc(config_.local_ssrc);
        nack.SetMediaSsrc(config_.remote_ssrc);
        if (!nack.SetPacketIds({ids.begin() + first, ids.begin() + last})) continue;
        stats_.nacks_sent += last - first;
        packets.push_back(BuildFeedbackLocked(nack, now));
    }
    return packets;
}

// Without a transport the packets are dropped, although the counters already include them. A
// failed send is not repeated here; the timers ask again where it matters.
void VideoReceiveStream::SendRtcp(const std::vector<std::vector<uint8_t>>& packets) {
    if (config_.rtcp_send_transport == nullptr) return;
    for (const std::vector<uint8_t>& packet : packets) {
        config_.rtcp_send_transport->SendRtcp(packet);
    }
}

// Loss, jitter and the assembler's state are read at the time of the call and filled into a copy.
// They keep the defaults until there is a statistician for the SSRC and an assembler.
VideoReceiveStream::Stats VideoReceiveStream::GetStats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Stats stats = stats_;
    if (const StreamStatistician* s = statistics_.GetStatistician(config_.remote_ssrc)) {
        stats.packets_lost = s->cumulative_lost();
        stats.jitter_rtp = s->jitter();
    }
    if (assembler_) {
        stats.packets_buffered = assembler_->packets_buffered();
        stats.first_missing = assembler_->FirstMissing();
    }
    return stats;
}

}  // namespace webrtc
