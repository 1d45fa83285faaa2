/*
 * Runs one codec instance per simulcast stream behind the common encoder interface. InitEncode
 * checks the settings and builds the streams, then SetRates decides which of them send. Encode
 * needs both those streams and a registered callback; it walks from the largest stream down,
 * scales the picture as needed, and delivers each result with its layer information before going
 * on to the next stream. Pausing and resuming work through the rates: a stream at zero bitrate is
 * skipped, and it asks for a key frame when it gets bitrate again.
 */
#include "kit/video/software_video_encoder.h"

#include <algorithm>

#include "kit/base/logging.h"
#include "kit/video/simulcast_rate_allocator.h"
#include "kit/video/simulcast_utility.h"

namespace webrtc {
namespace {

constexpr uint32_t kSoftwareBitsPerKilobit = 1000;

// Small pictures stay on one thread, and the count never exceeds the cores. 1280x720 gets 2
// threads from 3 cores up; 1920x1080 gets 4 only with at least 5 cores, otherwise it falls through
// to the next test.
int ThreadsFor(int width, int height, int cores) {
    const int64_t pixels = int64_t{width} * height;
    if (pixels >= 1920 * 1080 && cores > 4) return 4;
    if (pixels > 640 * 480 && cores >= 3) return 2;
    return 1;
}

}  // namespace

SoftwareVideoEncoder::SoftwareVideoEncoder(const Environment& env, VideoCodecType type,
                                           int max_streams)
    : env_(env), type_(type), max_streams_(max_streams) {}

SoftwareVideoEncoder::~SoftwareVideoEncoder() = default;

// Bad basic parameters are refused before Release, so streams from an earlier call survive that
// error. Any later failure leaves no streams, and Encode then reports uninitialized.
int32_t SoftwareVideoEncoder::InitEncode(const VideoCodec* codec_settings,
                                         const Settings& settings) {
    if (!codec_settings || codec_settings->codecType != type_ ||
        codec_settings->maxFramerate == 0 || codec_settings->width == 0 ||
        codec_settings->height == 0) {
        return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    Release();
    const int n = SimulcastUtility::NumberOfSimulcastStreams(*codec_settings);
    if (n > max_streams_ ||
        (n >= 2 && !SimulcastUtility::ValidSimulcastParameters(*codec_settings, n))) {
        return WEBRTC_VIDEO_CODEC_ERR_SIMULCAST_PARAMETERS_NOT_SUPPORTED;
    }
    codec_ = *codec_settings;
    // Without simulcast entries, slot 0 is filled with the codec's own size so that the loop below
    // can treat both cases alike.
    if (codec_.numberOfSimulcastStreams == 0) {
        codec_.simulcastStream[0].width = codec_.width;
        codec_.simulcastStream[0].height = codec_.height;
    }
    const int cores = std::max(1, settings.number_of_cores);
    for (int i = 0; i < n; ++i) {
        Stream stream;
        stream.simulcast_index = i;
        StreamConfig& config = stream.config;
        config.width = codec_.simulcastStream[i].width;
        config.height = codec_.simulcastStream[i].height;
        config.framerate = codec_.maxFramerate;
        // ThreadsFor already respects the core count, so this minimum matters only when the
        // settings carry a thread limit.
        config.threads = std::min(ThreadsFor(config.width, config.height, cores),
                                  settings.encoder_thread_limit.value_or(cores));
        config.qp_max = codec_.qpMax;
        config.frame_dropping = codec_.GetFrameDropEnabled();
        config.mode = codec_.mode;
        // A provisional value: each stream starts with the whole start bitrate, and the SetRates
        // call below replaces it for the streams that get a share.
        config.target_bps = codec_.startBitrate * kSoftwareBitsPerKilobit;
        stream.encoder = CreateStreamEncoder();
        if (!stream.encoder || !stream.encoder->Init(config)) {
            RTC_LOG(LS_ERROR) << "Failed to initialize the " << CodecTypeToPayloadString(type_)
                              << " encoder for " << config.width << "x" << config.height;
            Release();
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        stream.controller = CreateScalabilityStructure(ScalabilityMode::kL1T1);
        streams_.push_back(std::move(stream));
    }
    // Splits the start bitrate so that streams can send before the first outside rate update.
    // Streams without a share stay at sending = false.
    SimulcastRateAllocator allocator(env_, codec_);
    SetRates(RateControlParameters(
        allocator.Allocate(VideoBitrateAllocationParameters(
            codec_.startBitrate * kSoftwareBitsPerKilobit, static_cast<double>(codec_.maxFramerate))),
        static_cast<double>(codec_.maxFramerate)));
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t SoftwareVideoEncoder::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t SoftwareVideoEncoder::Release() {
    streams_.clear();
    return WEBRTC_VIDEO_CODEC_OK;
}

// Ignored before InitEncode and for frame rates below 1. A stream at zero bitrate keeps its
// encoder and its last rates, and is only marked as not sending.
void SoftwareVideoEncoder::SetRates(const RateControlParameters& parameters) {
    if (streams_.empty() || parameters.framerate_fps < 1.0) return;
    for (Stream& stream : streams_) {
        const uint32_t bps = parameters.bitrate.GetSpatialLayerSum(stream.simulcast_index);
        if (bps == 0) {
            stream.sending = false;
            continue;
        }
        // The receiver got no pictures of this stream while it was paused, so it has to restart
        // from a key frame.
        if (!stream.sending) stream.key_frame_request = true;
        stream.sending = true;
        stream.config.target_bps = bps;
        stream.config.framerate = parameters.framerate_fps;
        stream.encoder->SetRates(bps, parameters.framerate_fps);
    }
}

int32_t SoftwareVideoEncoder::Encode(const VideoFrame& frame,
                                     const std::vector<VideoFrameType>* frame_types) {
    if (streams_.empty() || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    const scoped_refptr<VideoFrameBuffer> buffer = frame.video_frame_buffer();
    scoped_refptr<I420BufferInterface> input = buffer ? buffer->ToI420() : nullptr;
    if (!input) {
        RTC_LOG(LS_ERROR) << "Failed to convert "
                          << (buffer ? VideoFrameBufferTypeToString(buffer->type()) : "null")
                          << " image to I420. Can't encode frame.";
        return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
    }
    // Largest stream first: each lower stream is scaled from the picture above it.
    scoped_refptr<I420BufferInterface> source = input;
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        Stream& stream = *it;
        scoped_refptr<I420BufferInterface> picture = source;
        if (source->width() != stream.config.width || source->height() != stream.config.height) {
            // Allocated on first use and then reused for later frames, since the stream's size
            // stays fixed until the next InitEncode.
            if (!stream.scaled) {
                stream.scaled = I420Buffer::Create(stream.config.width, stream.config.height);
                if (!stream.scaled) return WEBRTC_VIDEO_CODEC_MEMORY;
            }
            stream.scaled->ScaleFrom(*source);
            picture = stream.scaled;
        }
        // Done before the skip test below, because a paused stream's picture is still the source
        // for the next smaller one: 1280 gives 640, and 640 gives 320.
        source = picture;

        const size_t index = static_cast<size_t>(stream.simulcast_index);
        // A null or short list is allowed; a stream without an entry gets a key frame only if it
        // has a request pending.
        const bool have_type = frame_types && index < frame_types->size();
        if (!stream.sending ||
            (have_type && (*frame_types)[index] == VideoFrameType::kEmptyFrame)) {
            continue;
        }
        const bool key = stream.key_frame_request ||
                         (have_type && (*frame_types)[index] == VideoFrameType::kVideoFrameKey);
        EncodedPicture encoded;
        // A failure ends the whole call, although larger streams may already have been delivered
        // for this frame.
        if (!stream.encoder->Encode(*picture, key, encoded)) {
            RTC_LOG(LS_ERROR) << CodecTypeToPayloadString(type_) << " encoding failed";
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        // The codec skipped this picture. A pending key frame request stays set for the next one,
        // and the controller does not advance, so it counts only delivered frames.
        if (!encoded.data || encoded.data->size() == 0) continue;
        if (encoded.key_frame) stream.key_frame_request = false;

        EncodedImage image;
        image.SetEncodedData(encoded.data);
        image._encodedWidth = static_cast<uint32_t>(stream.config.width);
        image._encodedHeight = static_cast<uint32_t>(stream.config.height);
        image.SetRtpTimestamp(frame.rtp_timestamp());
        image.capture_time_ms_ = frame.render_time_ms();
        image.ntp_time_ms_ = frame.ntp_time_ms();
        image.rotation_ = frame.rotation();
        image.SetColorSpace(frame.color_space());
        image._frameType =
            encoded.key_frame ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
        image.qp_ = encoded.qp;
        if (streams_.size() > 1) image.SetSimulcastIndex(stream.simulcast_index);

        CodecSpecificInfo info;
        info.codecType = type_;
        FillCodecSpecific(encoded, info);
        // Follows what the codec produced rather than what was asked for: a key frame the encoder
        // chose by itself restarts the structure too. L1T1 has one layer, so the first config is
        // the only one used.
        const auto configs = stream.controller->NextFrameConfig(encoded.key_frame);
        info.generic_frame_info = stream.controller->OnEncodeDone(configs.front());
        // Sent with key frames only, which is where a receiver can start and needs the structure.
        if (encoded.key_frame) info.template_structure = stream.controller->DependencyStructure();
        info.scalability_mode = ScalabilityMode::kL1T1;
        callback_->OnEncodedImage(image, &info);
    }
    return WEBRTC_VIDEO_CODEC_OK;
}

}  // namespace webrtc
