/*
 * Checks that a frame carries the values given to its builder, that copies share one pixel buffer
 * while keeping their own metadata, and that a sink is reached through its base interface. The
 * sharing test follows one buffer by raw address while the references to it are dropped one after
 * another. Frames without a buffer are covered too.
 */
#include "kit/video/video_frame.h"

#include <gtest/gtest.h>

#include "kit/video/i420_buffer.h"
#include "kit/video/video_sink_interface.h"

namespace webrtc {
namespace {

TEST(VideoFrameTest, BuilderSetsEveryField) {
    auto buffer = I420Buffer::Create(33, 17);
    const ColorSpace bt709(ColorSpace::PrimaryID::kBT709, ColorSpace::TransferID::kBT709,
                           ColorSpace::MatrixID::kBT709, ColorSpace::RangeID::kLimited);
    VideoFrame frame = VideoFrame::Builder()
                           .set_video_frame_buffer(buffer)
                           .set_timestamp_us(1234567)
                           .set_rtp_timestamp(0xfffffff0u)
                           .set_ntp_time_ms(99)
                           .set_rotation(kVideoRotation_270)
                           .set_color_space(&bt709)
                           .set_id(7)
                           .build();
    EXPECT_EQ(frame.width(), 33);
    EXPECT_EQ(frame.height(), 17);
    // The size is a pixel count, 33 * 17 = 561, and leaves out the chroma samples.
    EXPECT_EQ(frame.size(), 33u * 17u);
    EXPECT_EQ(frame.timestamp_us(), 1234567);
    // Microseconds are cut to whole milliseconds: 1234567 / 1000 gives 1234, not 1235.
    EXPECT_EQ(frame.render_time_ms(), 1234);
    // The value lies above the signed 32-bit range, so passing it through a signed int would show
    // as a changed number once widened.
    EXPECT_EQ(frame.rtp_timestamp(), 0xfffffff0u);
    EXPECT_EQ(frame.ntp_time_ms(), 99);
    EXPECT_EQ(frame.rotation(), kVideoRotation_270);
    ASSERT_TRUE(frame.color_space());
    EXPECT_EQ(*frame.color_space(), bt709);
    EXPECT_EQ(frame.id(), 7);
    EXPECT_EQ(frame.video_frame_buffer().get(), buffer.get());
}

TEST(VideoFrameTest, DefaultsAndMillisecondTimestamps) {
    // A null colour space pointer is accepted and leaves the frame without one. The millisecond
    // setter stores 1500 * 1000 microseconds.
    VideoFrame frame = VideoFrame::Builder()
                           .set_video_frame_buffer(I420Buffer::Create(2, 2))
                           .set_timestamp_ms(1500)
                           .set_color_space(static_cast<const ColorSpace*>(nullptr))
                           .build();
    EXPECT_EQ(frame.timestamp_us(), 1500000);
    EXPECT_EQ(frame.rotation(), kVideoRotation_0);
    EXPECT_EQ(frame.rtp_timestamp(), 0u);
    EXPECT_FALSE(frame.color_space());
    VideoFrame empty = VideoFrame::Builder().build();
    // A frame built without a buffer reports a size of zero instead of reaching through a null
    // pointer.
    EXPECT_EQ(empty.width(), 0);
    EXPECT_EQ(empty.height(), 0);
}

TEST(VideoFrameTest, RotationValuesAreDegrees) {
    EXPECT_EQ(static_cast<int>(kVideoRotation_0), 0);
    EXPECT_EQ(static_cast<int>(kVideoRotation_90), 90);
    EXPECT_EQ(static_cast<int>(kVideoRotation_180), 180);
    EXPECT_EQ(static_cast<int>(kVideoRotation_270), 270);
}

TEST(VideoFrameTest, CopiesShareTheBufferAndKeepItAlive) {
    scoped_refptr<I420Buffer> buffer = I420Buffer::Create(4, 4);
    const I420Buffer* raw = buffer.get();
    VideoFrame frame = VideoFrame::Builder().set_video_frame_buffer(buffer).build();
    buffer = nullptr;
    VideoFrame copy = frame;
    // Metadata belongs to each copy, so the original keeps its timestamp of 0 while both still
    // refer to the same pixels.
    copy.set_timestamp_us(5);
    EXPECT_EQ(copy.video_frame_buffer().get(), raw);
    EXPECT_EQ(frame.timestamp_us(), 0);
    frame = VideoFrame::Builder().build();
    // The copy still holds the buffer after the original let go of it.
    ASSERT_TRUE(copy.video_frame_buffer());
    // ToI420 on an I420 buffer returns that same buffer, so equal plane pointers show that no
    // pixels were copied.
    EXPECT_EQ(copy.video_frame_buffer()->ToI420()->DataY(), raw->DataY());
}

// Overrides only OnFrame, so the other two hooks run the interface's defaults. It stores the width
// alone, because the frame passed to it is a temporary that ends with the call.
class CountingSink : public VideoSinkInterface<VideoFrame> {
public:
    void OnFrame(const VideoFrame& frame) override { last_width = frame.width(); }
    int last_width = 0;
};

TEST(VideoSinkTest, DefaultHooksDoNothingAndOnFrameIsCalled) {
    CountingSink sink;
    VideoSinkInterface<VideoFrame>& base = sink;
    base.OnDiscardedFrame();
    base.OnConstraintsChanged(VideoTrackSourceConstraints{1.0, 30.0});
    base.OnFrame(VideoFrame::Builder().set_video_frame_buffer(I420Buffer::Create(6, 2)).build());
    EXPECT_EQ(sink.last_width, 6);
}

}  // namespace
}  // namespace webrtc
