/*
 * Tests an H.264 decoder adapter with recorded streams. A fixture is split into access units, each
 * is wrapped as an encoded image and passed to Decode, and the resulting frames and QPs arrive in
 * a collecting callback that the tests inspect. Decode works only after Configure has succeeded
 * and a callback is registered. The tests also cover colour space mapping, the lifetime of frames
 * the caller keeps, reads past the end of the input, and recovery after bad data.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <wrtc/video_factory/software/cisco/h264_decoder.hpp>
#include <wrtc/video_factory/software/cisco/h264_encoder.hpp>

#include "h264_test_support.hpp"
#include "kit/base/logging.h"
#include "kit/base/metrics.h"
#include "kit/video/h264_common.h"
#include "test_sequence.h"

namespace wrtc::video_factory::openh264 {
namespace {

using test::CollectingDecodeCallback;
using test::ImageOf;
using test::ReadFixture;
using test::ReadQps;
using test::SplitAccessUnits;
using webrtc::VideoFrameBuffer;

// Only the codec type is set. A test that needs more, such as a buffer pool size, changes its own
// copy.
webrtc::VideoDecoder::Settings H264Settings() {
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    return settings;
}

// Collects log lines for as long as it lives, so it must be created before the call whose output
// is expected. The logger holds a plain pointer to it, which is why the destructor has to
// unregister it.
class LineCollector : public webrtc::LogSink {
public:
    LineCollector() { webrtc::LogMessage::AddLogToStream(this, webrtc::LS_VERBOSE); }
    ~LineCollector() override { webrtc::LogMessage::RemoveLogToStream(this); }
    void OnLogMessage(const std::string& message) override { lines.push_back(message); }
    // Searches for a part of a line, so callers need not know the prefix that the logger puts
    // before the message.
    bool Contains(std::string_view text) const {
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::vector<std::string> lines;
};

TEST(H264DecoderTest, ConfigureAndDecodePreconditions) {
    // The metrics are shared by the whole process. Without the reset, decoders from earlier tests
    // would add to the counts checked below.
    webrtc::metrics::Reset();
    H264Decoder decoder;
    const auto units = SplitAccessUnits(ReadFixture("bt709.h264"));
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(decoder.Decode(ImageOf(units[0]), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);

    webrtc::VideoDecoder::Settings vp8;
    vp8.set_codec_type(webrtc::kVideoCodecVP8);
    // A refused codec type must leave the decoder uninitialized, not half set up.
    EXPECT_FALSE(decoder.Configure(vp8));
    EXPECT_FALSE(decoder.is_initialized());

    ASSERT_TRUE(decoder.Configure(H264Settings()));
    EXPECT_TRUE(decoder.is_initialized());
    {
        LineCollector log;
        EXPECT_EQ(decoder.Decode(ImageOf(units[0]), false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
        EXPECT_TRUE(
            log.Contains("Configure() has been called, but a callback function has not "
                         "been set with RegisterDecodeCompleteCallback()"));
    }
    CollectingDecodeCallback decoded;
    decoder.RegisterDecodeCompleteCallback(&decoded);
    // With configuration and callback both in place, an empty image is a parameter error and no
    // longer a state error.
    EXPECT_EQ(decoder.Decode(webrtc::EncodedImage(), false, 0), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(decoder.Decode(ImageOf(units[0]), false, 0), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(decoded.frames.size(), 1u);
    // Four calls were refused above, yet the values 0 and 1 are each expected just once, so
    // repeated refusals must not add a sample apiece.
    EXPECT_EQ(webrtc::metrics::NumEvents("WebRTC.Video.H264DecoderImpl.Event", 0), 1);
    EXPECT_EQ(webrtc::metrics::NumEvents("WebRTC.Video.H264DecoderImpl.Event", 1), 1);

    // A pool size the pool can take; a negative one is refused.
    auto sized = H264Settings();
    sized.set_buffer_pool_size(4);
    // Configure may be called again on a decoder that has already decoded, with no Release in
    // between.
    EXPECT_TRUE(decoder.Configure(sized));
    sized.set_buffer_pool_size(-1);
    EXPECT_FALSE(decoder.Configure(sized));
    decoder.Release();
    EXPECT_FALSE(decoder.is_initialized());
}

TEST(H264DecoderTest, PixelFormatsDecodeIntoTheirBufferKinds) {
    // The name is the stem of two fixture files: the stream (.h264) and its expected QPs (.qp).
    struct Case {
        const char* name;
        VideoFrameBuffer::Type type;
        int width, height;
    };
    const Case cases[] = {
        {"bt709", VideoFrameBuffer::Type::kI420, 64, 48},
        {"yuv422p", VideoFrameBuffer::Type::kI422, 64, 48},
        {"yuv444p", VideoFrameBuffer::Type::kI444, 64, 48},
        {"yuv420p10", VideoFrameBuffer::Type::kI010, 64, 48},
        // Coded as 1920x1088; the cropped picture reaches the callback.
        {"crop1080", VideoFrameBuffer::Type::kI420, 1920, 1080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case, so no format or reference picture carries over from the one
        // before.
        H264Decoder decoder;
        CollectingDecodeCallback decoded;
        ASSERT_TRUE(decoder.Configure(H264Settings()));
        decoder.RegisterDecodeCompleteCallback(&decoded);
        const auto units = SplitAccessUnits(ReadFixture(std::string(c.name) + ".h264"));
        // One QP is expected per access unit. The size check guards the indexing of `qps` by unit
        // below.
        const auto qps = ReadQps(std::string(c.name) + ".qp");
        ASSERT_EQ(units.size(), qps.size());
        for (size_t i = 0; i < units.size(); ++i) {
            // Each picture gets its own timestamp, 3000 ticks apart (1/30 s on the 90 kHz RTP
            // clock): 90000, 93000, 96000. A frame that carried its neighbour's timestamp would be
            // noticed.
            const uint32_t timestamp = 90000 + 3000 * static_cast<uint32_t>(i);
            ASSERT_EQ(decoder.Decode(ImageOf(units[i], timestamp), false, 0),
                      WEBRTC_VIDEO_CODEC_OK);
            // Decode delivers before it returns: after unit i there are exactly i + 1 frames, so
            // back() is the picture of this unit.
            ASSERT_EQ(decoded.frames.size(), i + 1);
            const webrtc::VideoFrame& frame = decoded.frames.back();
            EXPECT_EQ(frame.video_frame_buffer()->type(), c.type);
            EXPECT_EQ(frame.width(), c.width);
            EXPECT_EQ(frame.height(), c.height);
            EXPECT_EQ(frame.rtp_timestamp(), timestamp);
            EXPECT_EQ(frame.rotation(), webrtc::kVideoRotation_0);
            // The QP is that of the input's last slice, as an independent reader saw it.
            ASSERT_TRUE(decoded.qps.back());
            EXPECT_EQ(*decoded.qps.back(), qps[i]);
            // The picture converts, so the wrapped planes and strides are consistent.
            ASSERT_TRUE(frame.video_frame_buffer()->ToI420());
        }
    }
}

TEST(H264DecoderTest, ColourSpaceComesFromTheImageElseTheStream) {
    H264Decoder decoder;
    CollectingDecodeCallback decoded;
    ASSERT_TRUE(decoder.Configure(H264Settings()));
    decoder.RegisterDecodeCompleteCallback(&decoded);
    const auto units = SplitAccessUnits(ReadFixture("bt709.h264"));
    // This image carries no colour space of its own, so the one on the frame has to come from the
    // stream.
    ASSERT_EQ(decoder.Decode(ImageOf(units[0]), false, 0), WEBRTC_VIDEO_CODEC_OK);
    using webrtc::ColorSpace;
    const ColorSpace bt709(ColorSpace::PrimaryID::kBT709, ColorSpace::TransferID::kBT709,
                           ColorSpace::MatrixID::kBT709, ColorSpace::RangeID::kLimited);
    ASSERT_TRUE(decoded.frames.back().color_space());
    EXPECT_EQ(*decoded.frames.back().color_space(), bt709);

    // Differs from the stream's colour space in all four fields, so a result mixed from both
    // sources would fail the comparison.
    const ColorSpace given(ColorSpace::PrimaryID::kBT2020, ColorSpace::TransferID::kSMPTEST2084,
                           ColorSpace::MatrixID::kBT2020_NCL, ColorSpace::RangeID::kFull);
    webrtc::EncodedImage image = ImageOf(units[1]);
    image.SetColorSpace(given);
    ASSERT_EQ(decoder.Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(*decoded.frames.back().color_space(), given);
}

TEST(H264DecoderTest, ExtractColorSpaceTable) {
    // Plain integers let a row hold code points that have no enumerator on one side. For example,
    // primaries 22 pass through unchanged, while 3 is expected to come out as 2, unspecified.
    struct Case {
        int primaries, transfer, matrix, range;
        int expect_primaries, expect_transfer, expect_matrix, expect_range;
    };
    const Case cases[] = {
        {1, 1, 1, AVCOL_RANGE_MPEG, 1, 1, 1, 1},
        {22, 18, 0, AVCOL_RANGE_JPEG, 22, 18, 0, 2},
        {4, 4, 4, AVCOL_RANGE_UNSPECIFIED, 4, 4, 4, 0},
        {12, 17, 11, AVCOL_RANGE_MPEG, 12, 17, 11, 1},
        // Code points the kit does not know become unspecified.
        {3, 3, 3, AVCOL_RANGE_MPEG, 2, 2, 2, 1},
        {13, 19, 12, AVCOL_RANGE_MPEG, 2, 2, 2, 1},
        {0, 0, 14, AVCOL_RANGE_MPEG, 2, 2, 2, 1},
        {2, 2, 2, AVCOL_RANGE_MPEG, 2, 2, 2, 1},
    };
    // The context only carries the four colour fields to the function; no codec is opened on it.
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    ASSERT_TRUE(context);
    for (const Case& c : cases) {
        context->color_primaries = static_cast<AVColorPrimaries>(c.primaries);
        context->color_trc = static_cast<AVColorTransferCharacteristic>(c.transfer);
        context->colorspace = static_cast<AVColorSpace>(c.matrix);
        context->color_range = static_cast<AVColorRange>(c.range);
        const webrtc::ColorSpace space = extract_h264_color_space(context);
        EXPECT_EQ(static_cast<int>(space.primaries()), c.expect_primaries) << c.primaries;
        EXPECT_EQ(static_cast<int>(space.transfer()), c.expect_transfer) << c.transfer;
        EXPECT_EQ(static_cast<int>(space.matrix()), c.expect_matrix) << c.matrix;
        EXPECT_EQ(static_cast<int>(space.range()), c.expect_range) << c.range;
    }
    avcodec_free_context(&context);
}

TEST(H264DecoderTest, HeldFramesKeepTheirPixelsWhileDecodingGoesOn) {
    H264Decoder decoder;
    CollectingDecodeCallback decoded;
    ASSERT_TRUE(decoder.Configure(H264Settings()));
    decoder.RegisterDecodeCompleteCallback(&decoded);
    const auto units = SplitAccessUnits(ReadFixture("bt709.h264"));
    ASSERT_EQ(decoder.Decode(ImageOf(units[0]), false, 0), WEBRTC_VIDEO_CODEC_OK);
    // For an I420 frame ToI420 returns the buffer itself and not a copy, so `first` refers to the
    // memory the decoder filled and keeps it alive.
    const auto first = decoded.frames[0].video_frame_buffer()->ToI420();
    // 48 is the picture height in this fixture. Whole strides are copied, so any padding at the
    // row ends is compared too.
    const std::vector<uint8_t> snapshot(first->DataY(), first->DataY() + first->StrideY() * 48);
    for (size_t i = 1; i < units.size(); ++i) {
        ASSERT_EQ(decoder.Decode(ImageOf(units[i]), false, 0), WEBRTC_VIDEO_CODEC_OK);
    }
    // The newest picture must lie in other memory than the one still held; the next check shows
    // that the held pixels did not change either.
    EXPECT_NE(decoded.frames.back().video_frame_buffer()->ToI420()->DataY(), first->DataY());
    EXPECT_EQ(std::vector<uint8_t>(first->DataY(), first->DataY() + first->StrideY() * 48),
              snapshot);
    // Released frames go back to the pool: decoding on reuses their memory.
    decoded.frames.clear();
    // `first` still holds its own buffer here, so only the buffers of the other frames can have
    // been given back.
    ASSERT_EQ(decoder.Decode(ImageOf(units[0]), false, 0), WEBRTC_VIDEO_CODEC_OK);
}

TEST(H264DecoderTest, InputThatYieldsNoPictureYetIsAnError) {
    // With B frames FFmpeg holds the first picture back until a later one arrives.
    H264Decoder decoder;
    CollectingDecodeCallback decoded;
    ASSERT_TRUE(decoder.Configure(H264Settings()));
    decoder.RegisterDecodeCompleteCallback(&decoded);
    const auto units = SplitAccessUnits(ReadFixture("bframes.h264"));
    ASSERT_GE(units.size(), 2u);
    LineCollector log;
    // The input is valid, but a call that delivers no picture reports an error all the same.
    // Callers cannot tell the two apart by the return code.
    EXPECT_EQ(decoder.Decode(ImageOf(units[0]), false, 0), WEBRTC_VIDEO_CODEC_ERROR);
    EXPECT_TRUE(log.Contains("avcodec_receive_frame error: "))
        << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(decoded.frames.empty());
    // Later input releases held pictures: each successful call delivers exactly one.
    size_t ok = 0;
    for (size_t i = 1; i < units.size(); ++i) {
        if (decoder.Decode(ImageOf(units[i]), false, 0) == WEBRTC_VIDEO_CODEC_OK) ++ok;
    }
    // At least one success is required, or the comparison below could pass with zero on both
    // sides. Equal counts then show that the failing calls delivered nothing.
    EXPECT_GE(ok, 1u);
    EXPECT_EQ(decoded.frames.size(), ok);
}

// An encoded picture whose last byte sits right before an unreadable page.
class GuardedBuffer : public webrtc::EncodedImageBufferInterface {
public:
    // Rounds the size up to whole pages and adds one for the guard. With 4096-byte pages, 5000
    // bytes take 2 + 1 pages: the guard starts at offset 8192 and the data at 8192 - 5000 = 3192,
    // so the byte after the last one is already unreadable.
    explicit GuardedBuffer(const std::vector<uint8_t>& bytes) : size_(bytes.size()) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        pages_ = (bytes.size() + page - 1) / page + 1;
        mapping_ = static_cast<uint8_t*>(mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        guard_ = mapping_ + (pages_ - 1) * page;
        // Any access to this page now faults, so even a one-byte read past the data stops the test
        // at once.
        mprotect(guard_, page, PROT_NONE);
        std::memcpy(guard_ - size_, bytes.data(), size_);
    }
    ~GuardedBuffer() override {
        // Must use the same length as the mapping, guard page included.
        munmap(mapping_, pages_ * static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    }
    // Counted back from the guard, so the start is usually not page-aligned; it is the end that
    // has to be exact.
    const uint8_t* data() const override { return guard_ - size_; }
    uint8_t* data() override { return guard_ - size_; }
    size_t size() const override { return size_; }

private:
    size_t size_;
    size_t pages_ = 0;
    uint8_t* mapping_ = nullptr;
    uint8_t* guard_ = nullptr;
};

TEST(H264DecoderTest, InputEndingAtAnUnreadablePageDecodes) {
    // FFmpeg reads ahead of the data it is given; the decoder must give it padding of its own.
    H264Decoder decoder;
    CollectingDecodeCallback decoded;
    ASSERT_TRUE(decoder.Configure(H264Settings()));
    decoder.RegisterDecodeCompleteCallback(&decoded);
    // One decoder takes all three streams without a new Configure, so pixel format and picture
    // size change while it is running.
    for (const char* name : {"bt709", "yuv420p10", "crop1080"}) {
        for (const auto& unit : SplitAccessUnits(ReadFixture(std::string(name) + ".h264"))) {
            webrtc::EncodedImage image;
            image.SetEncodedData(webrtc::make_ref_counted<GuardedBuffer>(unit));
            EXPECT_EQ(decoder.Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK) << name;
        }
    }
    // The total over the three streams. A picture lost at a change of stream would leave fewer.
    EXPECT_EQ(decoded.frames.size(), 9u);
}

TEST(H264DecoderTest, CorruptInputIsAnErrorAndTheNextKeyFrameRecovers) {
    H264Decoder decoder;
    CollectingDecodeCallback decoded;
    ASSERT_TRUE(decoder.Configure(H264Settings()));
    decoder.RegisterDecodeCompleteCallback(&decoded);
    const auto units = SplitAccessUnits(ReadFixture("crop1080.h264"));
    const std::vector<uint8_t> garbage = {0, 0, 0, 1, 0x65, 0xff, 0x13, 0x42, 0x99, 0x01};
    EXPECT_EQ(decoder.Decode(ImageOf(garbage), false, 0), WEBRTC_VIDEO_CODEC_ERROR);
    // The first 40 bytes of a real access unit: a genuine beginning with the rest cut off, unlike
    // the made-up bytes above. The unit must be at least that long.
    std::vector<uint8_t> truncated(units[0].begin(), units[0].begin() + 40);
    EXPECT_EQ(decoder.Decode(ImageOf(truncated), false, 0), WEBRTC_VIDEO_CODEC_ERROR);
    // A decoder stays configured after a failure and takes the next picture.
    EXPECT_TRUE(decoder.is_initialized());
    EXPECT_EQ(decoder.Decode(ImageOf(units[0]), false, 0), WEBRTC_VIDEO_CODEC_OK);
    // Only the intact unit produced a frame; neither failed call delivered one.
    EXPECT_EQ(decoded.frames.size(), 1u);
}

}  // namespace
}  // namespace wrtc::video_factory::openh264
