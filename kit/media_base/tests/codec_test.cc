#include "kit/media_base/codec.h"

#include <gtest/gtest.h>

namespace webrtc {
namespace {

TEST(CodecTest, FactoriesSetTypeAndClock) {
    const Codec opus = CreateAudioCodec(111, kOpusCodecName, 48000, 2);
    EXPECT_EQ(opus.type, Codec::Type::kAudio);
    EXPECT_EQ(opus.id, 111);
    EXPECT_EQ(opus.name, "opus");
    EXPECT_EQ(opus.clockrate, 48000);
    EXPECT_EQ(opus.channels, 2u);

    const Codec vp8 = CreateVideoCodec(100, kVp8CodecName);
    EXPECT_EQ(vp8.type, Codec::Type::kVideo);
    EXPECT_EQ(vp8.clockrate, 90000);
    EXPECT_EQ(vp8.channels, 0u);
    EXPECT_TRUE(vp8.params.empty());
}

TEST(CodecTest, VideoCodecFromFormatTakesNameAndParameters) {
    const SdpVideoFormat format(kH264CodecName,
                                {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}});
    const Codec codec = CreateVideoCodec(format);
    EXPECT_EQ(codec.type, Codec::Type::kVideo);
    EXPECT_EQ(codec.name, "H264");
    EXPECT_EQ(codec.clockrate, 90000);
    EXPECT_EQ(codec.params, format.parameters);
    EXPECT_TRUE(codec.feedback_params.params().empty());
}

TEST(CodecTest, RtxCodecNamesItsAssociatedPayloadType) {
    const Codec rtx = CreateVideoRtxCodec(101, 100);
    EXPECT_EQ(rtx.type, Codec::Type::kVideo);
    EXPECT_EQ(rtx.id, 101);
    EXPECT_EQ(rtx.name, "rtx");
    EXPECT_EQ(rtx.clockrate, 90000);
    int apt = 0;
    ASSERT_TRUE(rtx.GetParam("apt", &apt));
    EXPECT_EQ(apt, 100);
}

TEST(CodecTest, ParametersAreKeptInNameOrder) {
    Codec codec = CreateVideoCodec(102, kH264CodecName);
    codec.SetParam("profile-level-id", "42e01f");
    codec.SetParam("level-asymmetry-allowed", 1);
    codec.SetParam("packetization-mode", "1");
    codec.SetParam("packetization-mode", "0");  // replaces
    std::vector<std::string> names;
    for (const auto& [name, value] : codec.params) {
        names.push_back(name + "=" + value);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"level-asymmetry-allowed=1", "packetization-mode=0",
                                               "profile-level-id=42e01f"}));
}

TEST(CodecTest, GetParamReportsAbsentAndMalformedValues) {
    Codec codec = CreateVideoCodec(96, kVp9CodecName);
    codec.SetParam("profile-id", "2");
    codec.SetParam("odd", "12x");
    std::string text;
    int number = -1;
    EXPECT_FALSE(codec.GetParam("missing", &text));
    EXPECT_FALSE(codec.GetParam("missing", &number));
    EXPECT_FALSE(codec.GetParam("odd", &number));
    EXPECT_EQ(number, -1);
    EXPECT_TRUE(codec.GetParam("odd", &text));
    EXPECT_EQ(text, "12x");
    EXPECT_TRUE(codec.GetParam("profile-id", &number));
    EXPECT_EQ(number, 2);
}

TEST(CodecTest, FeedbackParamsKeepOrderAndSkipRepeats) {
    Codec codec = CreateVideoCodec(100, kVp8CodecName);
    codec.AddFeedbackParam(FeedbackParam(kRtcpFbParamNack));
    codec.AddFeedbackParam(FeedbackParam(kRtcpFbParamNack, kRtcpFbNackParamPli));
    codec.AddFeedbackParam(FeedbackParam(kRtcpFbParamNack));
    ASSERT_EQ(codec.feedback_params.params().size(), 2u);
    EXPECT_EQ(codec.feedback_params.params()[0], FeedbackParam("nack"));
    EXPECT_EQ(codec.feedback_params.params()[1], FeedbackParam("nack", "pli"));
    EXPECT_TRUE(codec.HasFeedbackParam(FeedbackParam("nack", "pli")));
    EXPECT_FALSE(codec.HasFeedbackParam(FeedbackParam("ccm", "fir")));
}

}  // namespace
}  // namespace webrtc
