/*
 * Checks how a picture is held as one block of bytes: the luma plane, then the U plane, then the V
 * plane, with both chroma sides rounded up. The size table comes first, as the later tests rely on
 * it for their lengths and offsets. Construction is then tried with null data, with data of the
 * exact length and with other lengths, which must throw. The last tests compare the block with the
 * kit buffer made from it and with a copy of the picture.
 */
#include <wrtc/models/i420_image_data.hpp>

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include <wrtc/utils/exceptions.hpp>

namespace {

using wrtc::models::I420ImageData;

// Bytes 1, 2, 3 and so on, so a value tells its own offset; the pictures filled here are small
// enough that no value repeats.
std::vector<uint8_t> counting(size_t size) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

// A 3x3 picture has 9 luma bytes and two chroma planes of 2x2, so 9 + 4 + 4 = 17. For 641x481 a
// chroma plane is 321x241 = 77361 bytes.
TEST(I420ImageData, SizesUseRoundedUpChromaPlanes) {
    struct Case {
        uint16_t width, height;
        size_t luma, chroma, total;
    };
    const Case cases[] = {
        {4, 2, 8, 2, 12},
        {3, 3, 9, 4, 17},
        {1, 1, 1, 1, 3},
        {641, 481, 308321, 77361, 463043},
        {1280, 720, 921600, 230400, 1382400},
        {0, 5, 0, 0, 0},
        // Beyond 32 bits: computed without overflow.
        {65535, 65535, 4294836225u, 1073741824u, 6442319873u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(I420ImageData::frame_size(c.width, c.height), c.total);
        // Pictures of 16 MiB or more are checked by size alone, since building the 65535x65535 one
        // would allocate over 6 GB.
        if (c.total < (1u << 24)) {
            const I420ImageData image(c.width, c.height, nullptr, 0);
            EXPECT_EQ(image.size_of_luminance_plane(), c.luma);
            EXPECT_EQ(image.size_of_chroma_plane(), c.chroma);
            // The pointers may be subtracted because the planes share one block with no gap
            // between them.
            EXPECT_EQ(image.data_u() - image.data_y(), static_cast<ptrdiff_t>(c.luma));
            EXPECT_EQ(image.data_v() - image.data_u(), static_cast<ptrdiff_t>(c.chroma));
        }
    }
}

TEST(I420ImageData, WithoutDataThePictureIsZero) {
    // Null data is accepted with the full length 12 here and with length 0 in the size test; both
    // give a picture of the full size.
    const I420ImageData image(4, 2, nullptr, 12);
    EXPECT_EQ(std::vector<uint8_t>(image.data_y(), image.data_y() + 12), std::vector<uint8_t>(12));
}

TEST(I420ImageData, CopiesDataOfTheRightLength) {
    const auto bytes = counting(17);
    const I420ImageData image(3, 3, bytes.data(), bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(image.data_y(), image.data_y() + 17), bytes);
    // Luma takes bytes 1 to 9, so U starts at 10 and, four bytes later, V starts at 14.
    EXPECT_EQ(image.data_u()[0], 10);
    EXPECT_EQ(image.data_v()[0], 14);
}

TEST(I420ImageData, RefusesDataOfAnyOtherLength) {
    struct Case {
        uint16_t width, height;
        size_t size;
    };
    // 13 bytes for 3x3 is what a rounded-down chroma size would ask for.
    const Case cases[] = {{4, 2, 11}, {4, 2, 13}, {3, 3, 13}, {3, 3, 18}, {2, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The extra byte keeps the pointer non-null for size 0, so that case is a wrong length and
        // not a picture without data.
        const auto bytes = counting(c.size + 1);
        try {
            I420ImageData image(c.width, c.height, bytes.data(), c.size);
            FAIL() << "accepted";
        } catch (const wrtc::RTCException& error) {
            EXPECT_STREQ(error.what(), "Invalid I420 frame size");
        }
    }
}

// The kit buffer may pad its rows, so its samples are found through the strides, while the
// picture's own rows are packed tightly. Odd sizes matter: 7x1 has chroma planes of 4x1.
TEST(I420ImageData, KitBufferHoldsEveryPlaneRowByRow) {
    for (const auto& [width, height] :
         {std::pair<uint16_t, uint16_t>{4, 2}, {3, 3}, {5, 4}, {7, 1}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const auto bytes = counting(I420ImageData::frame_size(width, height));
        const I420ImageData image(width, height, bytes.data(), bytes.size());
        const auto buffer = image.buffer();
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->width(), width);
        EXPECT_EQ(buffer->height(), height);
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                ASSERT_EQ(buffer->DataY()[y * buffer->StrideY() + x],
                          image.data_y()[y * width + x]);
            }
        }
        for (int y = 0; y < chromaHeight; ++y) {
            for (int x = 0; x < chromaWidth; ++x) {
                ASSERT_EQ(buffer->DataU()[y * buffer->StrideU() + x],
                          image.data_u()[y * chromaWidth + x]);
                ASSERT_EQ(buffer->DataV()[y * buffer->StrideV() + x],
                          image.data_v()[y * chromaWidth + x]);
            }
        }
    }
}

// A width of zero is enough to get a null buffer, even with a height of 4, so callers have to
// check the result.
TEST(I420ImageData, EmptyPictureHasNoKitBuffer) {
    EXPECT_EQ(I420ImageData(0, 4, nullptr, 0).buffer(), nullptr);
}

TEST(I420ImageData, CopiesAreIndependentValues) {
    const auto bytes = counting(12);
    const I420ImageData image(4, 2, bytes.data(), bytes.size());
    const I420ImageData copy = image;
    // Different addresses show that the copy owns its bytes and does not share the block of the
    // source.
    EXPECT_NE(copy.data_y(), image.data_y());
    EXPECT_EQ(std::vector<uint8_t>(copy.data_y(), copy.data_y() + 12), bytes);
}

}  // namespace
