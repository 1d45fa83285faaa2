// Kept apart from the error tests: the kit's candidate-line header and the library's error header
// each bring their own parse-error record.
#include <wrtc/interfaces/response_payload.hpp>

#include <gtest/gtest.h>

#include <string>

#include "kit/p2p/ice_candidate.h"

namespace wrtc::interfaces {
namespace {

constexpr char kAnswer[] =
    R"({"transport":{"ufrag":"uF","pwd":"pW","fingerprints":[{"hash":"sha-256","fingerprint":")"
    R"(0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9"}],)"
    R"("candidates":[)"
    R"({"ip":"192.0.2.7","port":"32000","type":"host","generation":"0","protocol":"udp","priority":"2130706431","foundation":"3","network":"1"},)"
    R"({"ip":"2001:db8::5","port":"32001","type":"srflx","generation":"0","protocol":"udp","priority":"1694498815","foundation":"4","network":"2"}]},)"
    R"("video":{"payload-types":[],"rtp-hdrexts":[]}})";

// The answer names no component; a candidate of component 0 must survive into the candidate
// line the group connection parses again.
TEST(ResponsePayloadTest, CandidatesOfComponentZeroSurviveTheCandidateLine) {
    ResponsePayload answer(kAnswer);
    ASSERT_EQ(answer.candidates.size(), 2u);
    for (const webrtc::Candidate& candidate : answer.candidates) {
        EXPECT_EQ(candidate.component(), 0);
        const std::string line = webrtc::SerializeCandidate(candidate);
        webrtc::Candidate parsed;
        webrtc::SdpParseError error;
        ASSERT_TRUE(webrtc::ParseCandidate(line, &parsed, &error)) << line << ": " << error.description;
        EXPECT_EQ(parsed.component(), 0) << line;
        EXPECT_EQ(parsed.address(), candidate.address()) << line;
        EXPECT_EQ(parsed.type(), candidate.type()) << line;
        EXPECT_EQ(parsed.protocol(), candidate.protocol()) << line;
        EXPECT_EQ(parsed.network_id(), candidate.network_id()) << line;
        EXPECT_EQ(parsed.priority(), candidate.priority()) << line;
        EXPECT_EQ(parsed.foundation(), candidate.foundation()) << line;
        EXPECT_EQ(parsed.username(), "uF") << line;
    }
}

}  // namespace
}  // namespace wrtc::interfaces
