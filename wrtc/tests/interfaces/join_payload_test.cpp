/*
 * Checks the exact JSON text that build_join_payload writes and the SSRC arithmetic that feeds it.
 * Except in the audio-only case, an audio SSRC goes through GroupSsrcs::from_audio_ssrc, and the
 * resulting groups are passed on with a fixed fingerprint and compared as a string. The GroupSsrcs
 * tests then look at the groups themselves and at how the audio SSRC is drawn, first from scripted
 * values and then from the real generator.
 */
#include <wrtc/interfaces/join_payload.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <wrtc/interfaces/group_ssrcs.hpp>
#include <wrtc/utils/json.hpp>

namespace wrtc::interfaces {
namespace {

using models::SsrcGroup;

// The digest bytes step by 9 from 1 and wrap at 256: index 28 gives 253 (FD), index 29 gives 262,
// stored as 6 (06). kFingerprintHead spells out the same 32 bytes, so the two must change
// together.
webrtc::SSLFingerprint test_fingerprint() {
    std::vector<uint8_t> digest(32);
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 9 + 1);
    return webrtc::SSLFingerprint("sha-256", digest);
}

// Shared start of the expected payloads, up to the comma after the fingerprints array. A tail
// therefore begins at the "ssrc" key and supplies the closing brace. Key order and spacing count,
// because text is compared.
constexpr char kFingerprintHead[] =
    R"({"ufrag":"Ab+1","pwd":"secretsecretsecretsecret","fingerprints":[{"hash":"sha-256","setup":"passive",)"
    R"("fingerprint":"01:0A:13:1C:25:2E:37:40:49:52:5B:64:6D:76:7F:88:91:9A:A3:AC:B5:BE:C7:D0:D9:E2:EB:F4:FD:06:0F:18"}],)";

std::string payload_for(uint32_t audioSsrc, bool presentation, bool conference) {
    const GroupSsrcs ssrcs = GroupSsrcs::from_audio_ssrc(audioSsrc, presentation, conference);
    return build_join_payload("Ab+1", "secretsecretsecretsecret", test_fingerprint(), ssrcs.audioSsrc,
                              ssrcs.ssrcGroups);
}

TEST(JoinPayloadTest, IsTheServiceLayoutForEveryKindOfConnection) {
    struct Case {
        const char* name;
        std::string payload;
        std::string tail;
    };
    // The conference flag leaves one FID pair and no SIM group, with or without the screen flag.
    // In the last case the audio SSRC 0x7FFFFFFF still prints as positive, while the next number,
    // 0x80000000, prints as -2147483648.
    const Case cases[] = {
        {"audio only", build_join_payload("Ab+1", "secretsecretsecretsecret", test_fingerprint(), 1000, {}),
         R"("ssrc":1000,"ssrc-groups":[]})"},
        {"camera", payload_for(1000, false, false),
         R"("ssrc":1000,"ssrc-groups":[{"sources":[1001,1003,1005],"semantics":"SIM"},)"
         R"({"sources":[1001,1002],"semantics":"FID"},{"sources":[1003,1004],"semantics":"FID"},)"
         R"({"sources":[1005,1006],"semantics":"FID"}]})"},
        {"screen", payload_for(1000, true, false),
         R"("ssrc":1000,"ssrc-groups":[{"sources":[1001,1003],"semantics":"SIM"},)"
         R"({"sources":[1001,1002],"semantics":"FID"},{"sources":[1003,1004],"semantics":"FID"}]})"},
        {"conference", payload_for(1000, false, true),
         R"("ssrc":1000,"ssrc-groups":[{"sources":[1001,1002],"semantics":"FID"}]})"},
        {"conference screen", payload_for(1000, true, true),
         R"("ssrc":1000,"ssrc-groups":[{"sources":[1001,1002],"semantics":"FID"}]})"},
        // Sources at or above 2^31 are written as signed 32-bit values.
        {"high SSRCs", payload_for(0x7FFFFFFF, true, false),
         R"("ssrc":2147483647,"ssrc-groups":[{"sources":[-2147483648,-2147483646],"semantics":"SIM"},)"
         R"({"sources":[-2147483648,-2147483647],"semantics":"FID"},{"sources":[-2147483646,-2147483645],"semantics":"FID"}]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.payload, kFingerprintHead + c.tail) << c.name;
    }
}

TEST(JoinPayloadTest, ReadsBackAsJson) {
    const utils::json payload = utils::json::parse(payload_for(123456, false, false));
    EXPECT_EQ(payload["ssrc"].get<uint32_t>(), 123456u);
    EXPECT_EQ(payload["fingerprints"].size(), 1u);
    // One SIM group plus an FID pair for each of the three camera layers.
    EXPECT_EQ(payload["ssrc-groups"].size(), 4u);
    EXPECT_EQ(payload["ssrc-groups"][0]["sources"].size(), 3u);
    EXPECT_TRUE(payload["ssrc-groups"][0]["semantics"] == "SIM");
}

// Video numbering starts at the audio SSRC plus one and takes two numbers per layer. For 10, the
// layers are 11, 13 and 15, and each is paired in an FID group with the number after it. A screen
// share stops after two layers.
TEST(GroupSsrcsTest, LayersFollowTheAudioSsrc) {
    const GroupSsrcs camera = GroupSsrcs::from_audio_ssrc(10, false, false);
    EXPECT_EQ(camera.audioSsrc, 10u);
    EXPECT_EQ(camera.videoBaseSsrc, 11u);
    const std::vector<SsrcGroup> cameraGroups = {
        {"SIM", {11, 13, 15}}, {"FID", {11, 12}}, {"FID", {13, 14}}, {"FID", {15, 16}}};
    EXPECT_EQ(camera.ssrcGroups, cameraGroups);

    const std::vector<SsrcGroup> screenGroups = {{"SIM", {11, 13}}, {"FID", {11, 12}}, {"FID", {13, 14}}};
    EXPECT_EQ(GroupSsrcs::from_audio_ssrc(10, true, false).ssrcGroups, screenGroups);

    const std::vector<SsrcGroup> conferenceGroups = {{"FID", {11, 12}}};
    EXPECT_EQ(GroupSsrcs::from_audio_ssrc(10, false, true).ssrcGroups, conferenceGroups);
    EXPECT_EQ(GroupSsrcs::from_audio_ssrc(10, true, true).ssrcGroups, conferenceGroups);
}

// The top bit of a draw is dropped, and a result of zero is drawn again. 0xFFFFFFFF becomes
// 0x7FFFFFFF at once, but 0 and 0x80000000 both reduce to zero, so the last case settles on its
// fourth draw, 42.
TEST(GroupSsrcsTest, AudioSsrcIsTheFirstDrawWithNonZeroLow31Bits) {
    struct Case {
        std::vector<uint32_t> draws;
        uint32_t expected;
        size_t used;
    };
    const Case cases[] = {
        {{5}, 5, 1},
        {{0xFFFFFFFF}, 0x7FFFFFFF, 1},
        {{0x80000001}, 1, 1},
        {{0, 0x80000000, 0x80000000, 42}, 42, 4},
    };
    for (const Case& c : cases) {
        // Draws are taken from a copy, so the size difference below gives the number used. A case
        // must end in a usable value, since front() on an empty deque is undefined.
        std::deque<uint32_t> draws(c.draws.begin(), c.draws.end());
        const uint32_t ssrc = GroupSsrcs::draw_audio_ssrc([&draws] {
            const uint32_t value = draws.front();
            draws.pop_front();
            return value;
        });
        EXPECT_EQ(ssrc, c.expected);
        EXPECT_EQ(c.draws.size() - draws.size(), c.used);
    }
}

TEST(GroupSsrcsTest, GeneratedSsrcsAreThirtyOneBitsAndDiffer) {
    std::vector<uint32_t> seen;
    for (int i = 0; i < 64; ++i) {
        const GroupSsrcs ssrcs = GroupSsrcs::generate(false, false);
        EXPECT_NE(ssrcs.audioSsrc, 0u);
        EXPECT_LT(ssrcs.audioSsrc, 0x80000000u);
        EXPECT_EQ(ssrcs.videoBaseSsrc, ssrcs.audioSsrc + 1);
        EXPECT_EQ(ssrcs, GroupSsrcs::from_audio_ssrc(ssrcs.audioSsrc, false, false));
        seen.push_back(ssrcs.audioSsrc);
    }
    // std::unique drops only adjacent repeats, hence the sort. At least 61 distinct values must
    // remain, which leaves room for a few chance repeats.
    std::sort(seen.begin(), seen.end());
    // Each connection seeds its own generator: 64 connections colliding would mean a fixed seed.
    EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 60);
}

}  // namespace
}  // namespace wrtc::interfaces
