/*
 * Turns captured frames into RTP packets, one SSRC per simulcast layer, and answers the RTCP that
 * comes back. OnFrame keeps only the newest waiting frame; Encode runs it through the encoders,
 * whose callback leads to OnEncodedImage, through a transformer if one is set, and on to Packetize
 * and SendLocked. DeliverRtcp resends stored packets and sets key frame requests that a later
 * Encode reads. encode_mutex_ covers encoder setup and encoding, send_mutex_ the sequence numbers,
 * history and reports, mutex_ the flags, requests and shared counters. No other lock is taken
 * while mutex_ is held.
 */
#include "kit/call/video_send_stream.h"

#include <algorithm>
#include <utility>

#include "kit/base/checks.h"
#include "kit/base/logging.h"
#include "kit/base/random.h"
#include "kit/base/time_utils.h"
#include "kit/call/video_send_layers.h"
#include "kit/media_base/media_constants.h"
#include "kit/rtp/rtcp_compound.h"
#include "kit/rtp/rtp_format.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/video/simulcast_rate_allocator.h"
#include "kit/video/video_error_codes.h"
#include "kit/video/wrapped_buffers.h"

namespace webrtc {
namespace {

// RTP video runs on a 90 kHz clock, so a millisecond is 90 ticks.
constexpr int kRtpTicksPerMs = 90;
// What RTX adds to a packet: the original sequence number.
constexpr size_t kRtxOverhead = 2;

// Packets are kept long enough for a NACK to come back over a slow path, and within a byte
// budget that holds that long at the highest layer rates.
constexpr TimeDelta kHistoryMaxAge = TimeDelta::Seconds(2);
// A layer at 8000 kbit/s, the highest maximum in the camera table, sends about 2,000,000 payload
// bytes in the two seconds above, which fits with room to spare.
constexpr size_t kHistoryMaxBytes = 4 * 1024 * 1024;

// An encoded picture on its way through a layer's transformer.
class OutgoingVideoFrame : public TransformableVideoFrameInterface {
public:
    // Copies the encoded bytes, because the span points into the encoder's image while a
    // transformer may hold the frame after the encoder's callback has returned. The layer, header
    // and capture time travel along so that Packetize can go on from the frame alone.
    OutgoingVideoFrame(std::span<const uint8_t> data, uint8_t payload_type, uint32_t ssrc,
                       uint32_t rtp_timestamp, int layer, RTPVideoHeader header,
                       Timestamp capture_time)
        : data_(data.begin(), data.end()),
          payload_type_(payload_type),
          ssrc_(ssrc),
          rtp_timestamp_(rtp_timestamp),
          layer_(layer),
          header_(std::move(header)),
          capture_time_(capture_time) {}

    std::span<const uint8_t> GetData() const override { return data_; }
    void SetData(std::span<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
    uint8_t GetPayloadType() const override { return payload_type_; }
    uint32_t GetSsrc() const override { return ssrc_; }
    uint32_t GetTimestamp() const override { return rtp_timestamp_; }
    Direction GetDirection() const override { return Direction::kSender; }
    bool IsKeyFrame() const override {
        return header_.frame_type == VideoFrameType::kVideoFrameKey;
    }

    int layer() const { return layer_; }
    const RTPVideoHeader& header() const { return header_; }
    Timestamp capture_time() const { return capture_time_; }

private:
    // The only field that changes after construction: SetData puts the transformer's output here,
    // and GetData hands it to Packetize.
    std::vector<uint8_t> data_;
    uint8_t payload_type_;
    uint32_t ssrc_;
    uint32_t rtp_timestamp_;
    int layer_;
    RTPVideoHeader header_;
    Timestamp capture_time_;
};

// The input cut to the encoder's size (at most a few rows and columns go, at the right and
// bottom) without copying.
scoped_refptr<I420BufferInterface> CropTo(const scoped_refptr<I420BufferInterface>& input,
                                          int width, int height) {
    if (input->width() == width && input->height() == height) return input;
    // The wrapper points into the input's planes and keeps its strides, so a smaller width just
    // leaves the right-hand columns unread. The empty lambda captures the input to keep those
    // planes alive as long as the wrapper may use them.
    return WrapI420Buffer(width, height, input->DataY(), input->StrideY(), input->DataU(),
                          input->StrideU(), input->DataV(), input->StrideV(), [input] {});
}

}  // namespace

// Ties an encoder's output to the stream's layer numbers. An encoder that makes all layers has
// first_layer 0 and tells them apart by simulcast index; an encoder of one layer knows nothing of
// the others, so its first_layer supplies the number.
class VideoSendStream::EncoderCallback : public EncodedImageCallback {
public:
    EncoderCallback(VideoSendStream* stream, int first_layer)
        : stream_(stream), first_layer_(first_layer) {}

    Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override {
        const int layer = first_layer_ + image.SimulcastIndex().value_or(0);
        // Without codec information a default one is passed on; OnEncodedImage then takes the
        // codec from the configured format if the header comes out generic.
        stream_->OnEncodedImage(layer, image, info != nullptr ? *info : CodecSpecificInfo());
        return Result(Result::OK);
    }

private:
    // Not owned. The stream owns this callback through its encoder slot, so it outlives it.
    VideoSendStream* stream_;
    int first_layer_;
};

// Uses the first SIM group that has any SSRCs and ignores later ones, keeping the group's order so
// that its first SSRC becomes layer 0. Each layer is paired with what FidPartner finds for its
// SSRC, which the constructor uses for retransmissions. Without such a group the result is one
// layer on content_ssrc, so the list is not empty.
std::vector<VideoSendStream::Layer> VideoSendStream::LayersFromSsrcGroups(
    uint32_t content_ssrc, const std::vector<SsrcGroup>& groups) {
    std::vector<Layer> layers;
    for (const SsrcGroup& group : groups) {
        if (!group.has_semantics(kSimSsrcGroupSemantics) || group.ssrcs.empty()) continue;
        for (uint32_t ssrc : group.ssrcs) {
            // Layers beyond what an encoder makes stay unused.
            if (layers.size() == static_cast<size_t>(kMaxSimulcastStreams)) break;
            layers.push_back({ssrc, FidPartner(ssrc, groups)});
        }
        return layers;
    }
    layers.push_back({content_ssrc, FidPartner(content_ssrc, groups)});
    return layers;
}

// The order of the list is the preference: the first video codec the factory can make wins. When
// none fits, the result is false and config is left as it was.
bool VideoSendStream::SetCodec(const std::vector<Codec>& codecs, const VideoEncoderFactory& factory,
                               Config& config) {
    const std::vector<SdpVideoFormat> supported = factory.GetSupportedFormats();
    for (const Codec& codec : codecs) {
        if (codec.type != Codec::Type::kVideo || codec.IsRtx()) continue;
        const SdpVideoFormat format(codec.name, codec.params);
        const bool can_make =
            std::any_of(supported.begin(), supported.end(),
                        [&](const SdpVideoFormat& f) { return f.IsSameCodec(format); });
        if (!can_make) continue;
        config.format = format;
        config.payload_type = codec.id;
        // Cleared first, so a payload type from an earlier call cannot stay paired with the newly
        // chosen codec.
        config.rtx_payload_type.reset();
        // An RTX codec belongs to the one its associated payload type names: with the chosen codec
        // at 96, an entry with apt=96 is taken and one with apt=98 is passed over.
        for (const Codec& rtx : codecs) {
            int apt = 0;
            if (rtx.type == Codec::Type::kVideo && rtx.IsRtx() &&
                rtx.GetParam(kCodecParamAssociatedPayloadType, &apt) && apt == codec.id) {
                config.rtx_payload_type = rtx.id;
                break;
            }
        }
        return true;
    }
    return false;
}

// Sets up the sending state of each configured layer. Encoders are not made here, because their
// settings depend on the picture size; Encode makes them through Configure at the first frame.
VideoSendStream::VideoSendStream(Config config)
    : config_(std::move(config)),
      env_(config_.env.value_or(CreateEnvironment())),
      extensions_(config_.extensions),
      rtp_timestamp_offset_(config_.rtp_timestamp_offset.value_or(CreateRandomId())),
      target_bitrate_bps_(static_cast<uint32_t>(std::max(0, config_.start_bitrate_bps))) {
    RTC_CHECK(!config_.layers.empty()) << "a video send stream needs an SSRC";
    RTC_CHECK(config_.layers.size() <= static_cast<size_t>(kMaxSimulcastStreams));
    RTC_CHECK(config_.encoder_factory != nullptr && config_.transport != nullptr);
    const size_t count = config_.layers.size();
    // Set for all layers, so the first picture of each is asked for as a key frame.
    key_frame_requests_.assign(count, true);
    encoding_.header_builders.reserve(count);
    encoding_.next_layer_frame.resize(count);
    stats_.layers.resize(count);
    layers_.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const Layer& layer = config_.layers[i];
        encoding_.header_builders.emplace_back(static_cast<uint16_t>(CreateRandomId()));
        LayerSender& sender = layers_[i];
        sender.ssrc = layer.ssrc;
        sender.stats.ssrc = layer.ssrc;
        sender.history.emplace(kHistoryMaxBytes, kHistoryMaxAge);
        // A configured first number applies to each layer alike, which works since every SSRC
        // counts its packets separately.
        sender.next_sequence_number =
            config_.initial_sequence_number.value_or(static_cast<uint16_t>(CreateRandomId()));
        // RTX needs both an SSRC of its own and a payload type. With either absent, DeliverRtcp
        // repeats the original packet on the media SSRC.
        if (layer.rtx_ssrc && config_.rtx_payload_type) {
            sender.rtx.emplace(
                *layer.rtx_ssrc,
                std::map<uint8_t, uint8_t>{{static_cast<uint8_t>(config_.payload_type),
                                            static_cast<uint8_t>(*config_.rtx_payload_type)}},
                static_cast<uint16_t>(CreateRandomId()));
        }
        // Each layer is an RTP sender in its own right with its own reports; the shared cname is
        // what ties them together for a receiver.
        sender.reports.emplace(
            RtcpReportGenerator::Config{
                .local_ssrc = layer.ssrc,
                .cname = config_.cname,
                .report_interval = RtcpReportGenerator::kVideoReportInterval,
                .clock_rate_hz = kRtpTicksPerMs * 1000,
                .receive_statistics = nullptr,
                .ntp_offset = std::nullopt,
                .random_seed = config_.rtcp_random_seed},
            CurrentTime());
    }
    // Without a factory there is no queue, and OnFrame encodes on the thread that calls it.
    if (config_.task_queue_factory != nullptr) {
        encoder_queue_ = config_.task_queue_factory->CreateTaskQueue(
            "EncoderQueue", TaskQueueFactory::Priority::kNormal);
    }
}

// Shuts down from the outside in: the transformers are cut off first so that they stop handing
// frames to this object, then the queue whose tasks use the encoders goes, and the encoders are
// released last.
VideoSendStream::~VideoSendStream() {
    std::map<uint32_t, scoped_refptr<FrameTransformerInterface>> transformers;
    std::map<uint32_t, scoped_refptr<FrameTransformerDelegate>> delegates;
    {
        std::lock_guard<std::mutex> lock(transformer_mutex_);
        // Moved out under the lock and dealt with after it, so no transformer is called while
        // transformer_mutex_ is held.
        transformers.swap(transformers_);
        delegates.swap(delegates_);
    }
    for (auto& [ssrc, transformer] : transformers) {
        transformer->UnregisterTransformedFrameSinkCallback(ssrc);
        // SetFrameTransformer adds and removes both map entries together, so a delegate exists for
        // each transformer found here.
        delegates[ssrc]->Reset();
    }
    encoder_queue_.reset();
    std::lock_guard<std::mutex> lock(encode_mutex_);
    for (EncoderSlot& slot : encoding_.slots) slot.encoder->Release();
}

void VideoSendStream::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    sending_ = true;
    // A receiver cannot decode from the middle of a stream, so each start, including one after
    // Stop, asks all layers for key frames.
    std::fill(key_frame_requests_.begin(), key_frame_requests_.end(), true);
}

void VideoSendStream::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    sending_ = false;
    // Drops the frame still waiting. One that EncodeNext has already taken is encoded and sent to
    // the end.
    pending_.reset();
}

bool VideoSendStream::sending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sending_;
}

void VideoSendStream::SetTargetBitrate(uint32_t bitrate_bps) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only stored here. The encoders hear of it when the next frame reaches ApplyRates, so this
    // call does not wait for an encode in progress.
    target_bitrate_bps_ = bitrate_bps;
}

// Sets, replaces or, with a null transformer, removes the transformer of one layer. The new
// delegate is registered before the maps are updated, so by the time OnEncodedImage can find the
// transformer there is a sink for its output.
void VideoSendStream::SetFrameTransformer(uint32_t ssrc,
                                          scoped_refptr<FrameTransformerInterface> transformer) {
    const int layer = LayerOf(ssrc);
    if (layer < 0) {
        RTC_LOG(LS_WARNING) << "No video layer sends on SSRC " << ssrc;
        return;
    }
    scoped_refptr<FrameTransformerInterface> old_transformer;
    scoped_refptr<FrameTransformerDelegate> old_delegate;
    scoped_refptr<FrameTransformerDelegate> delegate;
    if (transformer) {
        delegate = make_ref_counted<FrameTransformerDelegate>(
            [this](std::unique_ptr<TransformableFrameInterface> frame) {
                // Only frames made by OnEncodedImage carry the layer, header and capture time that
                // Packetize needs, so any other type is refused.
                const auto* ours = dynamic_cast<const OutgoingVideoFrame*>(frame.get());
                if (ours == nullptr) {
                    RTC_LOG(LS_WARNING) << "A transformer gave back a frame it was not given";
                    return;
                }
                // Runs on whatever thread the transformer calls back on. Packetize takes
                // send_mutex_ itself, so nothing may hold that lock here.
                Packetize(ours->layer(), ours->GetData(), ours->header(), ours->GetTimestamp(),
                          ours->capture_time());
            });
        transformer->RegisterTransformedFrameSinkCallback(delegate, ssrc);
    }
    {
        // Both maps change under one lock, while the calls on the old transformer and delegate
        // wait until it is released.
        std::lock_guard<std::mutex> lock(transformer_mutex_);
        if (auto it = transformers_.find(ssrc); it != transformers_.end()) {
            old_transformer = std::move(it->second);
            old_delegate = std::move(delegates_[ssrc]);
            transformers_.erase(it);
            delegates_.erase(ssrc);
        }
        if (transformer) {
            transformers_[ssrc] = transformer;
            delegates_[ssrc] = delegate;
        }
    }
    // The old transformer may be the new one: its registration for the SSRC is the new
    // delegate's now, so only the old delegate goes quiet.
    if (old_transformer && old_transformer != transformer) {
        old_transformer->UnregisterTransformedFrameSinkCallback(ssrc);
    }
    // Stops the old delegate from passing on frames the old transformer still holds; without this
    // they would reach Packetize after the change.
    if (old_delegate) old_delegate->Reset();
}

// Knows media SSRCs only: an RTX SSRC or one of another stream gives -1, which callers must check
// before using it as an index.
int VideoSendStream::LayerOf(uint32_t ssrc) const {
    for (size_t i = 0; i < config_.layers.size(); ++i) {
        if (config_.layers[i].ssrc == ssrc) return static_cast<int>(i);
    }
    return -1;
}

// Accepts a frame and returns without waiting for the encoder when there is a queue. The waiting
// place holds a single frame: a newer one replaces it, so a slow encoder loses frames instead of
// building up delay.
void VideoSendStream::OnFrame(const VideoFrame& frame) {
    // A timestamp of 0 means the source set none, so the time of arrival stands in.
    const Timestamp capture_time =
        frame.timestamp_us() != 0 ? Timestamp::Micros(frame.timestamp_us()) : CurrentTime();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.frames_input;
        if (!sending_ || !frame.video_frame_buffer()) return;
        // The RTP timestamp counts milliseconds: two frames in one would share it.
        const int64_t capture_ms = capture_time.us() / 1000;
        // Compared in whole milliseconds: frames at 33,400 and 33,900 µs both count as 33, so the
        // second is dropped. What passes is strictly rising, which Encode relies on for distinct
        // RTP timestamps.
        if (last_capture_ms_ && capture_ms <= *last_capture_ms_) {
            ++stats_.frames_dropped_capture_time;
            if (!warned_capture_time_) {
                RTC_LOG(LS_WARNING)
                    << "Dropping a video frame whose capture time " << capture_ms
                    << " ms is not after the last one's (" << *last_capture_ms_ << " ms)";
                warned_capture_time_ = true;
            }
            return;
        }
        // A good frame arms the warning again, so each run of bad capture times is logged once and
        // not frame by frame.
        warned_capture_time_ = false;
        last_capture_ms_ = capture_ms;
        // A frame still waiting here was never taken by the encoder, and it is about to be
        // overwritten.
        if (pending_) ++stats_.frames_dropped_encoder_busy;
        pending_ = PendingFrame{frame, capture_time};
        if (encoder_queue_) {
            // A task already posted will pick up the new frame, so there is never more than one
            // waiting in the queue.
            if (encode_posted_) return;
            encode_posted_ = true;
        }
    }
    // Must stay outside the block above: EncodeNext locks mutex_ itself, and a std::mutex cannot
    // be locked twice by the same thread.
    if (encoder_queue_) {
        encoder_queue_->PostTask([this] { EncodeNext(); });
    } else {
        EncodeNext();
    }
}

void VideoSendStream::EncodeNext() {
    std::optional<PendingFrame> next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before encoding starts, so a frame that arrives during the encode posts a task
        // of its own. Cleared afterwards, that frame would be left waiting until another one came.
        encode_posted_ = false;
        next.swap(pending_);
    }
    // Nothing is left to encode if Stop emptied the place after the task was posted.
    if (next) Encode(next->frame, next->capture_time);
}

// Replaces all encoders with ones for the given input size. Encode calls it with encode_mutex_
// held. On failure no slots remain and encoding_.failed stays true.
bool VideoSendStream::Configure(int width, int height) {
    for (EncoderSlot& slot : encoding_.slots) slot.encoder->Release();
    encoding_.slots.clear();
    // The size is recorded before anything can fail. Encode then sees an unchanged size with
    // failed set and skips the frames, instead of making encoders again for each one; only a new
    // size brings another attempt.
    encoding_.input_width = width;
    encoding_.input_height = height;
    // New encoders have no rates yet, so ApplyRates must not find the old target and return early.
    encoding_.applied_bitrate_bps.reset();
    encoding_.failed = true;

    // Made before the settings are known, because its limits on picture size shape them. It is not
    // wasted: it becomes the encoder of the first slot below.
    std::unique_ptr<VideoEncoder> first = config_.encoder_factory->Create(env_, config_.format);
    if (!first) {
        RTC_LOG(LS_ERROR) << "No encoder for " << config_.format.name;
        return false;
    }
    const VideoEncoder::EncoderInfo info = first->GetEncoderInfo();
    const VideoSendSize fitted =
        FitVideoSendInput(width, height, info.min_picture_side, info.max_picture_macroblocks);
    if (fitted != VideoSendSize{width, height}) {
        // Once per stream and direction: a source may change size every frame.
        bool& warned = fitted.width > width || fitted.height > height ? encoding_.warned_enlarged
                                                                      : encoding_.warned_reduced;
        if (!warned) {
            RTC_LOG(LS_WARNING) << "The " << config_.format.name << " encoder takes no " << width
                                << "x" << height << " picture: sent at " << fitted.width << "x"
                                << fitted.height;
            warned = true;
        }
    }
    encoding_.fitted_width = fitted.width;
    encoding_.fitted_height = fitted.height;
    // The scaling buffer has the old size, so it is dropped; Encode makes a new one when needed.
    encoding_.fitted = nullptr;

    const VideoCodecType type = PayloadStringToCodecType(config_.format.name);
    const int max_layers = static_cast<int>(config_.layers.size());
    VideoCodec codec = CreateVideoSendCodec({.codec_type = type,
                                             .input_width = fitted.width,
                                             .input_height = fitted.height,
                                             .max_layers = max_layers,
                                             .is_screencast = config_.is_screencast,
                                             .max_framerate = config_.max_framerate,
                                             .start_bitrate_bps = config_.start_bitrate_bps,
                                             .max_bitrate_bps = config_.max_bitrate_bps,
                                             .min_layer_side = info.min_picture_side});
    // Cutting to even sides can leave nothing: a picture one pixel high comes out with height 0.
    if (codec.width == 0 || codec.height == 0) {
        RTC_LOG(LS_WARNING) << "Video of " << width << "x" << height << " is too small to send";
        return false;
    }
    encoding_.codec = codec;
    const int layers = VideoSendLayerCount(codec);
    // Layers can also be left out for having too few pixels, which deserves no warning. The second
    // call omits the side limit to tell the two apart. With three SSRCs and a limit of 16, 8192x16
    // gives one layer against two without the limit, so it warns; 320x180 gives two either way and
    // stays quiet.
    if (info.min_picture_side > 1 && layers < max_layers && !encoding_.warned_layers_left_out &&
        VideoSendLayerCount(CreateVideoSendCodec({.codec_type = type,
                                                  .input_width = fitted.width,
                                                  .input_height = fitted.height,
                                                  .max_layers = max_layers,
                                                  .is_screencast = config_.is_screencast})) >
            layers) {
        RTC_LOG(LS_WARNING) << "The " << config_.format.name << " encoder takes no side under "
                            << info.min_picture_side << " pixels: " << fitted.width << "x"
                            << fitted.height << " goes in " << layers << " of " << max_layers
                            << " layers";
        encoding_.warned_layers_left_out = true;
    }

    VideoEncoder::Settings settings(VideoEncoder::Capabilities(false), config_.number_of_cores,
                                    config_.max_packet_size);
    // An encoder without simulcast support gets one instance per layer, each seeing a plain single
    // stream. Otherwise one instance makes all the layers.
    const bool per_layer = layers > 1 && !info.supports_simulcast;
    const int slot_count = per_layer ? layers : 1;
    // Releases the encoders already set up, so a failure halfway leaves no partial set of layers
    // behind.
    const auto give_up = [this] {
        for (EncoderSlot& made : encoding_.slots) made.encoder->Release();
        encoding_.slots.clear();
        return false;
    };
    for (int i = 0; i < slot_count; ++i) {
        EncoderSlot slot;
        slot.encoder =
            i == 0 ? std::move(first) : config_.encoder_factory->Create(env_, config_.format);
        if (!slot.encoder) return give_up();
        slot.first_layer = per_layer ? i : 0;
        slot.codec = codec;
        if (per_layer) {
            // The layer alone, as a stream of its own.
            const SimulcastStream stream = codec.simulcastStream[i];
            // The sizes and rates of the whole stream are replaced by those of the layer, and the
            // start rate is brought within the layer's own range, since the stream's may lie far
            // above a low layer's maximum.
            slot.codec.width = static_cast<uint16_t>(stream.width);
            slot.codec.height = static_cast<uint16_t>(stream.height);
            slot.codec.numberOfSimulcastStreams = 1;
            slot.codec.simulcastStream[0] = stream;
            slot.codec.minBitrate = stream.minBitrate;
            slot.codec.maxBitrate = stream.maxBitrate;
            slot.codec.startBitrate =
                std::clamp(slot.codec.startBitrate, stream.minBitrate, stream.maxBitrate);
            slot.codec.maxFramerate = static_cast<uint32_t>(stream.maxFramerate);
        }
        // Held by pointer so that its address stays the same when the slot is moved into the
        // vector; the encoder keeps using that address.
        slot.callback = std::make_unique<EncoderCallback>(this, slot.first_layer);
        slot.encoder->RegisterEncodeCompleteCallback(slot.callback.get());
        const int32_t result = slot.encoder->InitEncode(&slot.codec, settings);
        if (result != WEBRTC_VIDEO_CODEC_OK) {
            RTC_LOG(LS_ERROR) << "The " << config_.format.name << " encoder refused "
                              << slot.codec.width << "x" << slot.codec.height << " (" << result
                              << ")";
            // This slot is not in the vector yet, so give_up would not release it.
            slot.encoder->Release();
            return give_up();
        }
        encoding_.slots.push_back(std::move(slot));
    }
    encoding_.failed = false;
    std::fill(encoding_.next_layer_frame.begin(), encoding_.next_layer_frame.end(), std::nullopt);
    // Taken while encode_mutex_ is held. The opposite order anywhere would risk a deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.input_width = width;
    stats_.input_height = height;
    for (int i = 0; i < static_cast<int>(stats_.layers.size()); ++i) {
        // Layers the present size does not use report 0x0 instead of their last size.
        stats_.layers[i].width = i < layers ? codec.simulcastStream[i].width : 0;
        stats_.layers[i].height = i < layers ? codec.simulcastStream[i].height : 0;
    }
    return true;
}

// Passes the latest target on to the encoders. Called before each frame, it does work only when
// the target has changed or Configure has just made new encoders.
void VideoSendStream::ApplyRates() {
    uint32_t target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target = target_bitrate_bps_;
    }
    if (encoding_.applied_bitrate_bps == target) return;
    encoding_.applied_bitrate_bps = target;
    std::unique_ptr<VideoBitrateAllocator> allocator =
        config_.bitrate_allocator_factory != nullptr
            ? config_.bitrate_allocator_factory->Create(env_, encoding_.codec)
            : std::make_unique<SimulcastRateAllocator>(env_, encoding_.codec);
    // Splits the one target among the simulcast layers, which appear in the allocation as spatial
    // indexes.
    const VideoBitrateAllocation allocation =
        allocator->Allocate(VideoBitrateAllocationParameters(target, encoding_.codec.maxFramerate));
    for (EncoderSlot& slot : encoding_.slots) {
        VideoBitrateAllocation share;
        if (encoding_.slots.size() == 1) {
            share = allocation;
        } else {
            // An encoder of one layer looks for its rate at index 0, whatever the layer's number
            // in the stream: the share of layer 2 is found at spatial index 2 and stored at 0.
            share.SetBitrate(0, 0, allocation.GetSpatialLayerSum(slot.first_layer));
        }
        // An encoder of one layer runs at that layer's rate.
        slot.encoder->SetRates(VideoEncoder::RateControlParameters(share, slot.codec.maxFramerate));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < stats_.layers.size(); ++i) {
        stats_.layers[i].target_bitrate_bps = allocation.GetSpatialLayerSum(i);
    }
}

// Takes one frame through setup, rates, frame types, scaling and the encoders. encode_mutex_ is
// held to the end, so the encoders see one frame at a time and cannot be replaced or released
// meanwhile.
void VideoSendStream::Encode(const VideoFrame& frame, Timestamp capture_time) {
    std::lock_guard<std::mutex> lock(encode_mutex_);
    const int width = frame.width();
    const int height = frame.height();
    if (width != encoding_.input_width || height != encoding_.input_height) {
        if (!Configure(width, height)) return;
    } else if (encoding_.failed) {
        return;
    }
    ApplyRates();

    const int layers = VideoSendLayerCount(encoding_.codec);
    std::vector<VideoFrameType> types(static_cast<size_t>(layers),
                                      VideoFrameType::kVideoFrameDelta);
    {
        std::lock_guard<std::mutex> requests(mutex_);
        // Looks only at the layers now in use. A request for another layer stays set until a
        // larger input brings that layer back, which then starts with a key frame.
        for (int i = 0; i < layers; ++i) {
            if (key_frame_requests_[i]) types[i] = VideoFrameType::kVideoFrameKey;
        }
    }
    // Layers that run slower than the stream skip the frames between theirs.
    for (int i = 0; i < layers; ++i) {
        const float layer_rate = encoding_.codec.simulcastStream[i].maxFramerate;
        // Camera layers run at the codec's own rate, so they all leave the loop here.
        if (layer_rate <= 0 || layer_rate >= static_cast<float>(encoding_.codec.maxFramerate)) {
            continue;
        }
        std::optional<Timestamp>& next = encoding_.next_layer_frame[i];
        const TimeDelta interval = TimeDelta::Micros(static_cast<int64_t>(1e6 / layer_rate));
        if (next && capture_time < *next && types[i] != VideoFrameType::kVideoFrameKey) {
            types[i] = VideoFrameType::kEmptyFrame;
            continue;
        }
        // Within a frame of the schedule keeps it; further behind starts it again.
        *next =
            next && capture_time - *next < interval ? *next + interval : capture_time + interval;
    }
    {
        std::lock_guard<std::mutex> requests(mutex_);
        for (int i = 0; i < layers; ++i) {
            // Only requests this frame answers are cleared. One that arrived since the first look,
            // for a layer not chosen as key, stays for the next frame.
            if (types[i] == VideoFrameType::kVideoFrameKey) key_frame_requests_[i] = false;
        }
        ++stats_.frames_encoded;
    }

    const scoped_refptr<I420BufferInterface> input = frame.video_frame_buffer()->ToI420();
    // A buffer that is not in I420 already may fail to convert, for instance one that lives
    // outside main memory.
    if (!input) {
        RTC_LOG(LS_ERROR) << "Cannot send a frame of type "
                          << VideoFrameBufferTypeToString(frame.video_frame_buffer()->type());
        return;
    }
    // Whole milliseconds times 90, cut to 32 bits, plus the stream's offset: 1,000,033,400 µs is
    // 1,000,033 ms and gives 90,002,970 before the offset. Unsigned arithmetic wraps around, as
    // RTP timestamps do.
    encoding_.rtp_timestamp =
        static_cast<uint32_t>(capture_time.us() / 1000 * kRtpTicksPerMs) + rtp_timestamp_offset_;
    // OnEncodedImage reads the timestamp, capture time and rotation from here and takes no lock
    // for them. They describe the frame now being encoded, so an encoder has to deliver its output
    // before its Encode returns.
    encoding_.capture_time = capture_time;
    encoding_.rotation = frame.rotation();
    scoped_refptr<I420BufferInterface> fitted = input;
    // Needed when FitVideoSendInput changed the size. The buffer is kept from frame to frame,
    // which saves an allocation each time.
    if (input->width() != encoding_.fitted_width || input->height() != encoding_.fitted_height) {
        if (!encoding_.fitted) {
            encoding_.fitted = I420Buffer::Create(encoding_.fitted_width, encoding_.fitted_height);
        }
        encoding_.fitted->ScaleFrom(*input);
        fitted = encoding_.fitted;
    }
    // Cuts off the rows and columns that do not divide evenly among the layers. The slots all
    // scale from this one picture, so the layers show the same area.
    const scoped_refptr<I420BufferInterface> cropped =
        CropTo(fitted, encoding_.codec.width, encoding_.codec.height);
    for (EncoderSlot& slot : encoding_.slots) {
        scoped_refptr<I420BufferInterface> picture = cropped;
        // True for the lower layers when each has its own encoder. An encoder that makes all
        // layers gets the full picture and scales it itself.
        if (slot.codec.width != encoding_.codec.width ||
            slot.codec.height != encoding_.codec.height) {
            if (!slot.scaled) slot.scaled = I420Buffer::Create(slot.codec.width, slot.codec.height);
            slot.scaled->ScaleFrom(*cropped);
            picture = slot.scaled;
        }
        // Built anew so that it carries the stream's RTP timestamp and the checked capture time in
        // place of whatever the source had set. The pixels are not rotated; the rotation goes
        // along as information.
        const VideoFrame to_encode = VideoFrame::Builder()
                                         .set_video_frame_buffer(picture)
                                         .set_timestamp_us(capture_time.us())
                                         .set_rtp_timestamp(encoding_.rtp_timestamp)
                                         .set_ntp_time_ms(ntp_clock_.ToNtp(capture_time).ToMs())
                                         .set_rotation(frame.rotation())
                                         .set_color_space(frame.color_space())
                                         .build();
        std::vector<VideoFrameType> slot_types;
        if (encoding_.slots.size() == 1) {
            slot_types = types;
        } else {
            slot_types = {types[slot.first_layer]};
            // An encoder of its own is simply not called for a layer that skips this frame, while
            // a shared encoder learns of it from the list of types.
            if (slot_types[0] == VideoFrameType::kEmptyFrame) continue;
        }
        // A failure does not end the loop, so the other layers still get this picture.
        const int32_t result = slot.encoder->Encode(to_encode, &slot_types);
        if (result != WEBRTC_VIDEO_CODEC_OK) {
            RTC_LOG(LS_WARNING) << "Encoding a " << slot.codec.width << "x" << slot.codec.height
                                << " frame failed (" << result << ")";
            std::lock_guard<std::mutex> requests(mutex_);
            ++stats_.encoder_errors;
            // The encoder may have lost its references: start the layers afresh.
            for (int i = 0; i < layers; ++i) {
                // A shared encoder makes all the layers, so all are asked again; a separate one
                // affects only its own.
                if (encoding_.slots.size() == 1 || i == slot.first_layer) {
                    key_frame_requests_[i] = true;
                }
            }
        }
    }
}

// Receives each encoded picture from EncoderCallback, completes its header and sends it to the
// layer's transformer or straight to Packetize.
void VideoSendStream::OnEncodedImage(int layer, const EncodedImage& image,
                                     const CodecSpecificInfo& info) {
    // An empty image has nothing to send, and the layer number comes from the encoder, so it is
    // checked before it is used as an index.
    if (layer < 0 || layer >= static_cast<int>(layers_.size()) || image.size() == 0) return;
    // There is one builder per layer, since what it carries from frame to frame must not mix
    // between SSRCs.
    RTPVideoHeader header = encoding_.header_builders[layer].Build(image, info);
    if (header.codec == kVideoCodecGeneric) {
        header.codec = PayloadStringToCodecType(config_.format.name);
    }
    // The send side knows the frame's rotation; encoders need not carry it.
    header.rotation = encoding_.rotation;
    const uint32_t ssrc = config_.layers[layer].ssrc;
    scoped_refptr<FrameTransformerInterface> transformer;
    {
        std::lock_guard<std::mutex> lock(transformer_mutex_);
        // Takes a reference under the lock, so the transformer stays alive through the call below
        // even if SetFrameTransformer replaces it meanwhile.
        if (auto it = transformers_.find(ssrc); it != transformers_.end()) transformer = it->second;
    }
    const std::span<const uint8_t> bytes(image.data(), image.size());
    if (transformer) {
        // Without the stream's send lock: the transformer may hand the frame back at once.
        transformer->Transform(std::make_unique<OutgoingVideoFrame>(
            bytes, static_cast<uint8_t>(config_.payload_type), ssrc, encoding_.rtp_timestamp, layer,
            std::move(header), encoding_.capture_time));
        return;
    }
    Packetize(layer, bytes, header, encoding_.rtp_timestamp, encoding_.capture_time);
}

// Makes a packet with its header complete except for the sequence number and the values filled in
// on sending. Reserving those extensions now fixes the header size, from which Packetize works out
// the room for payload.
RtpPacketToSend VideoSendStream::PacketTemplate(const LayerSender& layer, uint32_t rtp_timestamp,
                                                std::optional<VideoRotation> rotation) const {
    RtpPacketToSend packet(&extensions_, config_.max_packet_size);
    packet.SetPayloadType(static_cast<uint8_t>(config_.payload_type));
    packet.SetTimestamp(rtp_timestamp);
    packet.SetSsrc(layer.ssrc);
    packet.ReserveExtension<AbsoluteSendTime>();
    // Filled when the packet leaves (by the pacer, when there is one).
    if (config_.transport_sequence_numbers != nullptr || config_.packet_sender != nullptr) {
        packet.ReserveExtension<TransportSequenceNumber>();
    }
    if (rotation) packet.SetExtension<VideoOrientation>(*rotation);
    return packet;
}

// Splits one encoded frame into packets and sends them. send_mutex_ is held from the first
// sequence number to the handover, so frames that arrive from different threads cannot mix their
// numbers or go out interleaved.
void VideoSendStream::Packetize(int layer_index, std::span<const uint8_t> payload,
                                const RTPVideoHeader& header, uint32_t rtp_timestamp,
                                Timestamp capture_time) {
    std::vector<RtpPacketSender::Packet> packets;
    std::lock_guard<std::mutex> lock(send_mutex_);
    LayerSender& layer = layers_[layer_index];
    const bool key = header.frame_type == VideoFrameType::kVideoFrameKey;
    // The orientation goes with key frames, which a receiver may start from, and with the
    // frame where it changes; receivers keep the last one they saw.
    std::optional<VideoRotation> rotation;
    // last_rotation is empty until one has been sent, so it differs from any value and the first
    // frame carries its rotation too.
    if (extensions_.IsRegistered(VideoOrientation::kId) &&
        (key || layer.last_rotation != header.rotation)) {
        rotation = header.rotation;
    }
    const RtpPacketToSend plain = PacketTemplate(layer, rtp_timestamp, std::nullopt);
    const RtpPacketToSend last = rotation ? PacketTemplate(layer, rtp_timestamp, rotation) : plain;
    PayloadSizeLimits limits;
    // Leaves two bytes free so that a full packet still fits the limit once RTX has added the
    // original sequence number. With a limit of 1200 and, say, 20 bytes of headers, the payload
    // may take 1178.
    const size_t room = config_.max_packet_size - kRtxOverhead;
    if (room <= plain.headers_size()) return;
    limits.max_payload_len = room - plain.headers_size();
    // Only the final packet carries the rotation, so only it loses the extra header bytes. A frame
    // that fits one packet is its own final packet and has the same reduction.
    limits.last_packet_reduction_len = last.headers_size() - plain.headers_size();
    limits.single_packet_reduction_len = limits.last_packet_reduction_len;
    std::unique_ptr<RtpPacketizer> packetizer =
        RtpPacketizer::Create(header.codec, payload, limits, header);
    if (!packetizer) {
        RTC_LOG(LS_WARNING) << "Cannot packetize a video frame of " << payload.size() << " bytes";
        // Locked inside send_mutex_, so code holding mutex_ must not go on to take send_mutex_.
        std::lock_guard<std::mutex> stats(mutex_);
        ++stats_.frames_not_packetized;
        return;
    }
    const Timestamp now = CurrentTime();
    const size_t count = packetizer->NumPackets();
    packets.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto packet = std::make_unique<RtpPacketToSend>(i + 1 == count ? last : plain);
        if (!packetizer->NextPacket(packet.get())) break;
        // Numbered only once the packet is filled, so a packetizer that stops early leaves no gap
        // that a receiver would take for loss.
        packet->SetSequenceNumber(layer.next_sequence_number++);
        // Goes into the history before it is sent. DeliverRtcp needs the same lock, so a NACK can
        // be looked up only after the whole frame is stored.
        layer.history->PutRtpPacket(*packet, now);
        layer.reports->OnRtpPacketSent(rtp_timestamp, capture_time, packet->payload_size(), now);
        ++layer.stats.packets_sent;
        layer.stats.payload_bytes_sent += packet->payload_size();
        packets.push_back({std::move(packet), false});
    }
    // A frame that returned early above does not get here, so a changed rotation is still due and
    // goes with the next frame.
    if (rotation) layer.last_rotation = rotation;
    ++layer.stats.frames_encoded;
    if (key) ++layer.stats.key_frames_encoded;
    SendLocked(std::move(packets));
}

// The caller must hold send_mutex_, as Packetize and DeliverRtcp do. With a packet sender the
// packets are handed over and leave when it decides; without one they go to the transport right
// here, with the send time and transport sequence number filled in just before.
void VideoSendStream::SendLocked(std::vector<RtpPacketSender::Packet> packets) {
    if (packets.empty()) return;
    if (config_.packet_sender != nullptr) {
        config_.packet_sender->EnqueuePackets(std::move(packets));
        return;
    }
    const Timestamp now = CurrentTime();
    for (RtpPacketSender::Packet& p : packets) {
        const RtpPacketOptions options =
            PrepareForSending(*p.packet, config_.transport_sequence_numbers, now, p.retransmission);
        config_.transport->SendRtp(p.packet->data(), options);
    }
}

// Sets a flag that the next Encode reads, so several requests before that frame cost one key
// frame. The index is not checked; callers get it from LayerOf and drop -1 first.
void VideoSendStream::RequestKeyFrame(int layer) {
    std::lock_guard<std::mutex> lock(mutex_);
    key_frame_requests_[layer] = true;
}

// Handles one compound RTCP packet. Resends and key frame requests are gathered while parsing and
// acted on afterwards: the resends leave as one batch, and the requests wait until send_mutex_ is
// free.
void VideoSendStream::DeliverRtcp(std::span<const uint8_t> packet) {
    std::vector<RtpPacketSender::Packet> resends;
    std::vector<int> key_frames;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        const Timestamp now = CurrentTime();
        rtcp::ParseCompoundPacket(packet, [&](const rtcp::Packet& parsed) {
            // Each packet is shown to all layers, because one receiver report can hold blocks for
            // several SSRCs. A round-trip time learned from it goes to the history as well, for
            // use with retransmissions.
            for (LayerSender& layer : layers_) {
                layer.reports->OnRtcpPacket(parsed, now);
                if (layer.reports->rtt()) {
                    layer.history->SetRtt(*layer.reports->rtt());
                    layer.stats.rtt = layer.reports->rtt();
                }
            }
            if (const auto* nack = std::get_if<rtcp::Nack>(&parsed)) {
                const int index = LayerOf(nack->media_ssrc());
                // Leaves only the lambda: the rest of the compound packet is still parsed.
                if (index < 0) return;
                LayerSender& layer = layers_[index];
                for (uint16_t seq : nack->packet_ids()) {
                    ++layer.stats.nack_requests;
                    const RtpPacketToSend* original =
                        layer.history->GetPacketForRetransmission(seq, now);
                    // The history has nothing to give for this number. It stays counted as
                    // requested but not as retransmitted, so the two counters may differ.
                    if (original == nullptr) continue;
                    // RTX sends the packet on its own SSRC with a new sequence number. Without RTX
                    // it is repeated exactly under its old number, which is why a copy is made.
                    std::optional<RtpPacketToSend> resend =
                        layer.rtx ? layer.rtx->Wrap(*original, config_.max_packet_size)
                                  : std::optional<RtpPacketToSend>(*original);
                    if (!resend) continue;
                    ++layer.stats.packets_retransmitted;
                    resends.push_back(
                        {std::make_unique<RtpPacketToSend>(std::move(*resend)), true});
                }
            } else if (const auto* pli = std::get_if<rtcp::Pli>(&parsed)) {
                const int index = LayerOf(pli->media_ssrc());
                if (index < 0) return;
                ++layers_[index].stats.plis_received;
                key_frames.push_back(index);
            } else if (const auto* fir = std::get_if<rtcp::Fir>(&parsed)) {
                // One FIR can name several SSRCs, each with its own command number, so an unknown
                // one is skipped and the rest still count.
                for (const rtcp::Fir::Request& request : fir->requests()) {
                    const int index = LayerOf(request.ssrc);
                    if (index < 0) continue;
                    LayerSender& layer = layers_[index];
                    // A repeated request (same command number) was already answered.
                    if (layer.last_fir_sequence == request.seq_nr) continue;
                    layer.last_fir_sequence = request.seq_nr;
                    ++layer.stats.firs_received;
                    key_frames.push_back(index);
                }
            }
        });
        SendLocked(std::move(resends));
    }
    // The same layer may appear twice, for example from a PLI and a FIR together; setting the flag
    // again changes nothing.
    for (int layer : key_frames) RequestKeyFrame(layer);
}

// The earliest deadline among the layers, so one timer serves them all. After it fires,
// OnRtcpTimer asks each layer, and those not yet due return nothing.
Timestamp VideoSendStream::NextRtcpDeadline() const {
    std::lock_guard<std::mutex> lock(send_mutex_);
    Timestamp next = Timestamp::PlusInfinity();
    for (const LayerSender& layer : layers_) next = std::min(next, layer.reports->NextDeadline());
    return next;
}

void VideoSendStream::OnRtcpTimer(Timestamp now) {
    // Read before send_mutex_ is taken, so the two locks are not nested here.
    const bool send = sending();
    std::vector<std::vector<uint8_t>> reports;
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        for (LayerSender& layer : layers_) {
            // The schedule moves on while stopped; only the sending is skipped.
            std::vector<uint8_t> report = layer.reports->OnTimeout(now);
            if (!report.empty()) reports.push_back(std::move(report));
        }
    }
    if (!send) return;
    // Sent after send_mutex_ is released, so the transport call does not hold up packets being
    // made on another thread.
    for (const std::vector<uint8_t>& report : reports) config_.transport->SendRtcp(report);
}

// Joins two sets of numbers: sizes, targets and stream counters kept under mutex_, and each
// layer's packet counters kept under send_mutex_. The locks are taken one after the other, so the
// two halves may be a moment apart.
VideoSendStream::Stats VideoSendStream::GetStats() const {
    Stats stats;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats = stats_;
    }
    std::lock_guard<std::mutex> lock(send_mutex_);
    for (size_t i = 0; i < layers_.size(); ++i) {
        LayerStats& out = stats.layers[i];
        const LayerStats& sent = layers_[i].stats;
        // The assignment below overwrites the whole entry with the sending side's copy, which
        // never has these three values filled in, so they are saved first and put back.
        const int width = out.width, height = out.height;
        const uint32_t target = out.target_bitrate_bps;
        out = sent;
        out.width = width;
        out.height = height;
        out.target_bitrate_bps = target;
    }
    return stats;
}

}  // namespace webrtc
