/*
 * Checks which offered video formats survive filtering, how H.264 variants are ranked against each
 * other, and which payload types the surviving formats lead to. The filter's output is the input
 * of make_payload_kinds, so the payload numbers expected at the end rest on the filter's choices.
 * Formats are compared with their parameters, and lists in order.
 */
#include <wrtc/interfaces/video_formats.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrtc::interfaces {
namespace {

using webrtc::SdpVideoFormat;

SdpVideoFormat vp9(const std::string& profile) { return SdpVideoFormat("VP9", {{"profile-id", profile}}); }

SdpVideoFormat h264(const std::string& profile, const std::string& packetization,
                    const std::string& asymmetry = "") {
    webrtc::CodecParameterMap parameters = {{"profile-level-id", profile},
                                            {"packetization-mode", packetization}};
    // An empty asymmetry leaves the key out altogether, so the format differs from one that
    // carries the key with an empty value.
    if (!asymmetry.empty()) parameters["level-asymmetry-allowed"] = asymmetry;
    return SdpVideoFormat("H264", parameters);
}

TEST(VideoFormatsTest, FilterKeepsVp8AndOneVp9AndTheBestH264) {
    struct Case {
        const char* name;
        std::vector<SdpVideoFormat> input;
        // Grouped by codec, not in input order: a VP9 offered ahead of two VP8 entries still comes
        // out after both.
        std::vector<SdpVideoFormat> expected;
    };
    // The H.264 keys are compared one after another, not added up. In the first row 640c1f with
    // mode 0 ranks (0, 1) and 42e01f with mode 1 ranks (1, 0); the sums tie, yet the later entry
    // wins on profile alone.
    const Case cases[] = {
        {"profile decides before packetization",
         {SdpVideoFormat("VP8"), vp9("2"), vp9("0"), h264("42e01f", "1"), h264("640c1f", "0"), SdpVideoFormat("AV1")},
         {SdpVideoFormat("VP8"), vp9("0"), h264("640c1f", "0")}},
        {"only other codecs", {SdpVideoFormat("AV1")}, {}},
        {"no list", {}, {}},
        {"every VP8 in order, first VP9 without profile 0",
         {vp9("2"), SdpVideoFormat("VP8", {{"x", "1"}}), vp9("1"), SdpVideoFormat("VP8")},
         {SdpVideoFormat("VP8", {{"x", "1"}}), SdpVideoFormat("VP8"), vp9("2")}},
        {"packetization decides among equal profiles",
         {h264("42e01f", "0"), h264("42e01f", "1"), h264("4d001f", "1")},
         {h264("42e01f", "1")}},
        {"asymmetry decides last", {h264("42e01f", "1"), h264("42e01f", "1", "1")}, {h264("42e01f", "1", "1")}},
        {"unknown profiles rank last", {h264("4d001f", "1", "1"), h264("42e01f", "0")}, {h264("42e01f", "0")}},
        {"equal keys keep the first", {h264("42001f", "1"), h264("4d001f", "1")}, {h264("42001f", "1")}},
        {"names are exact", {SdpVideoFormat("vp8"), SdpVideoFormat("h264")}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filter_supported_video_formats(c.input), c.expected) << c.name;
    }
}

TEST(VideoFormatsTest, H264Priorities) {
    // A lower number is preferred. Matching is case-sensitive, so 42E01F falls to 2, the same rank
    // as an empty profile.
    EXPECT_EQ(get_h264_profile_level_id_priority("640c1f"), 0);
    EXPECT_EQ(get_h264_profile_level_id_priority("42e01f"), 1);
    EXPECT_EQ(get_h264_profile_level_id_priority("42E01F"), 2);
    EXPECT_EQ(get_h264_profile_level_id_priority(""), 2);
    EXPECT_EQ(get_h264_packetization_mode_priority("1"), 0);
    EXPECT_EQ(get_h264_packetization_mode_priority("0"), 1);
    EXPECT_EQ(get_h264_packetization_mode_priority(""), 1);
    EXPECT_EQ(get_h264_level_assymetry_allowed_priority("1"), 0);
    EXPECT_EQ(get_h264_level_assymetry_allowed_priority("0"), 1);
    EXPECT_EQ(get_h264_level_assymetry_allowed_priority(""), 1);

    EXPECT_EQ(parse_h264_format_parameters(h264("640c1f", "1", "1")),
              (H264FormatParameters{"640c1f", "1", "1"}));
    EXPECT_EQ(parse_h264_format_parameters(SdpVideoFormat("H264")), H264FormatParameters{});
}

TEST(VideoFormatsTest, PayloadKindsFollowTheAssignedPayloadTypes) {
    const std::vector<SdpVideoFormat> offered =
        filter_supported_video_formats({SdpVideoFormat("VP8"), vp9("0"), h264("42e01f", "1"), SdpVideoFormat("AV1")});
    // VP8 on 100 (retransmission 101), VP9 on 102 (103), H.264 on 104 (105).
    const PayloadKinds expected = {{100, PayloadKind::VP8}, {104, PayloadKind::H264}, {111, PayloadKind::AUDIO}};
    // VP9 passes the filter and uses up 102 and 103, which is why H.264 sits on 104, but neither
    // VP9 nor the retransmission types get an entry.
    EXPECT_EQ(make_payload_kinds(offered), expected);

    const PayloadKinds audioOnly = {{111, PayloadKind::AUDIO}};
    // AV1 is filtered out, so this list is empty and only the audio entry remains, as with the
    // literal empty list below.
    EXPECT_EQ(make_payload_kinds(filter_supported_video_formats({SdpVideoFormat("AV1")})), audioOnly);
    EXPECT_EQ(make_payload_kinds({}), audioOnly);
}

}  // namespace
}  // namespace wrtc::interfaces
