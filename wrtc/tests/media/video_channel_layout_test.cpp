// Which SSRCs the video channels of a connection take and give: the stream an incoming channel
// receives, the codecs and the transformed SSRCs of an outgoing one.
#include <wrtc/interfaces/media/channels/incoming_video_channel.hpp>
#include <wrtc/interfaces/media/channels/outgoing_video_channel.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wrtc::interfaces::media::channels {
namespace {

using Groups = std::vector<models::SsrcGroup>;
constexpr char kSim[] = "SIM";
constexpr char kFid[] = "FID";

// One list of SSRC groups with the layout expected from it; main is 0 where no single stream can
// be picked to receive.
struct LayoutCase {
    const char* name;
    Groups groups;
    uint32_t main;
    std::vector<uint32_t> ssrcs;
};

// The SSRC list keeps the order of first appearance and drops repeats. In the first case the SIM
// group gives 10, 20, 30, and the FID groups then add just their partners 11, 21, 31. The main
// SSRC comes from the SIM group wherever it stands in the list, or from a lone group; two FID
// groups without SIM leave it at 0.
TEST(VideoChannelLayoutTest, TheIncomingChannelReceivesTheFirstSimulcastLayerOrTheOnlyGroupsFirst) {
    const std::vector<LayoutCase> cases = {
        {"camera: three layers and their partners",
         {{kSim, {10, 20, 30}}, {kFid, {10, 11}}, {kFid, {20, 21}}, {kFid, {30, 31}}},
         10,
         {10, 20, 30, 11, 21, 31}},
        {"partners announced before the layers",
         {{kFid, {20, 21}}, {kSim, {20, 40}}, {kFid, {40, 41}}},
         20,
         {20, 21, 40, 41}},
        {"one stream and its partner", {{kFid, {5, 6}}}, 5, {5, 6}},
        {"two partnered streams, no layers: none to receive",
         {{kFid, {5, 6}}, {kFid, {7, 8}}},
         0,
         {5, 6, 7, 8}},
        {"nothing", {}, 0, {}},
    };
    for (const LayoutCase& c : cases) {
        const IncomingVideoChannel::Layout layout = IncomingVideoChannel::layout_of(c.groups);
        EXPECT_EQ(layout.mainSsrc, c.main) << c.name;
        EXPECT_EQ(layout.ssrcs, c.ssrcs) << c.name;
    }
}

TEST(VideoChannelLayoutTest, TheOutgoingChannelTransformsTheContentsAndItsLayersSsrcsOnce) {
    models::MediaContent content;
    content.type = models::MediaContent::Type::Video;
    content.ssrc = 30;
    // The layers are listed as 30, 10, 20 and the content's own SSRC is 30 again, yet the result
    // is sorted and holds 30 once. The FID partners 31 and 11 are left out.
    content.ssrcGroups = {{kSim, {30, 10, 20}}, {kFid, {30, 31}}, {kFid, {10, 11}}};
    EXPECT_EQ(OutgoingVideoChannel::transformed_ssrcs(content), (std::vector<uint32_t>{10, 20, 30}));
    // Without a SIM group just the content's own SSRC remains, and its partner 31 is still left
    // out.
    content.ssrcGroups = {{kFid, {30, 31}}};
    EXPECT_EQ(OutgoingVideoChannel::transformed_ssrcs(content), (std::vector<uint32_t>{30}));
}

TEST(VideoChannelLayoutTest, TheOutgoingChannelOffersH264FirstAndKeepsTheRestInOrder) {
    models::MediaContent content;
    models::PayloadType vp8{.id = 100, .name = "VP8", .clockrate = 90000, .channels = 0,
                            .feedbackTypes = {{"nack", "pli"}}, .parameters = {}};
    models::PayloadType rtx{.id = 101, .name = "rtx", .clockrate = 90000, .channels = 0,
                            .feedbackTypes = {}, .parameters = {{"apt", "100"}}};
    models::PayloadType h264{.id = 102, .name = "H264", .clockrate = 90000, .channels = 0,
                             .feedbackTypes = {{"transport-cc", ""}},
                             .parameters = {{"packetization-mode", "1"}}};
    // H264 stands last here, so the expected order H264, VP8, rtx shows that it was moved while
    // the other two kept their places. The ids must survive the move, because the apt value of rtx
    // names VP8 by its id 100.
    content.payloadTypes = {vp8, rtx, h264};
    const std::vector<webrtc::Codec> codecs = OutgoingVideoChannel::codecs_of(content);
    // A fatal check, since the lines below index three elements.
    ASSERT_EQ(codecs.size(), 3u);
    EXPECT_EQ(codecs[0].name, "H264");
    EXPECT_EQ(codecs[0].id, 102);
    EXPECT_EQ(codecs[0].params.at("packetization-mode"), "1");
    EXPECT_TRUE(codecs[0].HasFeedbackParam(webrtc::FeedbackParam("transport-cc", "")));
    EXPECT_EQ(codecs[1].name, "VP8");
    EXPECT_TRUE(codecs[1].HasFeedbackParam(webrtc::FeedbackParam("nack", "pli")));
    EXPECT_EQ(codecs[2].name, "rtx");
    EXPECT_EQ(codecs[2].params.at("apt"), "100");
}

}  // namespace
}  // namespace wrtc::interfaces::media::channels
