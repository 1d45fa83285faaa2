/*
 * Encodes I420 pictures to H.264 with one OpenH264 instance per simulcast stream. InitEncode fills
 * parallel vectors indexed by layer, highest stream first, so layer 0 takes the input and later
 * layers are scaled from the one before. SetRates starts, stops and retunes layers; Encode runs
 * them in turn, gathers the bytes through rtp_fragmentize and hands pictures to the callback.
 * InitEncode and a registered callback have to precede Encode. An empty encoders vector marks the
 * uninitialized state, to which Release returns.
 */
#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <wrtc/video_factory/software/cisco/h264_encoder.hpp>

#include "kit/base/logging.h"
#include "kit/base/metrics.h"
#include "kit/video/simulcast_rate_allocator.h"
#include "kit/video/simulcast_utility.h"
#include "kit/video/video_common.h"

namespace wrtc::video_factory::openh264 {
namespace {

constexpr char kEncoderEventMetric[] = "WebRTC.Video.H264EncoderImpl.Event";
constexpr int kEncoderEventBuckets = 16;
constexpr int kEncoderEventInit = 0;
constexpr int kEncoderEventError = 1;
// H.264 QP runs from 0 to 51, lower being finer, so the quality scaler can take values under 24 as
// room for a larger picture and values over 37 as a need for a smaller one.
constexpr int kLowQpThreshold = 24;
constexpr int kHighQpThreshold = 37;
constexpr uint32_t kBitsPerKilobit = 1000;
// Layers the constructor makes room for: the simulcast streams the kit sends at most.
constexpr size_t kReservedLayers = 3;
// What OpenH264 (2.3) takes: it is initialized for at most H.264 level 5.2's frame size of
// 36864 macroblocks (4096x2304, each side rounded up to whole macroblocks) and refuses larger,
// and it fails every picture with a side shorter than one macroblock.
constexpr int kMacroblockSide = 16;
constexpr int kMaxPictureMacroblocks = 36864;
constexpr int kMinPictureSide = kMacroblockSide;

// Rounds both sides up because a partly covered macroblock is coded in full. 1920x1080 gives 120 *
// 68 = 8160 and passes; 4096x2304 gives 256 * 144 = 36864, exactly the limit; 4097x2304 gives 257
// * 144 = 37008 and is refused. The product is 64-bit so that large sides can't overflow it.
bool takes_picture(int width, int height) {
    const int64_t macroblocks = int64_t{(width + kMacroblockSide - 1) / kMacroblockSide} *
                                ((height + kMacroblockSide - 1) / kMacroblockSide);
    return width >= kMinPictureSide && height >= kMinPictureSide &&
           macroblocks <= kMaxPictureMacroblocks;
}

}  // namespace

// Only the change from stopped to sending asks for a key frame, since a receiver can't resume from
// pictures it never got. Stopping leaves an open request in place until Encode serves it.
void LayerConfig::set_stream_state(bool send) {
    if (send && !sending) key_frame_request = true;
    sending = send;
}

// Uninitialize needs a live instance, so it has to come before the destroy call.
void H264Encoder::EncoderDeleter::operator()(ISVCEncoder* encoder) const {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
}

// Only reserves room; OpenH264 instances are made in InitEncode. The downscaled buffers need one
// slot fewer because layer 0 reads the input picture.
H264Encoder::H264Encoder(const webrtc::Environment& env)
    : env(env), packetization_mode(webrtc::H264PacketizationMode::NonInterleaved) {
    downscaled_buffers.reserve(kReservedLayers - 1);
    encoders.reserve(kReservedLayers);
    pictures.reserve(kReservedLayers);
    encoded_images.reserve(kReservedLayers);
    svc_controllers.reserve(kReservedLayers);
    layers.reserve(kReservedLayers);
    scalability_modes.reserve(kReservedLayers);
    tl0sync_limits.reserve(kReservedLayers);
}

H264Encoder::~H264Encoder() {
    Release();
}

// Counts once per object, however often InitEncode runs, because Release doesn't reset the flag.
// report_error works the same way, so the histogram counts encoders with errors, not errors.
void H264Encoder::report_init() {
    if (reported_init) return;
    RTC_HISTOGRAM_ENUMERATION(kEncoderEventMetric, kEncoderEventInit, kEncoderEventBuckets);
    reported_init = true;
}

void H264Encoder::report_error() {
    if (reported_error) return;
    RTC_HISTOGRAM_ENUMERATION(kEncoderEventMetric, kEncoderEventError, kEncoderEventBuckets);
    reported_error = true;
}

// Settings refused by the first check leave an earlier setup in place. The later checks run after
// Release, so their failure leaves the encoder uninitialized, and an error while building layers
// releases those already made.
int32_t H264Encoder::InitEncode(const webrtc::VideoCodec* settings,
                                const Settings& encoder_settings) {
    report_init();
    if (!settings || settings->codecType != webrtc::kVideoCodecH264 ||
        settings->maxFramerate == 0 || settings->width == 0 || settings->height == 0) {
        report_error();
        return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    Release();

    const int n = webrtc::SimulcastUtility::NumberOfSimulcastStreams(*settings);
    if (n >= 2 && !webrtc::SimulcastUtility::ValidSimulcastParameters(*settings, n)) {
        return WEBRTC_VIDEO_CODEC_ERR_SIMULCAST_PARAMETERS_NOT_SUPPORTED;
    }
    // Refused here, once, rather than taken and then failed on every picture.
    for (int idx = 0; idx < n; ++idx) {
        const bool own = settings->numberOfSimulcastStreams > 0;
        const int width = own ? settings->simulcastStream[idx].width : settings->width;
        const int height = own ? settings->simulcastStream[idx].height : settings->height;
        if (!takes_picture(width, height)) {
            RTC_LOG(LS_ERROR) << "OpenH264 takes no " << width << "x" << height
                              << " picture: each side from " << kMinPictureSide
                              << " pixels, at most " << kMaxPictureMacroblocks
                              << " macroblocks in all";
            report_error();
            return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }
    }
    const size_t count = static_cast<size_t>(n);
    encoders.resize(count);
    pictures.resize(count);
    encoded_images.resize(count);
    // Relies on at least one stream, as a count of zero would wrap around here.
    downscaled_buffers.resize(count - 1);
    svc_controllers.resize(count);
    layers.resize(count);
    scalability_modes.resize(count);
    tl0sync_limits.resize(count);

    max_payload_size = encoder_settings.max_payload_size;
    number_of_cores = encoder_settings.number_of_cores;
    encoder_thread_limit = encoder_settings.encoder_thread_limit;
    codec_settings = *settings;
    if (codec_settings.numberOfSimulcastStreams == 0) {
        codec_settings.simulcastStream[0].width = codec_settings.width;
        codec_settings.simulcastStream[0].height = codec_settings.height;
    }

    for (size_t i = 0; i < count; ++i) {
        // Layers run opposite to the streams: with three, layers 0, 1, 2 stand for streams 2, 1,
        // 0. Streams are listed from small to large, so the largest picture comes first and the
        // others can be scaled down from it.
        const int idx = n - 1 - static_cast<int>(i);
        const webrtc::SimulcastStream& stream = codec_settings.simulcastStream[idx];

        ISVCEncoder* raw = nullptr;
        if (WelsCreateSVCEncoder(&raw) != 0 || !raw) {
            RTC_LOG(LS_ERROR) << "Failed to create OpenH264 encoder";
            Release();
            report_error();
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        int trace_level = WELS_LOG_QUIET;
        raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level);
        // Uninitialize on a never-initialized instance is a no-op in OpenH264.
        encoders[i] = EncoderPtr(raw);

        LayerConfig& layer = layers[i];
        layer.simulcast_index = idx;
        // Starts as stopped so that SetRates, called at the end, sees a change to sending and
        // requests the first key frame.
        layer.sending = false;
        layer.width = stream.width;
        layer.height = stream.height;
        layer.max_frame_rate = static_cast<float>(codec_settings.maxFramerate);
        layer.frame_dropping_on = codec_settings.GetFrameDropEnabled();
        layer.key_frame_interval = codec_settings.H264()->keyFrameInterval;
        // The larger of the codec-wide and per-stream counts wins: 1 and 3 give 3.
        layer.num_temporal_layers = std::max<int>(codec_settings.H264()->numberOfTemporalLayers,
                                                  stream.numberOfTemporalLayers);
        // Converts kilobits to bits per second: 300 becomes 300000. This is the rate of the whole
        // codec; SetRates later sets the layer's own share.
        layer.target_bps = codec_settings.startBitrate * kBitsPerKilobit;
        layer.max_bps = codec_settings.maxBitrate * kBitsPerKilobit;

        if (i > 0) {
            const int chroma_stride = webrtc::HalfRoundedUp(layer.width);
            downscaled_buffers[i - 1] = webrtc::I420Buffer::Create(
                layer.width, layer.height, layer.width, chroma_stride, chroma_stride);
        }

        // Needs encoders[i] and layers[i] filled in: the library defaults come from the one, sizes
        // and rates from the other.
        const SEncParamExt params = create_encoder_params(i);
        if (encoders[i]->InitializeExt(&params) != 0 || (i > 0 && !downscaled_buffers[i - 1])) {
            RTC_LOG(LS_ERROR) << "Failed to initialize OpenH264 encoder";
            Release();
            report_error();
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        int format = videoFormatI420;
        encoders[i]->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

        webrtc::EncodedImage& image = encoded_images[i];
        image.SetEncodedData(webrtc::EncodedImageBuffer::Create(
            webrtc::CalcBufferSize(webrtc::VideoType::kI420, stream.width, stream.height)));
        image._encodedWidth = static_cast<uint32_t>(stream.width);
        image._encodedHeight = static_cast<uint32_t>(stream.height);
        image.set_size(0);

        // Temporal ids stay below the layer count, so with this start value the first picture
        // above the base layer can count as a sync point.
        tl0sync_limits[i] = static_cast<uint8_t>(layer.num_temporal_layers);
        // Counts other than 1 to 3 have no mode and leave the controller null; Encode then sends
        // pictures without generic frame info.
        scalability_modes[i] = scalability_mode_from_temporal_layers(layer.num_temporal_layers);
        if (scalability_modes[i]) {
            svc_controllers[i] = webrtc::CreateScalabilityStructure(*scalability_modes[i]);
            if (!svc_controllers[i]) {
                RTC_LOG(LS_ERROR) << "Failed to create scalability structure";
                Release();
                report_error();
                return WEBRTC_VIDEO_CODEC_ERROR;
            }
        }
    }

    // Splits the start bitrate over the streams just as a later rate update would, so only streams
    // that get a share begin to send.
    webrtc::SimulcastRateAllocator allocator(env, codec_settings);
    const auto allocation = allocator.Allocate(
        webrtc::VideoBitrateAllocationParameters(codec_settings.startBitrate * kBitsPerKilobit,
                                                 static_cast<double>(codec_settings.maxFramerate)));
    SetRates(RateControlParameters(allocation, static_cast<double>(codec_settings.maxFramerate)));
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t H264Encoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* new_callback) {
    callback = new_callback;
    return WEBRTC_VIDEO_CODEC_OK;
}

// Drops what was built per layer but keeps the callback, the settings and the reporting flags.
// Calling it again, or on a fresh object, does no harm, which the destructor and InitEncode depend
// on.
int32_t H264Encoder::Release() {
    // The last layer's instance goes first.
    while (!encoders.empty()) encoders.pop_back();
    downscaled_buffers.clear();
    layers.clear();
    encoded_images.clear();
    pictures.clear();
    scalability_modes.clear();
    svc_controllers.clear();
    tl0sync_limits.clear();
    resized_input = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
}

std::optional<webrtc::ScalabilityMode> H264Encoder::scalability_mode_from_temporal_layers(
    int num_temporal_layers) {
    switch (num_temporal_layers) {
        case 1:
            return webrtc::ScalabilityMode::kL1T1;
        case 2:
            return webrtc::ScalabilityMode::kL1T2;
        case 3:
            return webrtc::ScalabilityMode::kL1T3;
        default:
            return std::nullopt;
    }
}

webrtc::VideoFrameType H264Encoder::convert_to_video_frame_type(int type) {
    switch (type) {
        case videoFrameTypeIDR:
            return webrtc::VideoFrameType::kVideoFrameKey;
        case videoFrameTypeI:
        case videoFrameTypeP:
        case videoFrameTypeSkip:
        case videoFrameTypeIPMixed:
            return webrtc::VideoFrameType::kVideoFrameDelta;
        default:
            return webrtc::VideoFrameType::kEmptyFrame;
    }
}

// Goes from the largest size down, and a picture with too few cores for one test falls through to
// the next. 1920x1080 on 8 cores misses the first test, which needs more than 8, and gets at most
// 3 threads; 1280x720 on 4 cores gets at most 2. The limit can only lower these numbers.
int H264Encoder::number_of_threads(std::optional<int> limit, int width, int height, int cores) {
    if (!limit) return 1;
    const int64_t pixels = int64_t{width} * height;
    if (pixels >= 1920 * 1080 && cores > 8) return std::min(*limit, 8);
    if (pixels > 1280 * 960 && cores >= 6) return std::min(*limit, 3);
    if (pixels > 640 * 480 && cores >= 3) return std::min(*limit, 2);
    return 1;
}

// Each stream has its own instance, so OpenH264 sees a single spatial layer. Size, frame rate and
// bitrate are therefore given twice, for the whole and for that layer, and have to agree.
SEncParamExt H264Encoder::create_encoder_params(size_t i) const {
    const LayerConfig& layer = layers[i];
    SEncParamExt params;
    std::memset(&params, 0, sizeof(params));
    encoders[i]->GetDefaultParams(&params);
    params.iUsageType = codec_settings.mode == webrtc::VideoCodecMode::kScreensharing
                            ? SCREEN_CONTENT_REAL_TIME
                            : CAMERA_VIDEO_REAL_TIME;
    params.iPicWidth = layer.width;
    params.iPicHeight = layer.height;
    params.iTargetBitrate = static_cast<int>(layer.target_bps);
    params.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    params.iRCMode = RC_BITRATE_MODE;
    params.fMaxFrameRate = layer.max_frame_rate;
    // Lets rate control skip whole pictures, for which Encode then gets no bytes.
    params.bEnableFrameSkip = layer.frame_dropping_on;
    params.uiIntraPeriod = static_cast<unsigned int>(layer.key_frame_interval);
    params.eSpsPpsIdStrategy = SPS_LISTING;
    params.uiMaxNalSize = 0;
    params.iMultipleThreadIdc =
        number_of_threads(encoder_thread_limit, layer.width, layer.height, number_of_cores);
    SSpatialLayerConfig& spatial = params.sSpatialLayers[0];
    spatial.iVideoWidth = layer.width;
    spatial.iVideoHeight = layer.height;
    spatial.fFrameRate = layer.max_frame_rate;
    spatial.iSpatialBitrate = static_cast<int>(layer.target_bps);
    spatial.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    params.iTemporalLayerNum = layer.num_temporal_layers;
    // Two temporal layers get 1 reference picture, three get 2; a single layer keeps the library
    // default.
    if (layer.num_temporal_layers > 1) params.iNumRefFrame = layer.num_temporal_layers - 1;
    spatial.sSliceArgument.uiSliceNum = 1;
    spatial.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    const OpenH264Version version = WelsGetCodecVersion();
    RTC_LOG(LS_VERBOSE) << "OpenH264 version is " << version.uMajor << "." << version.uMinor;
    return params;
}

void H264Encoder::SetRates(const RateControlParameters& parameters) {
    if (encoders.empty()) {
        RTC_LOG(LS_VERBOSE) << "SetRates() while uninitialized.";
        return;
    }
    // Below 1 the whole-number maxFramerate would become 0, a value InitEncode refuses. A rate of
    // 29.97 is stored there as 29, while the layers keep the fraction.
    if (parameters.framerate_fps < 1.0) {
        RTC_LOG(LS_VERBOSE) << "Invalid frame rate: " << parameters.framerate_fps;
        return;
    }
    // A total of zero pauses the layers but keeps their targets and frame rate; the next positive
    // rate resumes them with a key frame.
    if (parameters.bitrate.get_sum_bps() == 0) {
        for (LayerConfig& layer : layers) layer.set_stream_state(false);
        return;
    }
    codec_settings.maxFramerate = static_cast<uint32_t>(parameters.framerate_fps);
    const size_t n = encoders.size();
    for (size_t i = 0; i < n; ++i) {
        LayerConfig& layer = layers[i];
        // Bitrates are indexed by stream, so the order is reversed again: of three layers, layer 0
        // reads stream 2. The sum covers all temporal layers, because one instance encodes them
        // together.
        const size_t idx = n - 1 - i;
        layer.target_bps = parameters.bitrate.GetSpatialLayerSum(idx);
        layer.max_frame_rate = static_cast<float>(parameters.framerate_fps);
        if (layer.target_bps > 0) {
            layer.set_stream_state(true);
            SBitrateInfo bitrate{};
            bitrate.iLayer = SPATIAL_LAYER_ALL;
            bitrate.iBitrate = static_cast<int>(layer.target_bps);
            encoders[i]->SetOption(ENCODER_OPTION_BITRATE, &bitrate);
            encoders[i]->SetOption(ENCODER_OPTION_FRAME_RATE, &layer.max_frame_rate);
        } else {
            // The instance stays alive with its last options, ready to resume.
            layer.set_stream_state(false);
        }
    }
}

// Joins the output for one picture into one buffer. Lengths are checked and added first, so a
// negative length or an overflowing sum returns false before the image is touched. The NAL units
// of a layer lie back to back at pBsBuf, so one copy per layer is enough: lengths 10 and 8 in the
// first layer and 500 in the second give 518 bytes, copied to offsets 0 and 18.
bool H264Encoder::rtp_fragmentize(webrtc::EncodedImage& image, const SFrameBSInfo& info) {
    size_t total = 0;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& bs = info.sLayerInfo[layer];
        for (int nal = 0; nal < bs.iNalCount; ++nal) {
            const int length = bs.pNalLengthInByte[nal];
            if (length < 0 ||
                static_cast<size_t>(length) > std::numeric_limits<size_t>::max() - total) {
                return false;
            }
            total += static_cast<size_t>(length);
        }
    }
    // A new buffer per picture leaves the previous bytes intact for a receiver that still holds
    // them.
    auto buffer = webrtc::EncodedImageBuffer::Create(total);
    size_t offset = 0;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& bs = info.sLayerInfo[layer];
        size_t layer_size = 0;
        for (int nal = 0; nal < bs.iNalCount; ++nal) layer_size += bs.pNalLengthInByte[nal];
        if (layer_size > 0) std::memcpy(buffer->data() + offset, bs.pBsBuf, layer_size);
        offset += layer_size;
    }
    image.SetEncodedData(buffer);
    image.set_size(total);
    return true;
}

// The callback runs inside this call, once per delivered picture. A failing layer ends the call
// with an error, though layers before it may already have delivered theirs.
int32_t H264Encoder::Encode(const webrtc::VideoFrame& frame,
                            const std::vector<webrtc::VideoFrameType>* frame_types) {
    if (encoders.empty()) {
        report_error();
        return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    }
    if (!callback) {
        RTC_LOG(LS_VERBOSE) << "InitEncode() has been called, but a callback function has not "
                               "been set with RegisterEncodeCompleteCallback()";
        report_error();
        return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    }
    const webrtc::scoped_refptr<webrtc::VideoFrameBuffer> frame_buffer = frame.video_frame_buffer();
    // pictures[0] holds bare pointers into this buffer, so the reference has to last until the
    // loop is over.
    webrtc::scoped_refptr<webrtc::I420BufferInterface> input =
        frame_buffer ? frame_buffer->ToI420() : nullptr;
    if (!input) {
        RTC_LOG(LS_ERROR) << "Failed to convert "
                          << (frame_buffer
                                  ? webrtc::VideoFrameBufferTypeToString(frame_buffer->type())
                                  : "null")
                          << " image to I420. Can't encode frame.";
        return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
    }
    // OpenH264 reads the picture at the layer's size: a frame of any other size is scaled to it
    // rather than read past its end.
    if (input->width() != layers[0].width || input->height() != layers[0].height) {
        if (!resized_input || resized_input->width() != layers[0].width ||
            resized_input->height() != layers[0].height) {
            resized_input = webrtc::I420Buffer::Create(layers[0].width, layers[0].height);
            if (!resized_input) return WEBRTC_VIDEO_CODEC_MEMORY;
        }
        resized_input->ScaleFrom(*input);
        input = resized_input;
    }

    // Worked out before the loop, which clears the requests one by one. A single restarted layer
    // thus gives every layer encoded for this frame a key frame, not just itself.
    const bool send_key_frame = std::any_of(
        layers.begin(), layers.end(),
        [](const LayerConfig& layer) { return layer.key_frame_request && layer.sending; });

    for (size_t i = 0; i < encoders.size(); ++i) {
        LayerConfig& layer = layers[i];
        SSourcePicture& picture = pictures[i];
        std::memset(&picture, 0, sizeof(picture));
        picture.iPicWidth = layer.width;
        picture.iPicHeight = layer.height;
        picture.iColorFormat = videoFormatI420;
        picture.uiTimeStamp = frame.ntp_time_ms();
        if (i == 0) {
            picture.iStride[0] = input->StrideY();
            picture.iStride[1] = input->StrideU();
            picture.iStride[2] = input->StrideV();
            picture.pData[0] = const_cast<uint8_t*>(input->DataY());
            picture.pData[1] = const_cast<uint8_t*>(input->DataU());
            picture.pData[2] = const_cast<uint8_t*>(input->DataV());
        } else {
            // Scaled from the layer before, not from the input: 1280x720 becomes 640x360, then
            // 320x180. This has to precede the check for sending, because a paused layer is still
            // the source for the next one.
            webrtc::I420Buffer& scaled = *downscaled_buffers[i - 1];
            const SSourcePicture& above = pictures[i - 1];
            libyuv::I420Scale(above.pData[0], above.iStride[0], above.pData[1], above.iStride[1],
                              above.pData[2], above.iStride[2], above.iPicWidth, above.iPicHeight,
                              scaled.MutableDataY(), scaled.StrideY(), scaled.MutableDataU(),
                              scaled.StrideU(), scaled.MutableDataV(), scaled.StrideV(),
                              layer.width, layer.height, libyuv::kFilterBox);
            picture.iStride[0] = scaled.StrideY();
            picture.iStride[1] = scaled.StrideU();
            picture.iStride[2] = scaled.StrideV();
            picture.pData[0] = scaled.MutableDataY();
            picture.pData[1] = scaled.MutableDataU();
            picture.pData[2] = scaled.MutableDataV();
        }

        // Frame types are given per simulcast stream, so they are read at the layer's stream.
        const size_t stream = static_cast<size_t>(layer.simulcast_index);
        // A missing or short list expresses no wish for this stream, which is then encoded as
        // usual.
        const bool has_type = frame_types && stream < frame_types->size();
        if (!layer.sending ||
            (has_type && (*frame_types)[stream] == webrtc::VideoFrameType::kEmptyFrame)) {
            continue;
        }
        const bool key_frame =
            send_key_frame ||
            (has_type && (*frame_types)[stream] == webrtc::VideoFrameType::kVideoFrameKey);
        if (key_frame) {
            // Takes effect on the next EncodeFrame, so it has to come before that call.
            encoders[i]->ForceIntraFrame(true);
            layer.key_frame_request = false;
        }

        std::vector<webrtc::LayerFrameConfig> layer_frames;
        if (svc_controllers[i]) layer_frames = svc_controllers[i]->NextFrameConfig(key_frame);

        SFrameBSInfo info;
        std::memset(&info, 0, sizeof(info));
        const int result = encoders[i]->EncodeFrame(&picture, &info);
        if (result != 0) {
            RTC_LOG(LS_ERROR) << "OpenH264 frame encoding failed, EncodeFrame returned " << result
                              << ".";
            report_error();
            return WEBRTC_VIDEO_CODEC_ERROR;
        }

        webrtc::EncodedImage& image = encoded_images[i];
        image._encodedWidth = static_cast<uint32_t>(layer.width);
        image._encodedHeight = static_cast<uint32_t>(layer.height);
        image.SetRtpTimestamp(frame.rtp_timestamp());
        image.SetColorSpace(frame.color_space());
        image._frameType = convert_to_video_frame_type(info.eFrameType);
        image.SetSimulcastIndex(layer.simulcast_index);
        if (!rtp_fragmentize(image, info)) {
            report_error();
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        // A picture skipped by rate control has no bytes, so there is nothing to parse or deliver.
        if (image.size() == 0) continue;

        qp_parser.ParseBitstream(std::span<const uint8_t>(image.data(), image.size()));
        // -1 stands for an unknown QP when the parser found none.
        image.qp_ = qp_parser.GetLastSliceQp().value_or(-1);

        webrtc::CodecSpecificInfo codec_specific;
        codec_specific.codecType = webrtc::kVideoCodecH264;
        webrtc::CodecSpecificInfoH264& h264 = codec_specific.codecSpecific.H264;
        h264 = webrtc::CodecSpecificInfoH264();
        h264.packetization_mode = packetization_mode;
        h264.temporal_idx = webrtc::kNoTemporalIdx;
        h264.idr_frame = info.eFrameType == videoFrameTypeIDR;
        h264.base_layer_sync = false;
        if (layer.num_temporal_layers > 1) {
            const uint8_t tid = info.sLayerInfo[0].uiTemporalId;
            h264.temporal_idx = tid;
            // Marks pictures at which a receiver can step up to a higher temporal layer. The limit
            // drops to the id of each sync picture and is restored by the next base picture. With
            // 3 layers and ids 0, 2, 1, 2, limit 3 makes the first 2 a sync, limit 2 makes the 1 a
            // sync, and limit 1 leaves the last 2 unmarked.
            h264.base_layer_sync = tid > 0 && tid < tl0sync_limits[i];
            if (svc_controllers[i]) {
                if (key_frame) layer_frames = svc_controllers[i]->NextFrameConfig(true);
                // The dependency description comes from the controller's plan, so it would not fit
                // a picture on another temporal layer; such a picture is logged and not delivered.
                if (layer_frames.front().TemporalId() != tid) {
                    RTC_LOG(LS_VERBOSE)
                        << "Encoder produced a frame with temporal id " << static_cast<int>(tid)
                        << ", expected " << layer_frames.front().TemporalId() << ".";
                    continue;
                }
                image.SetTemporalIndex(tid);
            }
            if (h264.base_layer_sync) tl0sync_limits[i] = tid;
            if (tid == 0) tl0sync_limits[i] = static_cast<uint8_t>(layer.num_temporal_layers);
        }
        if (svc_controllers[i]) {
            codec_specific.generic_frame_info =
                svc_controllers[i]->OnEncodeDone(layer_frames.front());
            if (key_frame && codec_specific.generic_frame_info) {
                codec_specific.template_structure = svc_controllers[i]->DependencyStructure();
            }
            codec_specific.scalability_mode = scalability_modes[i];
        }
        // The image is overwritten by the next Encode and codec_specific ends with this pass, so a
        // receiver has to copy what it wants to keep.
        callback->OnEncodedImage(image, &codec_specific);
    }
    return WEBRTC_VIDEO_CODEC_OK;
}

// Reads no layer state, so the answer is the same before and after InitEncode. The size limits are
// the ones InitEncode enforces, which lets a caller avoid a refusal.
webrtc::VideoEncoder::EncoderInfo H264Encoder::GetEncoderInfo() const {
    EncoderInfo info;
    info.implementation_name = "OpenH264";
    info.scaling_settings = ScalingSettings(kLowQpThreshold, kHighQpThreshold);
    info.supports_native_handle = false;
    info.is_hardware_accelerated = false;
    info.supports_simulcast = true;
    info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
    info.min_picture_side = kMinPictureSide;
    info.max_picture_macroblocks = kMaxPictureMacroblocks;
    return info;
}

}  // namespace wrtc::video_factory::openh264
