/*
 * Checks the byte sizes computed for raw audio frames and I420 pictures, including odd, zero and
 * negative input.
 */
#include <gtest/gtest.h>

#include "media/raw_format.hpp"

namespace sonorix::media {
namespace {

// The samples per channel are rounded down before multiplying: 11025 Hz gives 110, and 110 × 2
// channels × 2 bytes is 440, not 441.
TEST(RawFormat, AudioFrameIsTenMilliseconds) {
    struct Case {
        uint32_t rate;
        uint8_t channels;
        uint64_t bytes;
    };
    const Case cases[] = {
        {48000, 2, 1920}, {48000, 1, 960}, {44100, 1, 882}, {11025, 2, 440},
        {8000, 1, 160},   {96000, 2, 3840}, {0, 2, 0},       {48000, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audio_frame_bytes(c.rate, c.channels), c.bytes) << c.rate << "/" << int(c.channels);
    }
}

// Each chroma side is half the luma side rounded up. A side of zero or less gives 0 bytes.
TEST(RawFormat, I420PictureKeepsTheOddChromaRowAndColumn) {
    struct Case {
        int32_t width;
        int32_t height;
        uint64_t bytes;
    };
    const Case cases[] = {
        {1280, 720, 1'382'400}, // width × height × 1.5
        {2, 2, 6},
        {1, 1, 3},              // one luma, one U, one V
        {3, 2, 10},             // 6 + 2 × (2 × 1)
        {31, 17, 815},          // 527 + 2 × (16 × 9)
        {641, 481, 463'043},    // 308321 + 2 × (321 × 241)
        {0, 720, 0},
        {-4, 4, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(i420_frame_bytes(c.width, c.height), c.bytes) << c.width << "x" << c.height;
    }
}

} // namespace
} // namespace sonorix::media
