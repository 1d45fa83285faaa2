/*
 * Drives the OpenH264 encoder through InitEncode, SetRates and Encode, and checks return codes and
 * the images that reach a collecting callback. Frame makes the pictures, while OneStream and
 * ThreeStreams make the codec settings. Two tests also pass the encoded images to an H264Decoder
 * and compare the result with the source picture. An encode that should succeed needs both a
 * registered callback and a successful InitEncode before it. Tests with several steps note how
 * many images were collected before a step and then look only at those added after it.
 */
#include <gtest/gtest.h>

#include <wrtc/video_factory/software/cisco/h264_decoder.hpp>
#include <wrtc/video_factory/software/cisco/h264_encoder.hpp>

#include "h264_test_support.hpp"
#include "kit/base/metrics.h"
#include "kit/video/h264_common.h"
#include "test_sequence.h"

namespace wrtc::video_factory::openh264 {
namespace {

using test::CollectingDecodeCallback;
using test::CollectingEncodeCallback;
using webrtc::VideoFrameType;

constexpr int kFrameRate = 30;
// RTP video timestamps run at 90 kHz, so one frame at 30 fps is 3000 ticks. The division is on
// integers: a frame rate that does not divide 90000 would make the timestamps drift.
constexpr uint32_t kTicksPerFrame = 90000 / kFrameRate;
// Loss notification is off, the encoder is told of two cores, and a payload is at most 1200 bytes.
const webrtc::VideoEncoder::Settings kSettings(webrtc::VideoEncoder::Capabilities(false), 2, 1200);

// Rates are in kbps and the maximum is twice the start rate, so 800 starts at 800 and may rise to
// 1600. The sides are narrowed to 16 bits, which holds the largest one used here, 8192.
webrtc::VideoCodec OneStream(int width, int height, unsigned kbps) {
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecH264;
    codec.width = static_cast<uint16_t>(width);
    codec.height = static_cast<uint16_t>(height);
    codec.startBitrate = kbps;
    codec.maxBitrate = 2 * kbps;
    codec.maxFramerate = kFrameRate;
    return codec;
}

// Streams are listed smallest first: 160x90, 320x180 and 640x360, with targets of 100, 200 and 300
// kbps and maxima of 600, 1200 and 1800. The largest has the size of the codec itself, and all
// three keep its 16:9 shape, which InitEncode insists on.
webrtc::VideoCodec ThreeStreams() {
    webrtc::VideoCodec codec = OneStream(640, 360, 1200);
    codec.numberOfSimulcastStreams = 3;
    const int widths[] = {160, 320, 640};
    for (int i = 0; i < 3; ++i) {
        webrtc::SimulcastStream& s = codec.simulcastStream[i];
        s.width = widths[i];
        s.height = widths[i] * 9 / 16;
        s.minBitrate = 30;
        s.targetBitrate = 100 * (i + 1);
        s.maxBitrate = 600 * (i + 1);
    }
    return codec;
}

// The index sets both the picture content and its time: index 2 gets RTP timestamp 5000 + 2 * 3000
// = 11000 and NTP time 66 ms. Indices must rise from one Encode to the next for time to move
// forward.
webrtc::VideoFrame Frame(int width, int height, int index) {
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(webrtc::test::MovingPicture(width, height, index))
        .set_rtp_timestamp(5000 + static_cast<uint32_t>(index) * kTicksPerFrame)
        .set_ntp_time_ms(index * 33)
        .build();
}

// The payload offset points just past the start code, at the NAL header byte that carries the
// type. An image with no NAL unit of the wanted type gives 0.
int CountNalus(const webrtc::EncodedImage& image, uint8_t type) {
    int count = 0;
    const std::span<const uint8_t> bytes(image.data(), image.size());
    for (const auto& nalu : webrtc::H264::FindNaluIndices(bytes)) {
        if (webrtc::H264::ParseNaluType(bytes[nalu.payload_start_offset]) == type) ++count;
    }
    return count;
}

// The decoder is handed the address of the callback, so the callback has to outlive it. Callers
// declare the callback first, which makes it the later of the two to be destroyed. Configure is
// checked with EXPECT because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<H264Decoder> ConfiguredDecoder(CollectingDecodeCallback& callback) {
    auto decoder = std::make_unique<H264Decoder>();
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    EXPECT_TRUE(decoder->Configure(settings));
    decoder->RegisterDecodeCompleteCallback(&callback);
    return decoder;
}

TEST(H264EncoderTest, BadSettingsAreRefused) {
    // Metrics are shared by the whole process, so samples left by earlier tests would spoil the
    // exact counts below.
    webrtc::metrics::Reset();
    H264Encoder encoder(webrtc::CreateEnvironment());
    webrtc::VideoCodec vp8 = OneStream(640, 360, 500);
    vp8.codecType = webrtc::kVideoCodecVP8;
    webrtc::VideoCodec no_rate = OneStream(640, 360, 500);
    no_rate.maxFramerate = 0;
    webrtc::VideoCodec no_width = OneStream(0, 360, 500);
    // The cast gives the null entry the same pointer type as the others; a bare nullptr would keep
    // the list from having one element type. Null must be refused with the same code as a wrong
    // codec, a zero frame rate or a zero width.
    for (const webrtc::VideoCodec* codec :
         {&vp8, &no_rate, &no_width, static_cast<webrtc::VideoCodec*>(nullptr)}) {
        EXPECT_EQ(encoder.InitEncode(codec, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    }
    // Each event once per object, however often it happens.
    EXPECT_EQ(webrtc::metrics::NumEvents("WebRTC.Video.H264EncoderImpl.Event", 0), 1);
    // Four refused calls on the same encoder still leave a single sample of each value.
    EXPECT_EQ(webrtc::metrics::NumEvents("WebRTC.Video.H264EncoderImpl.Event", 1), 1);

    // At 160x90 the lowest stream has the shape of 640x360, but at 160x100 it is 16:10. That gets
    // the simulcast error code, not the general parameter error.
    webrtc::VideoCodec uneven = ThreeStreams();
    uneven.simulcastStream[0].height = 100;  // another aspect ratio
    EXPECT_EQ(encoder.InitEncode(&uneven, kSettings),
              WEBRTC_VIDEO_CODEC_ERR_SIMULCAST_PARAMETERS_NOT_SUPPORTED);
}

// OpenH264 takes sides of 16 pixels and more, and at most 36864 macroblocks: any other picture
// is refused at once, with nothing taken, rather than failed on every frame.
TEST(H264EncoderTest, PicturesOpenH264CannotTakeAreRefusedAtInit) {
    // The result is what InitEncode has to return, and it also decides what the Encode call after
    // it is expected to do.
    struct SizeCase {
        int width, height;
        int32_t result;
    };
    // Both limits are probed separately. 8192x8 has few macroblocks but a side under 16. 4112x2304
    // is 257 * 144 = 37008 macroblocks, over 36864. 4104 is 256.5 macroblocks wide and counts as
    // 257; rounding down would give 256 * 144 = 36864 and let it through. 8192x16 is long but only
    // 512 macroblocks.
    const SizeCase cases[] = {
        {8, 8, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
        {15, 15, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
        {16, 8, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
        {2, 2, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
        {8192, 8, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
        {4112, 2304, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
        {8192, 4320, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
        {4104, 2304, WEBRTC_VIDEO_CODEC_ERR_PARAMETER},
        {16, 16, WEBRTC_VIDEO_CODEC_OK},
        {8192, 16, WEBRTC_VIDEO_CODEC_OK},
        {16, 8192, WEBRTC_VIDEO_CODEC_OK},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // A new encoder for each case keeps an earlier success from hiding a refusal.
        H264Encoder encoder(webrtc::CreateEnvironment());
        CollectingEncodeCallback encoded;
        encoder.RegisterEncodeCompleteCallback(&encoded);
        const webrtc::VideoCodec codec = OneStream(c.width, c.height, 500);
        ASSERT_EQ(encoder.InitEncode(&codec, kSettings), c.result);
        // Accepted sizes have to encode a real picture too, so the limits at init agree with what
        // the codec library takes.
        if (c.result == WEBRTC_VIDEO_CODEC_OK) {
            EXPECT_EQ(encoder.Encode(Frame(c.width, c.height, 0), nullptr), WEBRTC_VIDEO_CODEC_OK);
            EXPECT_EQ(encoded.images.size(), 1u);
        } else if (c.result != WEBRTC_VIDEO_CODEC_OK) {
            // The callback is registered, so this code can only come from the refused InitEncode,
            // which must leave the encoder unready.
            EXPECT_EQ(encoder.Encode(Frame(c.width, c.height, 0), nullptr),
                      WEBRTC_VIDEO_CODEC_UNINITIALIZED);
        }
    }
    // A simulcast layer below what OpenH264 takes refuses the whole: 8192x16 over 4096x8.
    webrtc::VideoCodec tall = OneStream(8192, 16, 500);
    // 4096x8 and 8192x16 have the same 512:1 shape, so the aspect ratio check is not what refuses
    // them. Stream 1 alone would be accepted, as the table shows; the 8 rows of stream 0 are
    // enough to refuse the whole configuration.
    tall.numberOfSimulcastStreams = 2;
    tall.simulcastStream[0] = {.width = 4096,
                               .height = 8,
                               .maxFramerate = kFrameRate,
                               .numberOfTemporalLayers = 1,
                               .maxBitrate = 500,
                               .targetBitrate = 200,
                               .minBitrate = 30};
    tall.simulcastStream[1] = tall.simulcastStream[0];
    tall.simulcastStream[1].width = 8192;
    tall.simulcastStream[1].height = 16;
    H264Encoder encoder(webrtc::CreateEnvironment());
    EXPECT_EQ(encoder.InitEncode(&tall, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
}

// Either missing piece gives the same code: the first Encode has neither settings nor callback,
// the second has settings only.
TEST(H264EncoderTest, EncodeNeedsInitAndCallback) {
    H264Encoder encoder(webrtc::CreateEnvironment());
    EXPECT_EQ(encoder.Encode(Frame(64, 64, 0), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    const webrtc::VideoCodec codec = OneStream(64, 64, 100);
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(encoder.Encode(Frame(64, 64, 0), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
}

// A buffer that cannot be turned into I420: it reports a native type and its conversion returns
// null. Its size equals the 64x64 the encoder is set up for, so a size mismatch plays no part in
// the failure.
class NativeBuffer : public webrtc::VideoFrameBuffer {
public:
    Type type() const override { return Type::kNative; }
    int width() const override { return 64; }
    int height() const override { return 64; }
    webrtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
};

// Setup is complete here, so the null conversion is the one thing that can fail. Encode has to
// report it through its return value and deliver no image.
TEST(H264EncoderTest, UnconvertibleInputIsAnEncoderFailure) {
    H264Encoder encoder(webrtc::CreateEnvironment());
    CollectingEncodeCallback encoded;
    encoder.RegisterEncodeCompleteCallback(&encoded);
    const webrtc::VideoCodec codec = OneStream(64, 64, 100);
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    const auto frame = webrtc::VideoFrame::Builder()
                           .set_video_frame_buffer(webrtc::make_ref_counted<NativeBuffer>())
                           .build();
    EXPECT_EQ(encoder.Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_ENCODER_FAILURE);
    EXPECT_TRUE(encoded.images.empty());
}

// Checks the static mapping functions and the layer's start and stop logic directly, without an
// encoder object.
TEST(H264EncoderTest, HelperTables) {
    // The limit is optional: an empty one and a number are different cases.
    struct Threads {
        std::optional<int> limit;
        int width, height, cores, expected;
    };
    // The limit caps the count but does not set it. With a limit of 4 at 1920x1080, ten cores give
    // 4 threads and eight give 3; at 1280x720, three cores give 2 and two give 1. A small picture
    // stays at 1 even with sixteen cores, and so does a large one when no limit is given.
    const Threads threads[] = {
        {std::nullopt, 1920, 1080, 16, 1},
        {4, 1920, 1080, 10, 4},
        {4, 1920, 1080, 8, 3},
        {4, 640, 480, 16, 1},
        {4, 1280, 720, 3, 2},
        {1, 1280, 720, 4, 1},
        {12, 3840, 2160, 12, 8},
        {4, 1280, 720, 2, 1},
    };
    for (const Threads& t : threads) {
        EXPECT_EQ(H264Encoder::number_of_threads(t.limit, t.width, t.height, t.cores), t.expected)
            << t.width << "x" << t.height << " cores " << t.cores;
    }
    EXPECT_EQ(H264Encoder::scalability_mode_from_temporal_layers(1),
              webrtc::ScalabilityMode::kL1T1);
    EXPECT_EQ(H264Encoder::scalability_mode_from_temporal_layers(2),
              webrtc::ScalabilityMode::kL1T2);
    EXPECT_EQ(H264Encoder::scalability_mode_from_temporal_layers(3),
              webrtc::ScalabilityMode::kL1T3);
    // Only one to three temporal layers have a mode; the counts on either side give an empty
    // optional.
    EXPECT_FALSE(H264Encoder::scalability_mode_from_temporal_layers(0));
    EXPECT_FALSE(H264Encoder::scalability_mode_from_temporal_layers(4));
    EXPECT_EQ(H264Encoder::convert_to_video_frame_type(videoFrameTypeIDR),
              VideoFrameType::kVideoFrameKey);
    for (int type : {videoFrameTypeI, videoFrameTypeP, videoFrameTypeSkip, videoFrameTypeIPMixed}) {
        EXPECT_EQ(H264Encoder::convert_to_video_frame_type(type), VideoFrameType::kVideoFrameDelta);
    }
    EXPECT_EQ(H264Encoder::convert_to_video_frame_type(videoFrameTypeInvalid),
              VideoFrameType::kEmptyFrame);

    // Sending is switched off by hand so that the next call is a real change from stopped to
    // sending, which is what raises the key frame request.
    LayerConfig layer;
    layer.sending = false;
    layer.set_stream_state(true);
    EXPECT_TRUE(layer.key_frame_request);
    // The request is cleared by hand; otherwise the check after the repeated call could not tell a
    // new request from the old one.
    layer.key_frame_request = false;
    layer.set_stream_state(true);  // already sending: no new key frame
    EXPECT_FALSE(layer.key_frame_request);
    layer.set_stream_state(false);
    EXPECT_FALSE(layer.sending);
}

TEST(H264EncoderTest, EncoderInfo) {
    H264Encoder encoder(webrtc::CreateEnvironment());
    // Asked before InitEncode, so these values have to be available from an encoder that has no
    // settings yet.
    const auto info = encoder.GetEncoderInfo();
    EXPECT_EQ(info.implementation_name, "OpenH264");
    // The thresholds are optional and are dereferenced below, so the test stops here if they are
    // absent. Low and high are QP values.
    ASSERT_TRUE(info.scaling_settings.thresholds);
    EXPECT_EQ(info.scaling_settings.thresholds->low, 24);
    EXPECT_EQ(info.scaling_settings.thresholds->high, 37);
    EXPECT_TRUE(info.supports_simulcast);
    EXPECT_FALSE(info.is_hardware_accelerated);
    EXPECT_FALSE(info.supports_native_handle);
    EXPECT_EQ(info.preferred_pixel_formats,
              std::vector<webrtc::VideoFrameBuffer::Type>{webrtc::VideoFrameBuffer::Type::kI420});
    // What the send pipeline fits pictures into.
    EXPECT_EQ(info.min_picture_side, 16);
    // 36864 is 256 * 144 macroblocks, a picture of 4096x2304. InitEncode refuses what exceeds it,
    // as the size test checks.
    EXPECT_EQ(info.max_picture_macroblocks, 36864);
}

// One sequence to encode and decode. The rate is the start rate given to OneStream, so the
// encoder's maximum is twice as high.
struct RoundTrip {
    int width, height;
    unsigned kbps;
    int frames;
    double min_psnr;  // average over the sequence, all planes
};

TEST(H264EncoderTest, RoundTripsAMovingSequenceThroughTheDecoder) {
    // Floors a few dB under what OpenH264 reaches on this sequence at these rates.
    const RoundTrip cases[] = {{640, 360, 800, 8, 44.0}, {1280, 720, 2000, 5, 42.0}};
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Encoder, decoder and both callbacks are new for each case, so the first frame is a key
        // frame every time and the collected counts start at zero.
        H264Encoder encoder(webrtc::CreateEnvironment());
        CollectingEncodeCallback encoded;
        encoder.RegisterEncodeCompleteCallback(&encoded);
        const webrtc::VideoCodec codec = OneStream(c.width, c.height, c.kbps);
        ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
        CollectingDecodeCallback decoded;
        auto decoder = ConfiguredDecoder(decoded);
        double psnr_sum = 0;
        for (int i = 0; i < c.frames; ++i) {
            const webrtc::VideoFrame frame = Frame(c.width, c.height, i);
            ASSERT_EQ(encoder.Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_OK);
            // The image has to be there when Encode returns. Without exactly one image per frame,
            // back() below would belong to another picture.
            ASSERT_EQ(encoded.images.size(), static_cast<size_t>(i + 1));
            const webrtc::EncodedImage& image = encoded.images.back();
            const webrtc::CodecSpecificInfo& info = encoded.infos.back();
            EXPECT_EQ(image.IsKey(), i == 0);
            EXPECT_EQ(info.codecSpecific.H264.idr_frame, i == 0);
            EXPECT_EQ(info.codecSpecific.H264.packetization_mode,
                      webrtc::H264PacketizationMode::NonInterleaved);
            // With a single temporal layer the index is reported as absent rather than as 0.
            EXPECT_EQ(info.codecSpecific.H264.temporal_idx, webrtc::kNoTemporalIdx);
            EXPECT_EQ(info.scalability_mode, webrtc::ScalabilityMode::kL1T1);
            EXPECT_EQ(image.RtpTimestamp(), frame.rtp_timestamp());
            EXPECT_EQ(image.SimulcastIndex(), 0);
            // One slice per picture; parameter sets ride with the key frame.
            EXPECT_EQ(
                CountNalus(image, webrtc::H264::kIdr) + CountNalus(image, webrtc::H264::kSlice), 1);
            // Only the first image carries an SPS, so a decoder has to start with that one.
            EXPECT_EQ(CountNalus(image, webrtc::H264::kSps), i == 0 ? 1 : 0);
            // Images are decoded in the order they were encoded, because each delta frame builds
            // on pictures before it.
            ASSERT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK);
            ASSERT_EQ(decoded.frames.size(), static_cast<size_t>(i + 1));
            // The encoder's QP is the one the decoder side reads from the same slice.
            ASSERT_TRUE(decoded.qps.back());
            // The QP is empty when the decoder reports through the one-argument Decoded, hence the
            // check before it is dereferenced.
            EXPECT_EQ(image.qp_, *decoded.qps.back());
            // The decoded picture is compared with the source of the same index, so a decoder that
            // lagged by one frame would show up as a low value.
            psnr_sum +=
                webrtc::test::I420Psnr(*frame.video_frame_buffer()->ToI420(),
                                       *decoded.frames.back().video_frame_buffer()->ToI420());
        }
        // This is the mean of the per-frame dB values, not the PSNR of the mean error, so good
        // frames can partly offset a poor one.
        const double psnr = psnr_sum / c.frames;
        std::printf("H264 %dx%d @ %u kbps: %.2f dB\n", c.width, c.height, c.kbps, psnr);
        EXPECT_GE(psnr, c.min_psnr);
    }
}

// All frames are encoded first and the collected images are then sorted by stream, which shows
// that each stream can be decoded without the others.
TEST(H264EncoderTest, SimulcastLayersEachDecode) {
    H264Encoder encoder(webrtc::CreateEnvironment());
    CollectingEncodeCallback encoded;
    encoder.RegisterEncodeCompleteCallback(&encoded);
    const webrtc::VideoCodec codec = ThreeStreams();
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    constexpr int kFrames = 4;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(encoder.Encode(Frame(640, 360, i), nullptr), WEBRTC_VIDEO_CODEC_OK);
    }
    // Four frames in three streams make 12 images. Each frame delivers streams 2, 1, 0 in turn, so
    // image 2 is the smallest stream of the first frame.
    ASSERT_EQ(encoded.images.size(), 3u * kFrames);
    // Layer 0 encodes the largest stream and is delivered first.
    EXPECT_EQ(encoded.images[0].SimulcastIndex(), 2);
    EXPECT_EQ(encoded.images[0]._encodedWidth, 640u);
    EXPECT_EQ(encoded.images[2].SimulcastIndex(), 0);
    const int widths[] = {160, 320, 640};
    for (int stream = 0; stream < 3; ++stream) {
        SCOPED_TRACE(stream);
        CollectingDecodeCallback decoded;
        // Each stream is a separate H.264 sequence with its own references, so it gets its own
        // decoder.
        auto decoder = ConfiguredDecoder(decoded);
        for (const auto& image : encoded.images) {
            // An image with no simulcast index matches no stream; it would be skipped here and
            // missed by the frame count below.
            if (image.SimulcastIndex() != stream) continue;
            ASSERT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK);
        }
        ASSERT_EQ(decoded.frames.size(), static_cast<size_t>(kFrames));
        const webrtc::VideoFrame& last = decoded.frames.back();
        EXPECT_EQ(last.width(), widths[stream]);
        EXPECT_EQ(last.height(), widths[stream] * 9 / 16);
        // The smaller streams were scaled down before encoding, so the last source picture is
        // scaled to the stream's size for the comparison. Its index is kFrames - 1, the last one
        // given to Encode.
        auto reference = webrtc::I420Buffer::Create(last.width(), last.height());
        reference->ScaleFrom(*webrtc::test::MovingPicture(640, 360, kFrames - 1));
        EXPECT_GE(webrtc::test::I420Psnr(*reference, *last.video_frame_buffer()->ToI420()), 30.0);
    }
}

// Returns the simulcast indices of the key frames from the given position on, in delivery order.
// The index is dereferenced, so every key image must carry one. A position equal to the list's
// size gives an empty result.
std::vector<int> KeyStreams(const CollectingEncodeCallback& encoded, size_t from) {
    std::vector<int> keys;
    for (size_t i = from; i < encoded.images.size(); ++i) {
        if (encoded.images[i].IsKey()) keys.push_back(*encoded.images[i].SimulcastIndex());
    }
    return keys;
}

// Works like KeyStreams but takes delta frames as well, so a stream missing from the result
// delivered nothing.
std::vector<int> DeliveredStreams(const CollectingEncodeCallback& encoded, size_t from) {
    std::vector<int> streams;
    for (size_t i = from; i < encoded.images.size(); ++i) {
        streams.push_back(*encoded.images[i].SimulcastIndex());
    }
    return streams;
}

// The frame type list is ordered by simulcast stream, smallest first, while the encoder's layers
// run from the largest down. Entry 0 therefore belongs to the last layer, and this test fails if
// the two orders are mixed up.
TEST(H264EncoderTest, FrameTypesAreReadPerSimulcastStream) {
    H264Encoder encoder(webrtc::CreateEnvironment());
    CollectingEncodeCallback encoded;
    encoder.RegisterEncodeCompleteCallback(&encoded);
    const webrtc::VideoCodec codec = ThreeStreams();
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    // With no frame type list, the first frame is still a key frame in every stream.
    ASSERT_EQ(encoder.Encode(Frame(640, 360, 0), nullptr), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(KeyStreams(encoded, 0), (std::vector<int>{2, 1, 0}));

    // A key frame for simulcast stream 0 forces an intra frame on that stream's layer only.
    size_t from = encoded.images.size();
    const std::vector<VideoFrameType> key_low = {VideoFrameType::kVideoFrameKey,
                                                 VideoFrameType::kVideoFrameDelta,
                                                 VideoFrameType::kVideoFrameDelta};
    // If entry 0 were applied to the first layer, the key frame would show up in stream 2 instead.
    ASSERT_EQ(encoder.Encode(Frame(640, 360, 1), &key_low), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(KeyStreams(encoded, from), std::vector<int>{0});

    // Dropping stream 0 drops stream 0, not the layer at position 0 (the largest stream).
    from = encoded.images.size();
    const std::vector<VideoFrameType> drop_low = {VideoFrameType::kEmptyFrame,
                                                  VideoFrameType::kVideoFrameDelta,
                                                  VideoFrameType::kVideoFrameDelta};
    // The same mix-up would lose the largest stream here and deliver streams 1 and 0.
    ASSERT_EQ(encoder.Encode(Frame(640, 360, 2), &drop_low), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(DeliveredStreams(encoded, from), (std::vector<int>{2, 1}));
}

// Follows the layers through a series of rate changes: ignored, all stopped, one restarted, all
// restarted. The steps depend on each other, as each starts from the sending state the one before
// it left.
TEST(H264EncoderTest, RatesStopAndRestartLayersWithKeyFrames) {
    H264Encoder encoder(webrtc::CreateEnvironment());
    CollectingEncodeCallback encoded;
    encoder.RegisterEncodeCompleteCallback(&encoded);
    const webrtc::VideoCodec codec = ThreeStreams();
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encoder.Encode(Frame(640, 360, 0), nullptr), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encoder.Encode(Frame(640, 360, 1), nullptr), WEBRTC_VIDEO_CODEC_OK);

    // A frame rate below one changes nothing.
    encoder.SetRates({webrtc::VideoBitrateAllocation(), 0.5});
    size_t from = encoded.images.size();
    ASSERT_EQ(encoder.Encode(Frame(640, 360, 2), nullptr), WEBRTC_VIDEO_CODEC_OK);
    // The allocation in the ignored call was empty, so applying it would have stopped all three
    // streams.
    EXPECT_EQ(DeliveredStreams(encoded, from).size(), 3u);

    // No bitrate: every layer stops.
    encoder.SetRates({webrtc::VideoBitrateAllocation(), 30.0});
    from = encoded.images.size();
    ASSERT_EQ(encoder.Encode(Frame(640, 360, 3), nullptr), WEBRTC_VIDEO_CODEC_OK);
    // With every layer stopped, Encode still succeeds; it just delivers nothing.
    EXPECT_EQ(encoded.images.size(), from);

    // Only the middle stream gets bitrate: it restarts with a key frame, alone.
    webrtc::VideoBitrateAllocation middle;
    // The first argument picks the simulcast stream and the rate is in bits per second, so stream
    // 1 gets 300 kbps.
    middle.SetBitrate(1, 0, 300000);
    encoder.SetRates({middle, 30.0});
    ASSERT_EQ(encoder.Encode(Frame(640, 360, 4), nullptr), WEBRTC_VIDEO_CODEC_OK);
    // The position still dates from before the stopped frame. As that frame added nothing, the
    // only image after it is the one from this step.
    EXPECT_EQ(DeliveredStreams(encoded, from), std::vector<int>{1});
    EXPECT_EQ(KeyStreams(encoded, from), std::vector<int>{1});

    // When the others start again, every sending layer takes a key frame with them.
    webrtc::VideoBitrateAllocation all;
    for (int s = 0; s < 3; ++s) all.SetBitrate(s, 0, 200000);
    encoder.SetRates({all, 30.0});
    from = encoded.images.size();
    ASSERT_EQ(encoder.Encode(Frame(640, 360, 5), nullptr), WEBRTC_VIDEO_CODEC_OK);
    // Stream 1 was already sending and needed no restart, yet it has to deliver a key frame along
    // with streams 0 and 2.
    EXPECT_EQ(KeyStreams(encoded, from), (std::vector<int>{2, 1, 0}));
    from = encoded.images.size();
    ASSERT_EQ(encoder.Encode(Frame(640, 360, 6), nullptr), WEBRTC_VIDEO_CODEC_OK);
    // A restart asks for one key frame only, so the next picture is a delta frame in every stream.
    EXPECT_TRUE(KeyStreams(encoded, from).empty());
}

// Frames have to alternate between temporal layers 0 and 1, and the H264 fields, the image and the
// generic frame info must agree on which one each belongs to.
TEST(H264EncoderTest, TwoTemporalLayersAlternateWithBaseLayerSync) {
    H264Encoder encoder(webrtc::CreateEnvironment());
    CollectingEncodeCallback encoded;
    encoder.RegisterEncodeCompleteCallback(&encoded);
    webrtc::VideoCodec codec = OneStream(320, 180, 400);
    codec.H264()->numberOfTemporalLayers = 2;
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    constexpr int kFrames = 6;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(encoder.Encode(Frame(320, 180, i), nullptr), WEBRTC_VIDEO_CODEC_OK);
    }
    ASSERT_EQ(encoded.images.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        const auto& h264 = encoded.infos[i].codecSpecific.H264;
        EXPECT_EQ(h264.temporal_idx, i % 2) << i;
        EXPECT_EQ(encoded.images[i].TemporalIndex(), i % 2);
        // Temporal layer 1 right after a base-layer picture may switch up.
        EXPECT_EQ(h264.base_layer_sync, i % 2 == 1) << i;
        // The generic info is optional and is read on the next line, so its absence ends the test.
        ASSERT_TRUE(encoded.infos[i].generic_frame_info);
        EXPECT_EQ(encoded.infos[i].generic_frame_info->temporal_id, i % 2);
        EXPECT_EQ(encoded.infos[i].scalability_mode, webrtc::ScalabilityMode::kL1T2);
    }
    // The template structure comes with the opening key frame and is not repeated on the delta
    // frame after it.
    EXPECT_TRUE(encoded.infos[0].template_structure);
    EXPECT_FALSE(encoded.infos[1].template_structure);
}

// Dropping a frame is not an error: Encode returns OK and the callback is not called, so callers
// cannot expect one image per frame.
TEST(H264EncoderTest, SkippedFramesProduceNoCallback) {
    H264Encoder encoder(webrtc::CreateEnvironment());
    CollectingEncodeCallback encoded;
    encoder.RegisterEncodeCompleteCallback(&encoded);
    webrtc::VideoCodec codec = OneStream(640, 360, 20);  // far too little for this motion
    codec.SetFrameDropEnabled(true);
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    constexpr int kFrames = 12;
    for (int i = 0; i < kFrames; ++i) {
        // Taking every fifth index makes the content move further between frames, which costs more
        // bits than the 20 kbps start rate offers.
        ASSERT_EQ(encoder.Encode(Frame(640, 360, i * 5), nullptr), WEBRTC_VIDEO_CODEC_OK);
    }
    EXPECT_LT(encoded.images.size(), static_cast<size_t>(kFrames));
    // A dropped frame must not show up as an empty image either.
    for (const auto& image : encoded.images) EXPECT_GT(image.size(), 0u);
}

// The encoder is set up for 640x360 but gets a 320x180 picture. Reading it at the configured size
// would run past the end of its planes, so it has to be scaled up first; the image then reports
// the configured width.
TEST(H264EncoderTest, InputOfAnotherSizeIsScaledNotOverread) {
    H264Encoder encoder(webrtc::CreateEnvironment());
    CollectingEncodeCallback encoded;
    encoder.RegisterEncodeCompleteCallback(&encoded);
    const webrtc::VideoCodec codec = OneStream(640, 360, 800);
    ASSERT_EQ(encoder.InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encoder.Encode(Frame(320, 180, 0), nullptr), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(encoded.images.size(), 1u);
    EXPECT_EQ(encoded.images[0]._encodedWidth, 640u);
}

}  // namespace
}  // namespace wrtc::video_factory::openh264
