/*
 * Pins how wrapping RTP counters turn into 64-bit positions and how two raw values are ordered.
 * Each unwrapper result depends on the values fed before it, so the order of calls within a test
 * matters.
 */
#include "kit/rtp/sequence_number_unwrapper.h"

#include <gtest/gtest.h>

namespace webrtc {
namespace {

TEST(Unwrapper, ForwardAcrossTheWrapKeepsCounting) {
    SeqNumUnwrapper u;
    EXPECT_EQ(u.Unwrap(65534), 65534);
    EXPECT_EQ(u.Unwrap(65535), 65535);
    EXPECT_EQ(u.Unwrap(0), 65536);
    EXPECT_EQ(u.Unwrap(5), 65541);
}

TEST(Unwrapper, ReorderingAcrossTheWrapGoesBack) {
    SeqNumUnwrapper u;
    EXPECT_EQ(u.Unwrap(2), 2);
    // From 2, 65535 is three steps back, not 65533 forward, so the result goes below zero.
    EXPECT_EQ(u.Unwrap(65535), -1);
    EXPECT_EQ(u.Unwrap(3), 3);
}

TEST(Unwrapper, TimestampsWrapAt32Bits) {
    RtpTimestampUnwrapper u;
    EXPECT_EQ(u.Unwrap(0xFFFFFF00u), 0xFFFFFF00ll);
    EXPECT_EQ(u.Unwrap(0x00000100u), 0x100000100ll);
    EXPECT_EQ(u.PeekUnwrap(0xFFFFFFF0u), 0xFFFFFFF0ll);
    EXPECT_EQ(u.Unwrap(0x00000200u), 0x100000200ll);
}

TEST(Unwrapper, HalfRangeStepCountsAsForward) {
    SeqNumUnwrapper u;
    u.Unwrap(0);
    // 32768 is exactly half of 65536, and the tie goes forward.
    EXPECT_EQ(u.Unwrap(32768), 32768);
}

TEST(IsNewer, Table) {
    // At distance 32768 the larger raw value counts as newer, so just one direction is true.
    struct Case {
        uint16_t a, b;
        bool newer;
    } cases[] = {{1, 0, true},       {0, 1, false},     {0, 65535, true}, {65535, 0, false},
                 {5, 5, false},      {32768, 0, true},  {0, 32768, false}, {32767, 0, true},
                 {32769, 0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsNewerSequenceNumber(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    }
    EXPECT_TRUE(IsNewerTimestamp(0, 0xFFFFFFFFu));
    EXPECT_FALSE(IsNewerTimestamp(0xFFFFFFFFu, 0));
}

}  // namespace
}  // namespace webrtc
