#include "kit/call/testing/rtp_loss_filter.h"

#include <vector>

#include "gtest/gtest.h"

namespace webrtc::test {
namespace {

// Which of the packets sent on `ssrcs`, in that order, the filter drops.
std::vector<bool> DropPattern(RtpLossFilter& filter, const std::vector<uint32_t>& ssrcs) {
    std::vector<bool> drops;
    for (uint32_t ssrc : ssrcs) drops.push_back(filter.Drop(ssrc));
    return drops;
}

TEST(RtpLossFilterTest, TheFirstPacketOfEachSsrcPasses) {
    struct Case {
        double share;
        std::vector<uint32_t> ssrcs;
        std::vector<bool> dropped;
    };
    const Case cases[] = {
        // Whatever the share: nothing before a stream's first packet could show its loss.
        {1.0, {7, 7, 7}, {false, true, true}},
        {1.0, {7, 9, 7, 9, 11}, {false, false, true, true, false}},
        {0.0, {7, 7, 7}, {false, false, false}},
    };
    for (const Case& c : cases) {
        RtpLossFilter filter(c.share, 1);
        EXPECT_EQ(DropPattern(filter, c.ssrcs), c.dropped) << "share " << c.share;
        uint64_t expected = 0;
        for (bool d : c.dropped) expected += d ? 1 : 0;
        EXPECT_EQ(filter.dropped(), expected);
    }
}

TEST(RtpLossFilterTest, DropsItsShareTheSameWayEveryRun) {
    const std::vector<uint32_t> ssrcs(10'000, 7);
    RtpLossFilter a(0.05, 3);
    RtpLossFilter b(0.05, 3);
    const std::vector<bool> drops = DropPattern(a, ssrcs);
    EXPECT_EQ(DropPattern(b, ssrcs), drops);
    EXPECT_GT(a.dropped(), 400u);
    EXPECT_LT(a.dropped(), 600u);
}

}  // namespace
}  // namespace webrtc::test
