/*
 * Runs VP8, VP9 and AV1 encoders and decoders against each other and checks pictures, metadata and
 * status codes. Codecs() supplies a pair of factories per codec, Settings() and Frame() build
 * matching input, and the two collecting callbacks store output for the tests to inspect. In the
 * round trips a callback is registered and the codec configured before the first picture goes in.
 * Output is expected to have arrived by the time Encode or Decode returns, so the tests count and
 * index it without waiting. Picture quality is judged by PSNR against the generated source, not by
 * comparing bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/logging.h"
#include "kit/video/dav1d_decoder.h"
#include "kit/video/libaom_av1_encoder.h"
#include "kit/video/vp8.h"
#include "kit/video/vp9.h"
#include "test_sequence.h"

namespace webrtc {
namespace {

constexpr int kFrameRate = 30;
// RTP video timestamps run at 90 kHz, so at 30 frames per second consecutive pictures lie 3000
// ticks apart.
constexpr uint32_t kRtpTicksPerFrame = 90000 / kFrameRate;

// One row of the codec table. Both factories take an Environment so that the tests can call them
// alike, even where the underlying create function needs none.
struct CodecCase {
    std::string name;
    VideoCodecType type;
    std::function<std::unique_ptr<VideoEncoder>(const Environment&)> encoder;
    std::function<std::unique_ptr<VideoDecoder>(const Environment&)> decoder;
    // Average PSNR floors at 640x360 and 1280x720, a few dB under what the codec reaches on
    // this sequence: a broken plane, stride or rate control shows, library updates do not.
    double min_psnr[2];
};

// Builds a fresh table on each call. The order of min_psnr must follow kSizes, because the round
// trip test uses one index for both.
std::vector<CodecCase> Codecs() {
    return {
        {"VP8",
         kVideoCodecVP8,
         [](const Environment& env) { return CreateVp8Encoder(env); },
         [](const Environment& env) { return CreateVp8Decoder(env); },
         {37.0, 35.0}},
        {"VP9",
         kVideoCodecVP9,
         [](const Environment& env) { return CreateVp9Encoder(env); },
         [](const Environment&) { return CreateVp9Decoder(); },
         {39.0, 38.0}},
        {"AV1",
         kVideoCodecAV1,
         [](const Environment& env) { return CreateLibaomAv1Encoder(env); },
         [](const Environment&) { return CreateDav1dDecoder(); },
         {42.0, 40.0}},
    };
}

// Stores encoder output in two parallel vectors: infos[i] describes images[i]. The info pointer
// must not be null, since it is dereferenced for each image.
class CollectingEncodeCallback : public EncodedImageCallback {
public:
    Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override {
        images.push_back(image);
        infos.push_back(*info);
        return Result(Result::OK);
    }
    std::vector<EncodedImage> images;
    std::vector<CodecSpecificInfo> infos;
};

// Takes pictures through either overload, so frames.size() counts them whichever one a decoder
// calls. Only the overload with three parameters adds to qps, so an index into frames is valid for
// qps only if that overload delivered each picture.
class CollectingDecodeCallback : public DecodedImageCallback {
public:
    int32_t Decoded(VideoFrame& frame) override {
        frames.push_back(frame);
        return 0;
    }
    void Decoded(VideoFrame& frame, std::optional<int32_t>, std::optional<uint8_t> qp) override {
        frames.push_back(frame);
        qps.push_back(qp);
    }
    std::vector<VideoFrame> frames;
    std::vector<std::optional<uint8_t>> qps;
};

// Derives the rate limits from one start rate: 800 kbps gives a maximum of 1600 and the fixed
// minimum of 30. Pass at least 30, or the start rate falls below the minimum. Width and height
// must fit in 16 bits.
VideoCodec Settings(VideoCodecType type, int width, int height, unsigned kbps) {
    VideoCodec codec;
    codec.codecType = type;
    codec.width = static_cast<uint16_t>(width);
    codec.height = static_cast<uint16_t>(height);
    codec.startBitrate = kbps;
    codec.maxBitrate = 2 * kbps;
    codec.minBitrate = 30;
    codec.maxFramerate = kFrameRate;
    return codec;
}

// Shared by all InitEncode calls here, so that the cases differ only in their VideoCodec.
const VideoEncoder::Settings kEncoderSettings(VideoEncoder::Capabilities(false), 2, 1200);

// Both clocks follow from the index: picture 2 gets RTP timestamp 1000 + 2 * 3000 = 7000 and
// capture time 66666 microseconds. The offset of 1000 keeps the first RTP timestamp from being
// zero, so a timestamp left at its default would show.
VideoFrame Frame(int width, int height, int index) {
    return VideoFrame::Builder()
        .set_video_frame_buffer(test::MovingPicture(width, height, index))
        .set_rtp_timestamp(1000 + index * kRtpTicksPerFrame)
        .set_timestamp_us(index * 33333)
        .build();
}

struct SizeCase {
    int width;
    int height;
    unsigned kbps;
    int frames;
};

constexpr SizeCase kSizes[] = {
    {640, 360, 800, 8},
    {1280, 720, 2000, 5},
};

// Encodes a whole sequence first, then decodes it image by image. The ASSERT checks leave the test
// function at once, so a failure there also skips the sizes and codecs still to come.
TEST(CodecRoundTripTest, EachCodecRoundTripsAMovingSequence) {
    const Environment env = CreateEnvironment();
    for (const CodecCase& codec : Codecs()) {
        // s selects the size and the PSNR floor together, so a new entry in kSizes needs a new
        // floor in each codec row and a higher loop bound.
        for (int s = 0; s < 2; ++s) {
            const SizeCase& size = kSizes[s];
            SCOPED_TRACE(codec.name + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height) + " at " + std::to_string(size.kbps) +
                         " kbps");
            auto encoder = codec.encoder(env);
            CollectingEncodeCallback encoded;
            encoder->RegisterEncodeCompleteCallback(&encoded);
            const VideoCodec settings = Settings(codec.type, size.width, size.height, size.kbps);
            ASSERT_EQ(encoder->InitEncode(&settings, kEncoderSettings), WEBRTC_VIDEO_CODEC_OK);

            auto decoder = codec.decoder(env);
            CollectingDecodeCallback decoded;
            decoder->RegisterDecodeCompleteCallback(&decoded);
            VideoDecoder::Settings decoder_settings;
            decoder_settings.set_codec_type(codec.type);
            ASSERT_TRUE(decoder->Configure(decoder_settings));

            std::vector<scoped_refptr<I420BufferInterface>> sources;
            for (int i = 0; i < size.frames; ++i) {
                const VideoFrame frame = Frame(size.width, size.height, i);
                // Keeps the source under the same index as its encoded image, for the comparison
                // after decoding.
                sources.push_back(frame.video_frame_buffer()->ToI420());
                ASSERT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_OK);
            }
            // One image per input: an encoder that drops a picture or holds it back for lookahead
            // fails here, and the indexing below relies on equal counts.
            ASSERT_EQ(encoded.images.size(), sources.size());
            EXPECT_TRUE(encoded.images[0].IsKey());
            double psnr_sum = 0;
            for (size_t i = 0; i < encoded.images.size(); ++i) {
                const EncodedImage& image = encoded.images[i];
                // The timestamp must pass through the encoder unchanged: 1000, 4000, 7000 and so
                // on.
                EXPECT_EQ(image.RtpTimestamp(), 1000 + i * kRtpTicksPerFrame);
                EXPECT_EQ(image._encodedWidth, static_cast<uint32_t>(size.width));
                EXPECT_EQ(encoded.infos[i].codecType, codec.type);
                EXPECT_EQ(image.IsKey(), i == 0) << i;
                ASSERT_EQ(decoder->Decode(image, 0), WEBRTC_VIDEO_CODEC_OK) << i;
                // Each Decode must deliver its picture before returning. This also ensures that
                // back() is the picture for image i and not an earlier one.
                ASSERT_EQ(decoded.frames.size(), i + 1);
                const VideoFrame& out = decoded.frames.back();
                EXPECT_EQ(out.rtp_timestamp(), image.RtpTimestamp());
                ASSERT_EQ(out.width(), size.width);
                ASSERT_EQ(out.height(), size.height);
                // Sums decibel values, so the result is the mean of the per-picture PSNRs and not
                // the PSNR of the pooled error.
                psnr_sum += test::I420Psnr(*sources[i], *out.video_frame_buffer()->ToI420());
            }
            const double psnr = psnr_sum / static_cast<double>(encoded.images.size());
            EXPECT_GE(psnr, codec.min_psnr[s]);
            // Delta frames carry the motion only: much smaller than the key frame.
            EXPECT_LT(encoded.images.back().size(), encoded.images[0].size());
            std::printf("%s %dx%d @ %u kbps: %.2f dB\n", codec.name.c_str(), size.width,
                        size.height, size.kbps, psnr);
        }
    }
}

// Sends five pictures with an explicit frame type each. The one marked empty yields no image, so
// images[3] holds picture 4, not picture 3.
TEST(CodecRoundTripTest, KeyFrameOnRequest) {
    const Environment env = CreateEnvironment();
    for (const CodecCase& codec : Codecs()) {
        SCOPED_TRACE(codec.name);
        auto encoder = codec.encoder(env);
        CollectingEncodeCallback encoded;
        encoder->RegisterEncodeCompleteCallback(&encoded);
        const VideoCodec settings = Settings(codec.type, 320, 180, 300);
        ASSERT_EQ(encoder->InitEncode(&settings, kEncoderSettings), WEBRTC_VIDEO_CODEC_OK);
        const std::vector<VideoFrameType> delta = {VideoFrameType::kVideoFrameDelta};
        const std::vector<VideoFrameType> key = {VideoFrameType::kVideoFrameKey};
        const std::vector<VideoFrameType> skip = {VideoFrameType::kEmptyFrame};
        ASSERT_EQ(encoder->Encode(Frame(320, 180, 0), &delta), WEBRTC_VIDEO_CODEC_OK);
        ASSERT_EQ(encoder->Encode(Frame(320, 180, 1), &delta), WEBRTC_VIDEO_CODEC_OK);
        ASSERT_EQ(encoder->Encode(Frame(320, 180, 2), &key), WEBRTC_VIDEO_CODEC_OK);
        // Skipping a picture still counts as success; only the missing callback shows that nothing
        // was encoded.
        ASSERT_EQ(encoder->Encode(Frame(320, 180, 3), &skip), WEBRTC_VIDEO_CODEC_OK);
        ASSERT_EQ(encoder->Encode(Frame(320, 180, 4), &delta), WEBRTC_VIDEO_CODEC_OK);
        ASSERT_EQ(encoded.images.size(), 4u);    // the empty-frame request produced nothing
        EXPECT_TRUE(encoded.images[0].IsKey());  // the first picture is always a key frame
        EXPECT_FALSE(encoded.images[1].IsKey());
        EXPECT_TRUE(encoded.images[2].IsKey());
        EXPECT_FALSE(encoded.images[3].IsKey());
        // The template structure comes with the requested key frame and is not repeated on the
        // delta frame after it.
        ASSERT_TRUE(encoded.infos[2].template_structure);
        EXPECT_FALSE(encoded.infos[3].template_structure);
        ASSERT_TRUE(encoded.infos[3].generic_frame_info);

        // A decoder that starts at the requested key frame decodes from there on.
        auto decoder = codec.decoder(env);
        CollectingDecodeCallback decoded;
        decoder->RegisterDecodeCompleteCallback(&decoded);
        ASSERT_TRUE(decoder->Configure(VideoDecoder::Settings()));
        EXPECT_EQ(decoder->Decode(encoded.images[2], 0), WEBRTC_VIDEO_CODEC_OK);
        // This delta frame must depend on nothing older than images[2], since this decoder has
        // seen nothing else.
        EXPECT_EQ(decoder->Decode(encoded.images[3], 0), WEBRTC_VIDEO_CODEC_OK);
        EXPECT_EQ(decoded.frames.size(), 2u);
    }
}

// Walks one encoder through its states: not initialised, refused settings, accepted settings
// without a callback. The refused attempts must leave it able to accept a valid configuration
// afterwards.
TEST(CodecRoundTripTest, SettingsAreChecked) {
    const Environment env = CreateEnvironment();
    for (const CodecCase& codec : Codecs()) {
        SCOPED_TRACE(codec.name);
        auto encoder = codec.encoder(env);
        EXPECT_EQ(encoder->Encode(Frame(64, 64, 0), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
        EXPECT_EQ(encoder->InitEncode(nullptr, kEncoderSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
        // Picks a type that differs from the codec under test: VP9 for the VP8 encoder and VP8 for
        // the other two.
        VideoCodec wrong =
            Settings(codec.type == kVideoCodecVP8 ? kVideoCodecVP9 : kVideoCodecVP8, 64, 64, 100);
        EXPECT_EQ(encoder->InitEncode(&wrong, kEncoderSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
        VideoCodec no_rate = Settings(codec.type, 64, 64, 100);
        no_rate.maxFramerate = 0;
        EXPECT_EQ(encoder->InitEncode(&no_rate, kEncoderSettings),
                  WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
        VideoCodec ok = Settings(codec.type, 64, 64, 100);
        ASSERT_EQ(encoder->InitEncode(&ok, kEncoderSettings), WEBRTC_VIDEO_CODEC_OK);
        // Without a callback nothing can be delivered.
        EXPECT_EQ(encoder->Encode(Frame(64, 64, 0), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    }
}

// One decoder takes all the bad input in turn and must still decode a complete key frame at the
// end, so no failure may leave it stuck.
TEST(CodecRoundTripTest, DecodersRefuseBadInputWithAnError) {
    const Environment env = CreateEnvironment();
    for (const CodecCase& codec : Codecs()) {
        SCOPED_TRACE(codec.name);
        auto decoder = codec.decoder(env);
        CollectingDecodeCallback decoded;
        EncodedImage garbage;
        const uint8_t bytes[] = {0xff, 0x13, 0x00, 0x42, 0x99, 0x01, 0x02, 0x03, 0xfe, 0xed};
        garbage.SetEncodedData(EncodedImageBuffer::Create(bytes, sizeof(bytes)));
        // With neither callback nor configuration the missing setup is reported, whatever the data
        // holds.
        EXPECT_EQ(decoder->Decode(garbage, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
        decoder->RegisterDecodeCompleteCallback(&decoded);
        ASSERT_TRUE(decoder->Configure(VideoDecoder::Settings()));
        // An image without data is a caller error and has its own code, distinct from the one for
        // data that cannot be decoded.
        EXPECT_EQ(decoder->Decode(EncodedImage(), 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
        EXPECT_EQ(decoder->Decode(garbage, 0), WEBRTC_VIDEO_CODEC_ERROR);

        // A key frame cut short: an error or nothing, never a picture of garbage or a crash.
        auto encoder = codec.encoder(env);
        CollectingEncodeCallback encoded;
        encoder->RegisterEncodeCompleteCallback(&encoded);
        const VideoCodec settings = Settings(codec.type, 160, 96, 200);
        ASSERT_EQ(encoder->InitEncode(&settings, kEncoderSettings), WEBRTC_VIDEO_CODEC_OK);
        ASSERT_EQ(encoder->Encode(Frame(160, 96, 0), nullptr), WEBRTC_VIDEO_CODEC_OK);
        ASSERT_EQ(encoded.images.size(), 1u);
        // Only the data is replaced by its first third; the remaining fields still describe the
        // complete key frame.
        EncodedImage truncated = encoded.images[0];
        truncated.SetEncodedData(
            EncodedImageBuffer::Create(encoded.images[0].data(), encoded.images[0].size() / 3));
        EXPECT_NE(decoder->Decode(truncated, 0), WEBRTC_VIDEO_CODEC_OK);
        // No good image has been decoded so far, so an empty list also covers the garbage passed
        // in above.
        EXPECT_TRUE(decoded.frames.empty());
        // The decoder recovers with the next complete key frame.
        EXPECT_EQ(decoder->Decode(encoded.images[0], 0), WEBRTC_VIDEO_CODEC_OK);
        EXPECT_EQ(decoded.frames.size(), 1u);
    }
}

// The error status alone could also come from a later failure in the decoder, so the test captures
// the log and looks for the refusal message with the dimensions.
TEST(CodecRoundTripTest, HugeKeyFramesAreRefusedBeforeAllocation) {
    const Environment env = CreateEnvironment();
    auto decoder = CreateVp8Decoder(env);
    CollectingDecodeCallback decoded;
    decoder->RegisterDecodeCompleteCallback(&decoded);
    ASSERT_TRUE(decoder->Configure(VideoDecoder::Settings()));
    // A VP8 key frame header (RFC 6386 section 9.1) announcing 16383x16383 pixels.
    std::vector<uint8_t> frame = {0x50, 0x01, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff, 0x3f};
    // Pads with zeros so that data follows the header.
    frame.resize(64, 0);
    EncodedImage image;
    image.SetEncodedData(EncodedImageBuffer::Create(frame.data(), frame.size()));
    struct Lines : LogSink {
        void OnLogMessage(const std::string& message) override { text += message; }
        std::string text;
    } log;
    LogMessage::AddLogToStream(&log, LS_WARNING);
    // Must stay an EXPECT: an ASSERT would return before RemoveLogToStream and leave the logger
    // with a pointer to a sink on the stack that no longer exists.
    EXPECT_EQ(decoder->Decode(image, 0), WEBRTC_VIDEO_CODEC_ERROR);
    LogMessage::RemoveLogToStream(&log);
    // Refused from the header, before libvpx reserved the picture.
    EXPECT_NE(log.text.find("Refusing a 16383x16383 key frame"), std::string::npos) << log.text;
    EXPECT_TRUE(decoded.frames.empty());
}

// Encodes three sizes from one input, then gives each stream its own decoder, because delta frames
// build on earlier pictures of the same stream.
TEST(CodecRoundTripTest, Vp8SimulcastStreamsEachDecode) {
    const Environment env = CreateEnvironment();
    auto encoder = CreateVp8Encoder(env);
    CollectingEncodeCallback encoded;
    encoder->RegisterEncodeCompleteCallback(&encoded);
    VideoCodec settings = Settings(kVideoCodecVP8, 640, 360, 1500);
    settings.numberOfSimulcastStreams = 3;
    const int widths[] = {160, 320, 640};
    for (int i = 0; i < 3; ++i) {
        SimulcastStream& stream = settings.simulcastStream[i];
        stream.width = widths[i];
        // Keeps 16:9 without rounding: 90, 180 and 360 lines. The last stream has the full size
        // given in settings.
        stream.height = widths[i] * 9 / 16;
        stream.minBitrate = 30;
        stream.targetBitrate = 150 * (i + 1);
        stream.maxBitrate = 300 * (i + 1);
    }
    ASSERT_EQ(encoder->InitEncode(&settings, kEncoderSettings), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_TRUE(encoder->GetEncoderInfo().supports_simulcast);
    constexpr int kFrames = 4;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(encoder->Encode(Frame(640, 360, i), nullptr), WEBRTC_VIDEO_CODEC_OK);
    }
    // Four inputs times three streams make 12 images in one list, told apart below by
    // SimulcastIndex().
    ASSERT_EQ(encoded.images.size(), 3u * kFrames);
    for (int stream = 0; stream < 3; ++stream) {
        SCOPED_TRACE(stream);
        auto decoder = CreateVp8Decoder(env);
        CollectingDecodeCallback decoded;
        decoder->RegisterDecodeCompleteCallback(&decoded);
        ASSERT_TRUE(decoder->Configure(VideoDecoder::Settings()));
        for (const EncodedImage& image : encoded.images) {
            if (image.SimulcastIndex() != stream) continue;
            EXPECT_EQ(image._encodedWidth, static_cast<uint32_t>(widths[stream]));
            ASSERT_EQ(decoder->Decode(image, 0), WEBRTC_VIDEO_CODEC_OK);
        }
        ASSERT_EQ(decoded.frames.size(), static_cast<size_t>(kFrames));
        const VideoFrame& last = decoded.frames.back();
        EXPECT_EQ(last.width(), widths[stream]);
        // Compare with the source scaled the same way the encoder scaled it.
        auto reference = I420Buffer::Create(last.width(), last.height());
        // MovingPicture is deterministic, so the last source can be generated again instead of
        // being kept from the encoding loop.
        reference->ScaleFrom(*test::MovingPicture(640, 360, kFrames - 1));
        EXPECT_GE(test::I420Psnr(*reference, *last.video_frame_buffer()->ToI420()), 30.0);
    }
    // VP9 offers one stream only: the send pipeline then splits the streams itself.
    auto vp9 = CreateVp9Encoder(env);
    // Only the codec type changes, so that the three streams are the reason for the refusal and
    // not a type mismatch.
    settings.codecType = kVideoCodecVP9;
    EXPECT_EQ(vp9->InitEncode(&settings, kEncoderSettings),
              WEBRTC_VIDEO_CODEC_ERR_SIMULCAST_PARAMETERS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace webrtc
