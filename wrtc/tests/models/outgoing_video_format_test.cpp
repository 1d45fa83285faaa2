/*
 * Checks how video formats become codecs with payload type numbers. The assignment sorts the
 * formats by codec preference and gives each accepted one a pair of numbers, the codec and its
 * retransmission codec, starting at 100. The list of incoming codecs is built either from that
 * assignment or from payload types received from the other side, depending on a flag. Running out
 * of numbers shows just in the log, so a log sink counts those errors.
 */
#include <wrtc/models/outgoing_video_format.hpp>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/logging.h"

namespace {

using webrtc::Codec;
using webrtc::FeedbackParam;
using webrtc::SdpVideoFormat;
using wrtc::models::OutgoingVideoFormat;

// Has to match the logged text exactly, or the counts below would stay at zero.
constexpr char kOutOfPayloadTypes[] = "Out of dynamic payload types, skipping the rest.";

// Listens to the log for as long as it lives and counts the messages about running out of payload
// types. It has to exist before the call under test.
class CountingSink : public webrtc::LogSink {
public:
    CountingSink() { webrtc::LogMessage::AddLogToStream(this, webrtc::LS_ERROR); }
    // Unregisters before the members go away, so the logger is not left with a pointer to a dead
    // object.
    ~CountingSink() override { webrtc::LogMessage::RemoveLogToStream(this); }

    void OnLogMessage(const std::string& message) override {
        // Log messages can come from other threads, so the count is guarded on both the writing
        // and the reading side.
        std::lock_guard lock(mutex);
        if (message.find(kOutOfPayloadTypes) != std::string::npos) {
            ++count;
        }
    }
    int errors() {
        std::lock_guard lock(mutex);
        return count;
    }

private:
    std::mutex mutex;
    int count = 0;
};

std::vector<FeedbackParam> feedback(const Codec& codec) {
    return codec.feedback_params.params();
}

// The order counts, because the lists are compared element by element.
const std::vector<FeedbackParam> kFullFeedback = {
    FeedbackParam("goog-remb"), FeedbackParam("transport-cc"), FeedbackParam("ccm", "fir"),
    FeedbackParam("nack"), FeedbackParam("nack", "pli")};

// The order is VP8, VP9, H264, whatever the input order; formats of one name keep their order
// among themselves. AV1 and the lower-case vp8 are dropped and use up no numbers. Each accepted
// format takes two: VP8 gets 100 and 101, the first VP9 102 and 103, and the last H264 110 and
// 111.
TEST(OutgoingVideoFormat, AssignsPairsInPreferenceOrder) {
    const std::vector<SdpVideoFormat> formats = {
        SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}}),
        SdpVideoFormat("AV1"),
        SdpVideoFormat("VP9", {{"profile-id", "0"}}),
        SdpVideoFormat("H264", {{"profile-level-id", "4d001f"}}),
        SdpVideoFormat("VP8"),
        SdpVideoFormat("vp8"),  // names are compared exactly
        SdpVideoFormat("VP9", {{"profile-id", "2"}}),
        SdpVideoFormat("H264", {{"profile-level-id", "640c1f"}}),
    };
    const auto assigned = OutgoingVideoFormat::assign_payload_types(formats);
    struct Expected {
        std::string name;
        std::string parameter;
        int id;
    };
    const Expected expected[] = {
        {"VP8", "", 100},        {"VP9", "0", 102},       {"VP9", "2", 104},
        {"H264", "42e01f", 106}, {"H264", "4d001f", 108}, {"H264", "640c1f", 110},
    };
    ASSERT_EQ(assigned.size(), std::size(expected));
    for (size_t i = 0; i < assigned.size(); ++i) {
        SCOPED_TRACE(i);
        const Codec codec = assigned[i].video_codec();
        EXPECT_EQ(codec.name, expected[i].name);
        EXPECT_EQ(codec.id, expected[i].id);
        EXPECT_EQ(codec.clockrate, 90000);
        if (!expected[i].parameter.empty()) {
            // The formats with an expected value have a single parameter, so the first entry of
            // the map is the one meant.
            EXPECT_EQ(codec.params.begin()->second, expected[i].parameter);
        }
        EXPECT_EQ(feedback(codec), kFullFeedback);
        // Must be fatal, since the optional is dereferenced on the next line.
        ASSERT_TRUE(assigned[i].rtx_codec().has_value());
        const Codec& rtx = *assigned[i].rtx_codec();
        EXPECT_EQ(rtx.name, "rtx");
        EXPECT_EQ(rtx.id, expected[i].id + 1);
        // The apt parameter ties a retransmission codec to the codec it repeats; here that is its
        // own number minus one.
        EXPECT_EQ(rtx.params.at("apt"), std::to_string(expected[i].id));
    }
}

TEST(OutgoingVideoFormat, EmptyListGivesNothing) {
    EXPECT_TRUE(OutgoingVideoFormat::assign_payload_types({}).empty());
    // An empty format list gives no codecs on the group call path either.
    EXPECT_TRUE(OutgoingVideoFormat::get_video_codecs({}, {}, true).empty());
}

// Thirteen pairs fill 100 to 125. The fourteenth would need 126 and 127, so it is dropped whole,
// with no codec left without its retransmission partner.
TEST(OutgoingVideoFormat, StopsBeforeRunningOutOfPayloadTypes) {
    CountingSink sink;
    const std::vector<SdpVideoFormat> formats(14, SdpVideoFormat("VP8"));
    const auto assigned = OutgoingVideoFormat::assign_payload_types(formats);
    ASSERT_EQ(assigned.size(), 13u);
    EXPECT_EQ(assigned.front().video_codec().id, 100);
    EXPECT_EQ(assigned.back().video_codec().id, 124);
    EXPECT_EQ(assigned.back().rtx_codec()->id, 125);
    EXPECT_EQ(sink.errors(), 1);
}

// Running out ends the formats of the current name, but the next name still tries and reports
// again.
TEST(OutgoingVideoFormat, LaterNamesAreDroppedOnceOutOfPayloadTypes) {
    CountingSink sink;
    std::vector<SdpVideoFormat> formats(13, SdpVideoFormat("VP8"));
    formats.emplace_back("VP9");  // n = 126: no room for its retransmission codec
    formats.emplace_back("H264");
    formats.emplace_back("H264");
    const auto assigned = OutgoingVideoFormat::assign_payload_types(formats);
    ASSERT_EQ(assigned.size(), 13u);
    for (const auto& format : assigned) {
        EXPECT_EQ(format.video_codec().name, "VP8");
        EXPECT_LT(format.rtx_codec()->id, 127);
    }
    // One error for VP9, one for the first H.264 format, which ends the H.264 formats.
    EXPECT_EQ(sink.errors(), 2);
}

// The plain error correction codecs red and ulpfec get no feedback, and flexfec-03 gets bandwidth
// feedback without the nack and ccm entries. Names outside these three get the full list, RED in
// capitals among them.
TEST(OutgoingVideoFormat, DefaultFeedbackDependsOnTheCodec) {
    struct Case {
        std::string name;
        std::vector<FeedbackParam> expected;
    };
    const Case cases[] = {
        {"red", {}},
        {"ulpfec", {}},
        {"flexfec-03", {FeedbackParam("goog-remb"), FeedbackParam("transport-cc")}},
        {"VP8", kFullFeedback},
        {"rtx", kFullFeedback},
        {"RED", kFullFeedback},  // names are compared exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Codec codec = webrtc::CreateVideoCodec(96, c.name);
        OutgoingVideoFormat::add_default_feedback_params(codec);
        EXPECT_EQ(feedback(codec), c.expected);
    }
}

// With the flag set the payload types passed in are not used. The codecs come from the assignment,
// each followed by its rtx, so VP8 leads although VP9 was given first.
TEST(OutgoingVideoFormat, IncomingCodecsOfGroupCallsFollowTheAssignment) {
    const std::vector<SdpVideoFormat> formats = {SdpVideoFormat("VP9"), SdpVideoFormat("VP8")};
    const auto codecs =
        OutgoingVideoFormat::get_video_codecs(formats, {{1, "ignored", 90000, 0, {}, {}}}, true);
    std::vector<std::string> seen;
    for (const Codec& codec : codecs) {
        seen.push_back(codec.name + "/" + std::to_string(codec.id));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"VP8/100", "rtx/101", "VP9/102", "rtx/103"}));
}

// With the flag clear the roles turn round: the VP9 format leaves no trace, and the payload types
// are taken over with their ids and order.
TEST(OutgoingVideoFormat, IncomingCodecsOfPrivateCallsCopyThePayloadTypes) {
    const std::vector<wrtc::models::PayloadType> payloadTypes = {
        {96, "VP8", 90000, 0, {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}}, {}},
        {97, "rtx", 90000, 0, {}, {{"apt", "96"}}},
        {98,
         "H264",
         90000,
         0,
         {{"ccm", "fir"}},
         {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}},
    };
    const auto codecs =
        OutgoingVideoFormat::get_video_codecs({SdpVideoFormat("VP9")}, payloadTypes, false);
    ASSERT_EQ(codecs.size(), 3u);
    EXPECT_EQ(codecs[0].id, 96);
    EXPECT_EQ(codecs[0].name, "VP8");
    EXPECT_EQ(codecs[0].type, Codec::Type::kVideo);
    // Just the three feedback entries of the payload type are present, in its order; the default
    // list is not added on this path.
    EXPECT_EQ(feedback(codecs[0]),
              (std::vector<FeedbackParam>{FeedbackParam("nack"), FeedbackParam("nack", "pli"),
                                          FeedbackParam("goog-remb")}));
    // Comparing the whole map also shows that nothing was added beside apt.
    EXPECT_EQ(codecs[1].params, (std::map<std::string, std::string>{{"apt", "96"}}));
    EXPECT_EQ(codecs[2].params.at("profile-level-id"), "42e01f");
    EXPECT_EQ(codecs[2].params.at("packetization-mode"), "1");
    EXPECT_EQ(feedback(codecs[2]), (std::vector<FeedbackParam>{FeedbackParam("ccm", "fir")}));
}

// A caller may change the codec it gets, such as its id, without touching the stored format. The
// retransmission codec is optional and stays empty when none is given.
TEST(OutgoingVideoFormat, VideoCodecIsACopy) {
    OutgoingVideoFormat format(webrtc::CreateVideoCodec(100, "VP8"), std::nullopt);
    Codec copy = format.video_codec();
    copy.id = 1;
    EXPECT_EQ(format.video_codec().id, 100);
    EXPECT_FALSE(format.rtx_codec().has_value());
}

}  // namespace
