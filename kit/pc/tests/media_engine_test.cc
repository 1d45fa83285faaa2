/*
 * Checks how payload types are handed out and how the voice and video engines build their codec
 * lists from them. The picker is tested alone first, then the engines with factories that list
 * formats, then EnableMedia, where voice and video must share one number space. Expected numbers
 * follow from the order of the Take calls, so changing the order of formats or reservations
 * changes them all the way down.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/pc/media_factory.h"
#include "kit/pc/payload_type_picker.h"
#include "kit/pc/peer_connection_factory_dependencies.h"
#include "kit/pc/tests/fake_video_codec_factories.h"
#include "kit/pc/video_engine.h"
#include "kit/pc/voice_engine.h"

namespace webrtc {
namespace {

// "pt name [apt]" per codec, for compact comparisons.
std::vector<std::string> Describe(const std::vector<Codec>& codecs) {
    std::vector<std::string> out;
    for (const Codec& codec : codecs) {
        std::string text = std::to_string(codec.id) + " " + codec.name;
        int apt = 0;
        if (codec.GetParam("apt", &apt)) text += " " + std::to_string(apt);
        std::string profile;
        // The profile goes last, so two H.264 entries can be told apart: "101 H264 42e01f" and
        // "105 H264 640c1f".
        if (codec.GetParam("profile-level-id", &profile)) text += " " + profile;
        out.push_back(text);
    }
    return out;
}

TEST(PayloadTypePickerTest, HandsOutTheUpperRangeThenTheLowerOne) {
    PayloadTypePicker picker;
    // With 97 reserved, the second Take below goes from 96 straight to 98.
    picker.Reserve(97);
    EXPECT_EQ(picker.Take(), 96);
    EXPECT_EQ(picker.Take(), 98);
    EXPECT_EQ(picker.Take(111), 111);
    EXPECT_EQ(picker.Take(111), 99) << "a taken wish gives the next free one";
    EXPECT_EQ(picker.Take(0), 100) << "static payload types are never handed out";
    // 96 to 100 are gone by now and 111 was granted as a wish, so the rest of the upper range
    // comes out in order with 111 left out.
    for (int i = 101; i <= 127; ++i) {
        if (i != 111) {
            EXPECT_EQ(picker.Take(), i);
        }
    }
    // The upper range ends at 127; the picker then goes on with 35 to 63 and after that has
    // nothing left.
    EXPECT_EQ(picker.Take(), 35);
    for (int i = 36; i <= 63; ++i) EXPECT_EQ(picker.Take(), i);
    EXPECT_EQ(picker.Take(), std::nullopt);
    // With RTP and RTCP on one port, payload types 64 to 95 can be mistaken for RTCP packet types:
    // 64 with the marker bit set reads as 192.
    EXPECT_FALSE(PayloadTypePicker::IsDynamic(64));
    EXPECT_FALSE(PayloadTypePicker::IsDynamic(34));
    EXPECT_TRUE(PayloadTypePicker::IsDynamic(63));
}

TEST(VoiceEngineTest, OffersOpusAsBrowsersDo) {
    VoiceEngine voice;
    ASSERT_EQ(voice.send_codecs().size(), 1u);
    // Opus is offered alike in both directions, so the checks on the send list below cover
    // receiving as well.
    EXPECT_EQ(voice.recv_codecs(), voice.send_codecs());
    const Codec& opus = voice.send_codecs()[0];
    EXPECT_EQ(opus.id, 111);
    EXPECT_EQ(opus.name, "opus");
    EXPECT_EQ(opus.clockrate, 48000);
    EXPECT_EQ(opus.channels, 2u);
    EXPECT_EQ(opus.params,
              (std::map<std::string, std::string>{{"minptime", "10"}, {"useinbandfec", "1"}}));
    EXPECT_EQ(opus.feedback_params.params(),
              (std::vector<FeedbackParam>{FeedbackParam("transport-cc")}));
}

TEST(VideoEngineTest, NumbersCodecsInFactoryOrderWithRetransmissionAfterEach) {
    std::vector<SdpVideoFormat> send = {SdpVideoFormat("VP8"), SdpVideoFormat("VP9"),
                                        H264Format("42e01f", "1"), SdpVideoFormat("AV1")};
    // The decoder lists H.264 at another level (the same codec) and one codec of its own.
    std::vector<SdpVideoFormat> recv = {H264Format("42e034", "1"), SdpVideoFormat("VP8"),
                                        H264Format("640c1f", "1")};
    // These two numbers count as used before the video engine starts. 100 falls between VP9's 99
    // and H.264's 101 below; 111 lies beyond the last number needed here.
    PayloadTypePicker taken;
    taken.Reserve(111);
    taken.Reserve(100);
    VideoEngine video(std::make_unique<FormatListEncoderFactory>(send),
                      std::make_unique<FormatListDecoderFactory>(recv), taken);
    EXPECT_EQ(Describe(video.send_codecs()),
              (std::vector<std::string>{"96 VP8", "97 rtx 96", "98 VP9", "99 rtx 98",
                                        "101 H264 42e01f", "102 rtx 101", "103 AV1",
                                        "104 rtx 103"}));
    // Keeps the decoder's order but reuses the send numbers for equal codecs: H.264 at the other
    // level is still 101 and VP8 still 96. The 640c1f profile is a different codec and gets the
    // next free pair, 105 and 106.
    EXPECT_EQ(Describe(video.recv_codecs()),
              (std::vector<std::string>{"101 H264 42e034", "102 rtx 101", "96 VP8", "97 rtx 96",
                                        "105 H264 640c1f", "106 rtx 105"}));
    for (const Codec& codec : video.send_codecs()) {
        // Retransmission entries carry no feedback parameters of their own; the media codecs must
        // have the full list in this order.
        if (codec.name == "rtx") {
            EXPECT_TRUE(codec.feedback_params.params().empty());
            continue;
        }
        EXPECT_EQ(codec.feedback_params.params(),
                  (std::vector<FeedbackParam>{
                      FeedbackParam("goog-remb"), FeedbackParam("transport-cc"),
                      FeedbackParam("ccm", "fir"), FeedbackParam("nack"),
                      FeedbackParam("nack", "pli")}))
            << codec.name;
    }
}

TEST(VideoEngineTest, LeavesOutCodecsBeyondTheLastPayloadType) {
    std::vector<SdpVideoFormat> send;
    // 32 + 29 dynamic payload types, two per codec: 30 codecs fit, the 31st does not.
    for (int i = 0; i < 31; ++i) {
        send.push_back(SdpVideoFormat("VP9", {{"profile-id", std::to_string(i)}}));
    }
    // The null decoder factory stands for a side that cannot receive video, hence the empty
    // receive list checked at the end.
    VideoEngine video(std::make_unique<FormatListEncoderFactory>(send), nullptr, {});
    // 16 pairs fill 96 to 127 and 14 more fill 35 to 62. One number, 63, is left, and a codec
    // without room for its retransmission partner is left out whole.
    ASSERT_EQ(video.send_codecs().size(), 60u);
    EXPECT_EQ(video.send_codecs()[58].id, 61);
    EXPECT_EQ(video.send_codecs()[59].id, 62);
    EXPECT_TRUE(video.recv_codecs().empty());
}

TEST(EnableMediaTest, VideoNumbersSkipTheVoicePayloadTypes) {
    PeerConnectionFactoryDependencies dependencies;
    std::vector<SdpVideoFormat> formats;
    for (int i = 0; i < 9; ++i) {
        formats.push_back(SdpVideoFormat("VP9", {{"profile-id", std::to_string(i)}}));
    }
    dependencies.video_encoder_factory = std::make_unique<FormatListEncoderFactory>(formats);
    EnableMedia(dependencies);
    ASSERT_TRUE(dependencies.media_factory);
    // EnableMedia has to come first, as it sets media_factory; creating the engine then takes the
    // encoder factory out of dependencies.
    const auto engine = dependencies.media_factory->CreateMediaEngine(dependencies);
    EXPECT_FALSE(dependencies.video_encoder_factory) << "the video engine owns it now";
    EXPECT_EQ(engine->voice().send_codecs()[0].id, 111);
    const auto& video = engine->video().send_codecs();
    ASSERT_EQ(video.size(), 18u);
    // Indexes 0 to 13 take 96 to 109. The eighth codec gets 110, and its retransmission entry has
    // to step over 111 to 112.
    EXPECT_EQ(video[14].id, 110);
    EXPECT_EQ(video[15].id, 112) << "111 belongs to Opus in the same bundle";
}

}  // namespace
}  // namespace webrtc
