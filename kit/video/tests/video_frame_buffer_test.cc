/*
 * Checks the memory layout, conversion and lifetime of planar YUV buffers, both those that own
 * their memory and those that wrap a caller's planes. Templated helpers run the same checks over
 * the 8-bit and 16-bit kinds, and the expected sizes are worked out independently from width and
 * height. Many checks read the last sample of a plane or use strides wider than the row, since
 * that is where rounding and stride mistakes show. The wrapper tests count calls of the release
 * callback to follow ownership.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "kit/video/i420_buffer.h"
#include "kit/video/plane_memory.h"
#include "kit/video/video_common.h"
#include "kit/video/wrapped_buffers.h"
#include "kit/video/yuv_buffers.h"

namespace webrtc {
namespace {

struct Size {
    int width;
    int height;
};

// Mixes odd sizes, single rows and single columns with an even size. 641x361 needs 321x181 chroma
// where 640x360 needs 320x180, so rounding down would lose both a row and a column.
constexpr Size kSizes[] = {{1, 1}, {2, 2}, {3, 5}, {7, 1}, {1, 9}, {641, 361}, {640, 360}};

// Writes the last sample of every plane: under the address sanitizer an allocation that is one
// chroma row or column short fails here.
template <class Buffer>
void TouchLastSamples(Buffer& b) {
    // The last row starts at (height - 1) * stride, and the last sample is width - 1 further on.
    // For a packed 3x5 plane that is 4 * 3 + 2 = 14, the end of 15 samples.
    b.MutableDataY()[(b.height() - 1) * b.StrideY() + b.width() - 1] = 1;
    b.MutableDataU()[(b.ChromaHeight() - 1) * b.StrideU() + b.ChromaWidth() - 1] = 1;
    b.MutableDataV()[(b.ChromaHeight() - 1) * b.StrideV() + b.ChromaWidth() - 1] = 1;
}

// The expected chroma size comes from the caller, as it depends on the subsampling of the kind. A
// failed ASSERT leaves only this helper, so the caller goes on with its remaining kinds and sizes.
template <class Buffer>
void CheckGeometry(int chroma_w, int chroma_h, Size s) {
    auto b = Buffer::Create(s.width, s.height);
    ASSERT_TRUE(b) << s.width << "x" << s.height;
    EXPECT_EQ(b->width(), s.width);
    EXPECT_EQ(b->height(), s.height);
    EXPECT_EQ(b->ChromaWidth(), chroma_w);
    EXPECT_EQ(b->ChromaHeight(), chroma_h);
    // Without explicit strides the rows are packed: each stride equals the width of its plane, in
    // samples.
    EXPECT_EQ(b->StrideY(), s.width);
    EXPECT_EQ(b->StrideU(), chroma_w);
    EXPECT_EQ(b->StrideV(), chroma_w);
    // Planes follow one another without overlap.
    EXPECT_EQ(b->DataU() - b->DataY(), static_cast<ptrdiff_t>(s.width) * s.height);
    // Pointer differences count samples rather than bytes, so the same expectation holds for the
    // 16-bit kinds.
    EXPECT_EQ(b->DataV() - b->DataU(), static_cast<ptrdiff_t>(chroma_w) * chroma_h);
    TouchLastSamples(*b);
}

TEST(VideoFrameBufferTest, ChromaPlanesRoundUpForOddSizes) {
    for (Size s : kSizes) {
        // Adding one before halving rounds up: a 3x5 picture has 2x3 chroma in 4:2:0. The 4:2:2
        // kinds use only the halved width and the 4:4:4 kinds neither.
        const int half_w = (s.width + 1) / 2;
        const int half_h = (s.height + 1) / 2;
        CheckGeometry<I420Buffer>(half_w, half_h, s);
        CheckGeometry<I422Buffer>(half_w, s.height, s);
        CheckGeometry<I444Buffer>(s.width, s.height, s);
        CheckGeometry<I010Buffer>(half_w, half_h, s);
        CheckGeometry<I210Buffer>(half_w, s.height, s);
        CheckGeometry<I410Buffer>(s.width, s.height, s);
    }
}

TEST(VideoFrameBufferTest, ExplicitStridesAreKept) {
    // All three strides exceed their rows, 5 for luma and 3 for chroma, and the two chroma strides
    // differ so that mixing them up is noticed.
    auto b = I420Buffer::Create(5, 3, 16, 8, 12);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->StrideY(), 16);
    EXPECT_EQ(b->StrideU(), 8);
    EXPECT_EQ(b->StrideV(), 12);
    // Plane offsets follow the stride and not the width: 16 * 3 = 48 samples of luma, then 8 * 2 =
    // 16 of U, because 3 rows round up to 2 chroma rows.
    EXPECT_EQ(b->DataU() - b->DataY(), 16 * 3);
    EXPECT_EQ(b->DataV() - b->DataU(), 8 * 2);
    TouchLastSamples(*b);
}

TEST(VideoFrameBufferTest, InvalidGeometryGivesNoBuffer) {
    struct Case {
        int width, height, stride_y, stride_u, stride_v;
    };
    // The first four cases have a zero or negative dimension, the fifth a luma stride of 4 under a
    // width of 5, and the last two a single chroma stride of 2 where 3 is needed. U and V are
    // short in separate cases, so checking just one of them is not enough.
    const Case cases[] = {
        {0, 10, 0, 0, 0}, {10, 0, 10, 5, 5}, {-4, 4, 4, 2, 2},
        {4, -4, 4, 2, 2}, {5, 4, 4, 3, 3},   {5, 4, 5, 2, 3},  // chroma of 5 is 3 wide
        {5, 4, 5, 3, 2},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(I420Buffer::Create(c.width, c.height, c.stride_y, c.stride_u, c.stride_v))
            << c.width << "x" << c.height << " strides " << c.stride_y << "/" << c.stride_u << "/"
            << c.stride_v;
    }
    EXPECT_FALSE(I420Buffer::Create(0, 0));
    // 16-bit samples at the largest int dimensions exceed any address space: refused, not wrapped.
    EXPECT_FALSE(I010Buffer::Create(INT_MAX, INT_MAX));
}

TEST(VideoFrameBufferTest, LayoutIsComputedWithoutOverflow) {
    // INT_MAX x INT_MAX in 32-bit arithmetic would wrap to a small number.
    const auto layout = ComputePlaneLayout(INT_MAX, INT_MAX, INT_MAX / 2 + 1, INT_MAX / 2 + 1,
                                           INT_MAX, INT_MAX / 2 + 1, INT_MAX / 2 + 1, 1);
    ASSERT_TRUE(layout);
    // Each factor is widened before multiplying, since the product of two ints this large would
    // overflow. The total is about 1.5 times 2^62, which fits a 64-bit size_t.
    const size_t luma = size_t{INT_MAX} * size_t{INT_MAX};
    const size_t chroma = size_t{INT_MAX / 2 + 1} * size_t{INT_MAX / 2 + 1};
    EXPECT_EQ(layout->offset_u, luma);
    EXPECT_EQ(layout->offset_v, luma + chroma);
    EXPECT_EQ(layout->total, luma + 2 * chroma);
    // Three full planes come to about 3 times 2^62, and the final factor of 2 raises that to 1.5
    // times 2^64. This no longer fits 64 bits, so an empty result is expected instead of a wrapped
    // size.
    EXPECT_FALSE(
        ComputePlaneLayout(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 2));
}

TEST(VideoFrameBufferTest, CalcBufferSizeTable) {
    struct Case {
        int width, height;
        size_t bytes;
    };
    // Each size is luma plus two chroma planes rounded up: 640x360 gives 230400 + 2 * 57600 =
    // 345600. Dimensions that are not positive give 0. In the INT_MAX case, rounding the width up
    // with an int addition would overflow.
    const Case cases[] = {
        {1, 1, 3},
        {3, 3, 9 + 2 * 4},
        {640, 360, 345600},
        {1281, 721, 1281u * 721u + 2u * 641u * 361u},
        {0, 10, 0},
        {10, -1, 0},
        {INT_MAX, 2, size_t{INT_MAX} * 2 + 2 * (size_t{INT_MAX} / 2 + 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CalcBufferSize(VideoType::kI420, c.width, c.height), c.bytes)
            << c.width << "x" << c.height;
    }
    EXPECT_EQ(CalcBufferSize(VideoType::kUnknown, 4, 4), 0u);
}

// Works row by row on the visible width, so stride padding is left alone. memset is enough because
// a sample here is one byte.
void Fill(I420Buffer& b, uint8_t y, uint8_t u, uint8_t v) {
    for (int r = 0; r < b.height(); ++r)
        std::memset(b.MutableDataY() + r * b.StrideY(), y, b.width());
    for (int r = 0; r < b.ChromaHeight(); ++r) {
        std::memset(b.MutableDataU() + r * b.StrideU(), u, b.ChromaWidth());
        std::memset(b.MutableDataV() + r * b.StrideV(), v, b.ChromaWidth());
    }
}

TEST(VideoFrameBufferTest, CopyKeepsEverySample) {
    // The source strides 9, 6 and 5 are all wider than the rows of 7 and 4 samples, so a copy that
    // ignores them or takes padding along gives wrong samples.
    auto source = I420Buffer::Create(7, 5, 9, 6, 5);
    ASSERT_TRUE(source);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 7; ++c)
            source->MutableDataY()[r * 9 + c] = static_cast<uint8_t>(r * 7 + c);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            // U runs from 100 to 111 and V from 200 to 211, while luma stays below 35. Swapped
            // planes therefore cannot pass for each other.
            source->MutableDataU()[r * 6 + c] = static_cast<uint8_t>(100 + r * 4 + c);
            source->MutableDataV()[r * 5 + c] = static_cast<uint8_t>(200 + r * 4 + c);
        }
    auto copy = I420Buffer::Copy(*source);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->DataY(), source->DataY());
    // The copy does not inherit the source strides; its rows are packed, which is why the loops
    // below index with 7 and 4.
    EXPECT_EQ(copy->StrideY(), 7);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 7; ++c) EXPECT_EQ(copy->DataY()[r * 7 + c], r * 7 + c);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(copy->DataU()[r * 4 + c], 100 + r * 4 + c);
            EXPECT_EQ(copy->DataV()[r * 4 + c], 200 + r * 4 + c);
        }
}

TEST(VideoFrameBufferTest, SetBlackAndInitializeData) {
    auto b = I420Buffer::Create(3, 3);
    ASSERT_TRUE(b);
    I420Buffer::SetBlack(b.get());
    // Black in limited range is luma 16 with neutral chroma 128. Index 8 is the last luma sample
    // of 3x3, and index 3 the last of the 2x2 chroma.
    EXPECT_EQ(b->DataY()[8], 16);
    EXPECT_EQ(b->DataU()[3], 128);
    EXPECT_EQ(b->DataV()[3], 128);
    // Clears all planes to zero, which is a different picture from SetBlack's because chroma 0 is
    // not neutral.
    b->InitializeData();
    EXPECT_EQ(b->DataY()[8], 0);
    EXPECT_EQ(b->DataV()[3], 0);
}

TEST(VideoFrameBufferTest, ScaleAndCropFromKeepFlatColourAndWindow) {
    auto source = I420Buffer::Create(64, 48);
    ASSERT_TRUE(source);
    Fill(*source, 50, 60, 70);
    // The right half is brighter; cropping it must give only the bright value.
    for (int r = 0; r < 48; ++r) std::memset(source->MutableDataY() + r * 64 + 32, 200, 32);
    auto scaled = I420Buffer::Create(17, 11);
    ASSERT_TRUE(scaled);
    // The window starts at column 32, exactly on the brightness edge. A filter that read across it
    // would mix in 50 and miss the exact 200 expected for each luma sample.
    scaled->CropAndScaleFrom(*source, 32, 0, 32, 48);
    for (int i = 0; i < 17 * 11; ++i) ASSERT_EQ(scaled->DataY()[i], 200) << i;
    EXPECT_EQ(scaled->DataU()[0], 60);
    // A 17x11 target has 9x6 chroma, so this is the last V sample.
    EXPECT_EQ(scaled->DataV()[9 * 6 - 1], 70);

    auto whole = I420Buffer::Create(16, 12);
    ASSERT_TRUE(whole);
    whole->ScaleFrom(*source);
    // Each target column covers four source columns. Column 0 comes from the dark half and column
    // 15, from source columns 60 to 63, from the bright one.
    EXPECT_EQ(whole->DataY()[0], 50);
    EXPECT_EQ(whole->DataY()[15], 200);
}

// Writes through the buffer's own Sample type, with strides counted in samples, so one helper
// serves 8-bit and 16-bit kinds. Values must fit that type, as the cast would cut them silently.
template <class Buffer>
void FillPlanes(Buffer& b, int y, int u, int v) {
    using Sample = typename Buffer::Sample;
    for (int r = 0; r < b.height(); ++r)
        for (int c = 0; c < b.width(); ++c)
            b.MutableDataY()[r * b.StrideY() + c] = static_cast<Sample>(y);
    for (int r = 0; r < b.ChromaHeight(); ++r)
        for (int c = 0; c < b.ChromaWidth(); ++c) {
            b.MutableDataU()[r * b.StrideU() + c] = static_cast<Sample>(u);
            b.MutableDataV()[r * b.StrideV() + c] = static_cast<Sample>(v);
        }
}

template <class Buffer>
void CheckToI420(int y, int u, int v, int expect_y, int expect_u, int expect_v) {
    auto b = Buffer::Create(9, 7);
    ASSERT_TRUE(b);
    FillPlanes(*b, y, u, v);
    // The conversion is called through the base type, the way code that does not know the kind
    // would call it.
    scoped_refptr<VideoFrameBuffer> generic = b;
    auto i420 = generic->ToI420();
    ASSERT_TRUE(i420) << VideoFrameBufferTypeToString(generic->type());
    EXPECT_EQ(i420->type(), VideoFrameBuffer::Type::kI420);
    EXPECT_EQ(i420->width(), 9);
    EXPECT_EQ(i420->height(), 7);
    EXPECT_EQ(i420->ChromaWidth(), 5);
    EXPECT_EQ(i420->ChromaHeight(), 4);
    // Rows are addressed through the result's own strides, because packed rows are not part of
    // what is checked here.
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 9; ++c) ASSERT_EQ(i420->DataY()[r * i420->StrideY() + c], expect_y);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c) {
            ASSERT_EQ(i420->DataU()[r * i420->StrideU() + c], expect_u);
            ASSERT_EQ(i420->DataV()[r * i420->StrideV() + c], expect_v);
        }
}

TEST(VideoFrameBufferTest, EveryKindConvertsToI420) {
    CheckToI420<I422Buffer>(90, 100, 110, 90, 100, 110);
    CheckToI420<I444Buffer>(91, 101, 111, 91, 101, 111);
    // 10-bit samples lose their two low bits.
    CheckToI420<I010Buffer>(400, 512, 1020, 100, 128, 255);
    // The 10-bit inputs are all multiples of four, so dropping the low bits and rounding agree:
    // 404 / 4 = 101 and 1000 / 4 = 250.
    CheckToI420<I210Buffer>(404, 516, 1000, 101, 129, 250);
    CheckToI420<I410Buffer>(64, 940, 4, 16, 235, 1);
}

TEST(VideoFrameBufferTest, I420ToI420IsTheSameBuffer) {
    auto b = I420Buffer::Create(4, 4);
    ASSERT_TRUE(b);
    // No copy is made for a buffer that is already I420, so writes to the original show through
    // the result.
    EXPECT_EQ(b->ToI420().get(), b.get());
}

TEST(VideoFrameBufferTest, KindAccessorsMatchTheType) {
    scoped_refptr<VideoFrameBuffer> i420 = I420Buffer::Create(2, 2);
    scoped_refptr<VideoFrameBuffer> i210 = I210Buffer::Create(2, 2);
    // An accessor for another kind returns null rather than converting, so its result has to be
    // checked before use.
    EXPECT_EQ(i420->GetI420(), i420.get());
    EXPECT_EQ(i420->GetI422(), nullptr);
    EXPECT_EQ(i420->GetI010(), nullptr);
    EXPECT_EQ(i210->GetI210(), i210.get());
    EXPECT_EQ(i210->GetI420(), nullptr);
    EXPECT_EQ(i210->type(), VideoFrameBuffer::Type::kI210);
}

TEST(VideoFrameBufferTest, TypeNames) {
    using T = VideoFrameBuffer::Type;
    const std::pair<T, const char*> cases[] = {
        {T::kNative, "kNative"}, {T::kI420, "kI420"}, {T::kI422, "kI422"}, {T::kI444, "kI444"},
        {T::kI010, "kI010"},     {T::kI210, "kI210"}, {T::kI410, "kI410"},
    };
    // Compares the text, since equal string literals need not share an address.
    for (const auto& [type, name] : cases) EXPECT_STREQ(VideoFrameBufferTypeToString(type), name);
}

TEST(WrappedBufferTest, ReleaseRunsOnceWhenTheLastReferenceGoes) {
    uint8_t planes[3][16] = {};
    // The callback captures this counter by reference, so it is declared before the wrapper and
    // outlives it.
    int released = 0;
    auto wrapped =
        WrapI420Buffer(3, 3, planes[0], 4, planes[1], 2, planes[2], 2, [&released] { ++released; });
    ASSERT_TRUE(wrapped);
    // The wrapper points at the caller's memory without copying, which is why that memory has to
    // stay valid until the callback runs.
    EXPECT_EQ(wrapped->DataU(), planes[1]);
    EXPECT_EQ(wrapped->ChromaWidth(), 2);
    {
        scoped_refptr<VideoFrameBuffer> second = wrapped;
        // The second reference, held through the base type, still keeps the buffer, so the
        // callback must wait for the end of this block.
        wrapped = nullptr;
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
}

TEST(WrappedBufferTest, EveryKindKeepsPlanesAndStrides) {
    uint8_t bytes[3][64] = {};
    uint16_t words[3][64] = {};
    int released = 0;
    // One callable is passed to five wrappers; whichever copy runs, it increments the same counter
    // through the captured reference.
    auto count = [&released] { ++released; };
    {
        auto i422 = WrapI422Buffer(5, 4, bytes[0], 5, bytes[1], 3, bytes[2], 3, count);
        // The V stride of 6 differs from the U stride of 5, so returning one for the other is
        // caught.
        auto i444 = WrapI444Buffer(5, 4, bytes[0], 5, bytes[1], 5, bytes[2], 6, count);
        auto i010 = WrapI010Buffer(5, 4, words[0], 5, words[1], 3, words[2], 3, count);
        auto i210 = WrapI210Buffer(5, 4, words[0], 8, words[1], 4, words[2], 4, count);
        auto i410 = WrapI410Buffer(5, 4, words[0], 5, words[1], 5, words[2], 5, count);
        ASSERT_TRUE(i422 && i444 && i010 && i210 && i410);
        EXPECT_EQ(i422->ChromaHeight(), 4);
        EXPECT_EQ(i444->StrideV(), 6);
        EXPECT_EQ(i010->ChromaHeight(), 2);
        EXPECT_EQ(i210->DataV(), words[2]);
        EXPECT_EQ(i410->ChromaWidth(), 5);
        EXPECT_EQ(released, 0);
    }
    // Leaving the block destroys the five wrappers, each of which releases once.
    EXPECT_EQ(released, 5);
}

// A refused wrap still runs the callback, so a caller hands over its planes in the same way
// whether or not it gets a buffer and must not release them again. Four refusals give a count of
// 4.
TEST(WrappedBufferTest, InvalidGeometryIsRefusedAndReleasedAtOnce) {
    uint8_t plane[64] = {};
    int released = 0;
    auto count = [&released] { ++released; };
    EXPECT_FALSE(WrapI420Buffer(0, 3, plane, 4, plane, 2, plane, 2, count));
    EXPECT_FALSE(WrapI420Buffer(5, 3, plane, 4, plane, 3, plane, 3, count));  // luma stride short
    EXPECT_FALSE(WrapI420Buffer(5, 3, plane, 5, plane, 2, plane, 3, count));  // chroma stride short
    EXPECT_FALSE(WrapI420Buffer(5, 3, plane, 5, nullptr, 3, plane, 3, count));
    EXPECT_EQ(released, 4);
}

}  // namespace
}  // namespace webrtc
