/*
 * Tests the codec factories, the parameter map, the feedback list and the format comparison. Most
 * tests build a codec through a factory, change it through its setters and read it back. The
 * comparison test runs a table of pairs in both directions, with pairs chosen so that one property
 * decides the outcome.
 */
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
    // Video leaves the channel count at 0, and Matches does not look at channels for video.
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
    // The parameters are carried over unchanged; the factory adds no defaults of its own, and
    // feedback is left for the caller to add.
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
    // Read through the integer form, which also checks that the factory stored the payload type as
    // plain decimal text.
    ASSERT_TRUE(rtx.GetParam("apt", &apt));
    EXPECT_EQ(apt, 100);
}

TEST(CodecTest, ParametersAreKeptInNameOrder) {
    Codec codec = CreateVideoCodec(102, kH264CodecName);
    codec.SetParam("profile-level-id", "42e01f");
    // The integer overload stores "1", the same text the string overload would.
    codec.SetParam("level-asymmetry-allowed", 1);
    codec.SetParam("packetization-mode", "1");
    codec.SetParam("packetization-mode", "0");  // replaces
    // Walks the map in its own order, which must be alphabetical although the parameters were set
    // in another order.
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
    // Starts with digits but is not a number, so the two forms of GetParam must disagree about it.
    codec.SetParam("odd", "12x");
    std::string text;
    // A preset value that no parameter here holds, so the later check can tell that failed reads
    // left it untouched.
    int number = -1;
    EXPECT_FALSE(codec.GetParam("missing", &text));
    EXPECT_FALSE(codec.GetParam("missing", &number));
    EXPECT_FALSE(codec.GetParam("odd", &number));
    EXPECT_EQ(number, -1);
    // The string form does not judge the content, so the value refused as a number is still
    // returned as text.
    EXPECT_TRUE(codec.GetParam("odd", &text));
    EXPECT_EQ(text, "12x");
    EXPECT_TRUE(codec.GetParam("profile-id", &number));
    EXPECT_EQ(number, 2);
}

TEST(CodecTest, FeedbackParamsKeepOrderAndSkipRepeats) {
    Codec codec = CreateVideoCodec(100, kVp8CodecName);
    codec.AddFeedbackParam(FeedbackParam(kRtcpFbParamNack));
    codec.AddFeedbackParam(FeedbackParam(kRtcpFbParamNack, kRtcpFbNackParamPli));
    // Repeats the first entry and must be dropped. "nack" with "pli" is a separate entry because
    // equality covers the parameter as well as the id.
    codec.AddFeedbackParam(FeedbackParam(kRtcpFbParamNack));
    ASSERT_EQ(codec.feedback_params.params().size(), 2u);
    EXPECT_EQ(codec.feedback_params.params()[0], FeedbackParam("nack"));
    EXPECT_EQ(codec.feedback_params.params()[1], FeedbackParam("nack", "pli"));
    EXPECT_TRUE(codec.HasFeedbackParam(FeedbackParam("nack", "pli")));
    EXPECT_FALSE(codec.HasFeedbackParam(FeedbackParam("ccm", "fir")));
}

TEST(CodecTest, MatchesComparesFormatsNotPayloadTypes) {
    // The payload type is the same throughout, so only the parameters can decide. In
    // profile-level-id the last two hex digits are the level: 42e01f and 42e034 differ in nothing
    // else, while 640c1f has another profile. A null mode leaves packetization-mode out entirely.
    auto h264 = [](const char* profile, const char* mode) {
        Codec codec = CreateVideoCodec(102, kH264CodecName);
        codec.SetParam("profile-level-id", profile);
        if (mode) codec.SetParam("packetization-mode", mode);
        return codec;
    };
    // Compared below with a VP9 codec that has no profile-id, which must count as profile 0 and so
    // differ from 2.
    Codec vp9_profile2 = CreateVideoCodec(98, kVp9CodecName);
    vp9_profile2.SetParam("profile-id", "2");
    // A channel count of 0 is treated as 1, so this must not match stereo Opus.
    Codec mono_opus = CreateAudioCodec(111, kOpusCodecName, 48000, 0);
    // The audio and video pair shares its name, payload type and 90000 clock, so only the type can
    // tell the two apart. The retransmission pair differs in both payload type and "apt" and still
    // has to match.
    struct Case {
        const char* what;
        Codec a;
        Codec b;
        bool matches;
    } cases[] = {
        {"same audio codec on other payload types", CreateAudioCodec(111, "opus", 48000, 2),
         CreateAudioCodec(109, "OPUS", 48000, 2), true},
        {"audio channel counts differ", CreateAudioCodec(111, "opus", 48000, 2), mono_opus, false},
        {"absent channel count is one", CreateAudioCodec(0, "PCMU", 8000, 1),
         CreateAudioCodec(0, "PCMU", 8000, 0), true},
        {"clock rates differ", CreateAudioCodec(9, "G722", 8000, 1),
         CreateAudioCodec(9, "G722", 16000, 1), false},
        {"audio and video never match", CreateAudioCodec(96, "VP8", 90000, 0),
         CreateVideoCodec(96, "VP8"), false},
        {"names differ", CreateVideoCodec(96, "VP8"), CreateVideoCodec(96, "VP9"), false},
        {"VP9 profile 0 is the default", CreateVideoCodec(98, kVp9CodecName), vp9_profile2, false},
        {"H.264 level alone does not matter", h264("42e01f", "1"), h264("42e034", "1"), true},
        {"H.264 profiles differ", h264("42e01f", "1"), h264("640c1f", "1"), false},
        {"H.264 packetization mode 0 is the default", h264("42e01f", "0"), h264("42e01f", nullptr),
         true},
        {"H.264 packetization modes differ", h264("42e01f", "1"), h264("42e01f", nullptr), false},
        {"retransmission codecs", CreateVideoRtxCodec(97, 96), CreateVideoRtxCodec(99, 98), true},
    };
    // Each pair is tried both ways because matching must be symmetric, even where only one side
    // leaves out a parameter or a channel count.
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.Matches(c.b), c.matches) << c.what;
        EXPECT_EQ(c.b.Matches(c.a), c.matches) << c.what;
    }
}

}  // namespace
}  // namespace webrtc
