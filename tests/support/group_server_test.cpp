// The group-call test server as the library's tests will use it: a join payload written by the
// library's own builder goes in, and the answer that comes out is read by the library's own
// answer parser.
#include "tests/support/group_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <wrtc/interfaces/group_ssrcs.hpp>
#include <wrtc/interfaces/join_payload.hpp>
#include <wrtc/interfaces/response_payload.hpp>

#include "kit/base/random.h"
#include "kit/dtls/rtc_certificate.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/dtls/ssl_identity.h"
#include "kit/rtp/rtp_extension.h"

namespace sonorix::testing {
namespace {

using wrtc::interfaces::GroupSsrcs;
using wrtc::interfaces::ResponsePayload;
using wrtc::models::PayloadType;

// A join payload as a group connection writes it: fresh ICE credentials, a new certificate's
// fingerprint, and fresh SSRCs of a camera connection.
std::string fresh_payload() {
    // Made anew on each call, so joins within one test do not share a certificate, credentials or
    // SSRCs.
    const auto certificate = webrtc::RTCCertificateGenerator::GenerateCertificate(
        webrtc::KeyParams::ECDSA(), std::nullopt);
    const auto fingerprint = webrtc::SSLFingerprint::CreateFromCertificate(*certificate);
    const GroupSsrcs ssrcs = GroupSsrcs::generate(false, false);
    return wrtc::interfaces::build_join_payload(webrtc::CreateRandomString(4),
                                                webrtc::CreateRandomString(24), *fingerprint,
                                                ssrcs.audioSsrc, ssrcs.ssrcGroups);
}

// The result points into codecs, so the vector must outlive it. The name is compared exactly,
// including case.
const PayloadType* find_codec(const std::vector<PayloadType>& codecs, const std::string& name) {
    const auto it = std::find_if(codecs.begin(), codecs.end(),
                                 [&](const PayloadType& c) { return c.name == name; });
    return it == codecs.end() ? nullptr : &*it;
}

bool has_extension(const std::vector<webrtc::RtpExtension>& extensions, const std::string& uri) {
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](const webrtc::RtpExtension& e) { return e.uri == uri; });
}

// The marker for a missing parameter differs from an empty value, so a failed comparison shows
// which of the two it was.
std::string parameter(const PayloadType& codec, const std::string& name) {
    for (const auto& [key, value] : codec.parameters) {
        if (key == name) return value;
    }
    return "<absent>";
}

// Only the signalling is checked here: the answer is parsed but no client connects with it, so no
// media flows and the stats show a connection at rest.
TEST(GroupServer, AnswersAJoinPayloadWithWhatTheParserReads) {
    GroupServer server;
    const GroupServer::Joined joined = server.join(fresh_payload());
    const ResponsePayload answer(joined.answer);

    EXPECT_FALSE(answer.isRtmp);
    EXPECT_FALSE(answer.isStream);
    EXPECT_FALSE(answer.transport.ufrag.empty());
    // ICE asks for a password of at least 22 characters.
    EXPECT_GE(answer.transport.pwd.size(), 22u);

    // The fingerprint is the server's certificate's.
    ASSERT_TRUE(answer.fingerprint);
    // Taken once, before anything could arrive, and used again below for the checks on silent
    // audio and on the video layers.
    const GroupServer::Stats stats = server.stats(joined.conn);
    // The stats hold algorithm and digest in one string separated by a space, so the parsed parts
    // are joined the same way before comparing.
    EXPECT_EQ(answer.fingerprint->algorithm + " " + answer.fingerprint->GetRfc4572Fingerprint(),
              stats.fingerprint);

    // One candidate, on loopback: the server's relay.
    ASSERT_EQ(answer.candidates.size(), 1u);
    EXPECT_EQ(answer.candidates[0].address().ipaddr().ToString(), "127.0.0.1");
    // Port 0 would mean that the relay's real port never made it into the answer.
    EXPECT_NE(answer.candidates[0].address().port(), 0);
    EXPECT_EQ(answer.candidates[0].protocol(), "udp");
    EXPECT_STREQ(answer.candidates[0].type_name(), "host");

    const auto& media = answer.media;
    const PayloadType* opus = find_codec(media.audioPayloadTypes, "opus");
    ASSERT_TRUE(opus);
    // The number must match exactly, since the payload type is what each RTP packet carries to
    // name its codec.
    EXPECT_EQ(opus->id, 111u);
    EXPECT_EQ(opus->clockrate, 48000u);
    EXPECT_EQ(opus->channels, 2u);
    EXPECT_EQ(parameter(*opus, "minptime"), "10");
    EXPECT_EQ(parameter(*opus, "useinbandfec"), "1");
    EXPECT_TRUE(has_extension(media.audioRtpExtensions, webrtc::RtpExtension::kAudioLevelUri));

    // VP8 first, with its retransmission format and the feedback a video receiver needs.
    ASSERT_FALSE(media.videoPayloadTypes.empty());
    // Taken by position and not through find_codec(), because the order of the list is part of
    // what is checked.
    const PayloadType& vp8 = media.videoPayloadTypes[0];
    EXPECT_EQ(vp8.name, "VP8");
    EXPECT_EQ(vp8.clockrate, 90000u);
    EXPECT_NE(std::find(vp8.feedbackTypes.begin(), vp8.feedbackTypes.end(),
                        wrtc::models::FeedbackType{"nack", "pli"}),
              vp8.feedbackTypes.end());
    // A fatal check, as the lines below index the second entry.
    ASSERT_GE(media.videoPayloadTypes.size(), 2u);
    EXPECT_EQ(media.videoPayloadTypes[1].name, "rtx");
    // "apt" names the payload type that the rtx format repairs. With a VP8 id of 100 it would have
    // to be the text "100".
    EXPECT_EQ(parameter(media.videoPayloadTypes[1], "apt"), std::to_string(vp8.id));
    // Streams are told apart by SSRC: no MID is offered.
    EXPECT_FALSE(has_extension(media.videoRtpExtensions, "urn:ietf:params:rtp-hdrext:sdes:mid"));
    EXPECT_FALSE(has_extension(media.audioRtpExtensions, "urn:ietf:params:rtp-hdrext:sdes:mid"));

    // What the server sends with; nothing has arrived yet.
    ASSERT_TRUE(joined.source.audioSsrc);
    EXPECT_NE(*joined.source.audioSsrc, 0u);
    ASSERT_EQ(joined.source.videoGroups.size(), 1u);
    EXPECT_EQ(joined.source.videoGroups[0].semantics, "FID");
    // An FID group pairs the SSRC of the video with the SSRC of its retransmissions.
    EXPECT_EQ(joined.source.videoGroups[0].ssrcs.size(), 2u);
    EXPECT_FALSE(joined.source.videoEndpoint.empty());
    // The entry for the joiner's audio exists before any sound does; its empty frequency stands
    // for silence.
    ASSERT_EQ(stats.audio.size(), 1u);
    EXPECT_FALSE(stats.audio[0].frequency);
    // A camera connection sends three layers; the server listens to each.
    EXPECT_EQ(stats.video.size(), 3u);

    server.leave(joined.conn);
    // A connection that was left can still be asked about: it reports "closed" instead of being
    // refused as unknown.
    EXPECT_EQ(server.stats(joined.conn).state, "closed");
}

// Compares the fingerprint in each answer with the one the stats report for the server's
// certificate: they must differ while the fault is set and agree once it is cleared.
TEST(GroupServer, WrongFingerprintFaultAppliesToLaterAnswers) {
    GroupServer server;
    server.fault("bad-fingerprint");
    // The two nullopt values turn off tone and video, so this join also shows that the source then
    // comes back without an audio SSRC or video groups.
    const auto bad = server.join(fresh_payload(), {std::nullopt, std::nullopt});
    const ResponsePayload badAnswer(bad.answer);
    ASSERT_TRUE(badAnswer.fingerprint);
    const std::string served =
        badAnswer.fingerprint->algorithm + " " + badAnswer.fingerprint->GetRfc4572Fingerprint();
    EXPECT_NE(served, server.stats(bad.conn).fingerprint);
    EXPECT_FALSE(bad.source.audioSsrc);
    EXPECT_TRUE(bad.source.videoGroups.empty());

    server.fault("none");
    // A new join is needed because the fault changes answers as they are made; the one already
    // received stays wrong.
    const auto good = server.join(fresh_payload());
    const ResponsePayload goodAnswer(good.answer);
    ASSERT_TRUE(goodAnswer.fingerprint);
    EXPECT_EQ(
        goodAnswer.fingerprint->algorithm + " " + goodAnswer.fingerprint->GetRfc4572Fingerprint(),
        server.stats(good.conn).fingerprint);
}

// Each case makes a request that must be refused and names a piece of the expected error text. All
// of them share one server, so a refusal that broke it would also show in the cases after it.
TEST(GroupServer, RefusedRequestsSayWhy) {
    GroupServer server;
    const struct {
        const char* name;
        std::function<void()> request;
        const char* text;
    } cases[] = {
        {"payload without credentials", [&] { server.join("{}"); }, "join payload: \"ufrag\""},
        {"payload that is not JSON", [&] { server.join("ufrag"); }, "join payload: not JSON"},
        {"unknown connection", [&] { server.stats(99); }, "no connection 99"},
        {"unknown fault", [&] { server.fault("flood"); }, "unknown fault"},
        {"answer fault on a connection", [&] { server.fault("bad-fingerprint", 1); },
         "not one of a connection"},
        {"tone out of range",
         [&] {
             // The payload itself is valid, so the 5 Hz tone is the only reason left to refuse.
             server.join(fresh_payload(), {5.0, std::nullopt});
         },
         "\"tone\""},
    };
    // ADD_FAILURE does not throw or return, so the remaining cases still run after a request that
    // was wrongly accepted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.request();
            ADD_FAILURE() << "accepted";
        } catch (const GroupServerError& e) {
            // Searches for a part of the message only, so wording around it may change; the full
            // text is printed on failure.
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    // The server still serves after refusals.
    EXPECT_NO_THROW(server.join(fresh_payload()));
}

}  // namespace
}  // namespace sonorix::testing
