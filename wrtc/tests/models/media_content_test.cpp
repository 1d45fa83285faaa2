/*
 * Checks what a media description answers about its streams: which SSRC is the main one and
 * whether its groups describe a screen cast. Both answers are worked out from the SSRC groups, so
 * the tests run tables of group lists through a small builder. The remaining tests fix the
 * defaults of a new record and the comparison by value.
 */
#include <wrtc/models/media_content.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using wrtc::models::MediaContent;
using wrtc::models::SsrcGroup;

// Builds a video record; the user id, payload types and extensions keep their defaults.
MediaContent content(uint32_t ssrc, std::vector<SsrcGroup> groups) {
    MediaContent result;
    result.type = MediaContent::Type::Video;
    result.ssrc = ssrc;
    result.ssrcGroups = std::move(groups);
    return result;
}

TEST(MediaContent, NewRecordIsAudioWithoutStreams) {
    const MediaContent fresh;
    EXPECT_EQ(fresh.type, MediaContent::Type::Audio);
    EXPECT_EQ(static_cast<int32_t>(MediaContent::Type::Audio), 1);
    EXPECT_EQ(static_cast<int32_t>(MediaContent::Type::Video), 2);
    EXPECT_EQ(fresh.ssrc, 0u);
    EXPECT_EQ(fresh.userId, 0);
    EXPECT_TRUE(fresh.ssrcGroups.empty());
}

// With no group or a single one the record's own SSRC 5 is returned, even if that group is SIM.
// With more groups the first SSRC of the first SIM group wins, and 0 means that there is no such
// group or that it is empty.
TEST(MediaContent, MainSsrc) {
    struct Case {
        const char* name;
        MediaContent content;
        uint32_t expected;
    };
    const Case cases[] = {
        {"no groups", content(5, {}), 5},
        {"one FID group", content(5, {{"FID", {1, 2}}}), 5},
        {"one SIM group", content(5, {{"SIM", {1, 2, 3}}}), 5},
        {"FID then SIM", content(5, {{"FID", {1, 2}}, {"SIM", {7, 8}}}), 7},
        {"first SIM wins", content(5, {{"SIM", {9, 10}}, {"SIM", {7, 8}}}), 9},
        {"two FID groups", content(5, {{"FID", {1, 2}}, {"FID", {3, 4}}}), 0},
        {"semantics are case-sensitive", content(5, {{"FID", {1, 2}}, {"sim", {7, 8}}}), 0},
        {"empty SIM group", content(5, {{"FID", {1, 2}}, {"SIM", {}}}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.content.main_ssrc(), c.expected);
    }
}

// Both the semantics and the count matter: a SIM group of exactly two SSRCs qualifies, wherever it
// stands among the groups.
TEST(MediaContent, ScreenCastIsATwoLayerSimulcastGroup) {
    struct Case {
        const char* name;
        std::vector<SsrcGroup> groups;
        bool expected;
    };
    const Case cases[] = {
        {"no groups", {}, false},
        {"SIM of two", {{"SIM", {1, 2}}}, true},
        {"SIM of three", {{"SIM", {1, 2, 3}}}, false},
        {"FID of two", {{"FID", {1, 2}}}, false},
        {"FID groups and SIM of two", {{"FID", {1, 3}}, {"FID", {2, 4}}, {"SIM", {1, 2}}}, true},
        {"SIM of one", {{"SIM", {1}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(content(1, c.groups).is_screen_cast(), c.expected);
    }
}

TEST(MediaContent, CopiesCompareEqual) {
    MediaContent original = content(42, {{"SIM", {1, 2}}});
    original.userId = -7;
    original.payloadTypes.push_back({100, "VP8", 90000, 0, {{"nack", "pli"}}, {{"x", "1"}}});
    original.rtpExtensions.emplace_back(webrtc::RtpExtension::kAbsSendTimeUri, 3);
    MediaContent copy = original;
    EXPECT_EQ(copy, original);
    // Changes one string three levels down, from "pli" to empty, so the comparison has to reach
    // into the nested lists, and the copy must not share them with the original.
    copy.payloadTypes[0].feedbackTypes[0].subtype.clear();
    EXPECT_NE(copy, original);
}

}  // namespace
