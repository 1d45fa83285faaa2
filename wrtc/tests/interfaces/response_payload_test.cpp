/*
 * Feeds JSON answers to the ResponsePayload constructor and checks either the fields it fills or
 * the exact error it throws. Small builders paste JSON fragments into a whole answer, so a test
 * can spoil one part and keep the rest valid. Good answers are checked field by field, and refused
 * ones through TransportParseException and its message. Decimal text that cannot be converted is
 * the exception: it surfaces as the standard library's own conversion errors. The tables place
 * values at a limit and just past it, which fixes the limits themselves.
 */
#include <wrtc/interfaces/response_payload.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <wrtc/utils/exceptions.hpp>

namespace wrtc::interfaces {
namespace {

// Has 32 bytes, the length of a SHA-256 digest. The same text serves further down as a digest of
// the wrong length for sha-1, which has 20 bytes.
constexpr char kFingerprint[] =
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";

// Both arguments are pasted in as raw JSON, so they must bring their own brackets. That lets tests
// pass an object, an empty list or a wrong type where an array is usual.
std::string transport_with(const std::string& candidates, const std::string& fingerprints) {
    return R"({"ufrag":"uF","pwd":"pW","candidates":)" + candidates + R"(,"fingerprints":)" +
           fingerprints + "}";
}

// The port comes with its own quotes, so a caller can also pass a bare number. The other numeric
// fields are written as decimal text, which is the form the parser expects for candidates.
std::string candidate_json(const std::string& type, const std::string& port = "\"443\"") {
    return R"({"ip":"10.1.2.3","port":)" + port + R"(,"type":")" + type +
           R"(","generation":"0","protocol":"udp","priority":"2130706431","foundation":"1","network":"70000"})";
}

const std::string kFingerprints =
    std::string(R"([{"hash":"sha-256","fingerprint":")") + kFingerprint + R"("}])";

// Covers the three forms of a feedback subtype: left out, given as text, and null. The rtx entry
// has a numeric parameter, which is expected back as the text "100".
const std::string kVideo =
    R"({"payload-types":[{"id":100,"name":"VP8","clockrate":90000,"rtcp-fbs":[{"type":"nack"},{"type":"nack","subtype":"pli"},{"type":"goog-remb","subtype":null}]},)"
    R"({"id":101,"name":"rtx","clockrate":90000,"parameters":{"apt":100}}],)"
    R"("rtp-hdrexts":[{"id":2,"uri":"http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"}]})";

const std::string kAudio =
    R"({"payload-types":[{"id":111,"name":"opus","clockrate":48000,"channels":2,"parameters":{"minptime":10,"useinbandfec":"1"}}],)"
    R"("rtp-hdrexts":[{"id":1,"uri":"urn:ietf:params:rtp-hdrext:ssrc-audio-level"}]})";

// An empty argument leaves the whole key out. To write a key with a null value, pass the text
// "null"; the two cases differ for the parser's input even where the result is the same.
std::string answer_with(const std::string& transport, const std::string& audio, const std::string& video) {
    std::string text = R"({"transport":)" + transport;
    if (!audio.empty()) text += R"(,"audio":)" + audio;
    if (!video.empty()) text += R"(,"video":)" + video;
    return text + "}";
}

// Built at start-up from the strings above. Within one source file such objects are initialised in
// the order they are defined, so this one has to stay below kFingerprints, kAudio and kVideo.
const std::string kFullAnswer = answer_with(
    transport_with("[" + candidate_json("host") + "," + candidate_json("relay", "\"3478\"") + "]",
                   kFingerprints),
    kAudio, kVideo);

TEST(ResponsePayloadTest, ReadsAFullAnswer) {
    ResponsePayload answer(kFullAnswer);
    EXPECT_FALSE(answer.isRtmp);
    EXPECT_FALSE(answer.isStream);
    EXPECT_EQ(answer.transport.ufrag, "uF");
    EXPECT_EQ(answer.transport.pwd, "pW");
    EXPECT_FALSE(answer.transport.supportsRenomination);

    ASSERT_TRUE(answer.fingerprint);
    EXPECT_EQ(answer.fingerprint->algorithm, "sha-256");
    // The digest is decoded to bytes and formatted again, so equality shows that no byte was lost
    // and that the output uses upper-case hex with colons.
    EXPECT_EQ(answer.fingerprint->GetRfc4572Fingerprint(), kFingerprint);

    ASSERT_EQ(answer.candidates.size(), 2u);
    const webrtc::Candidate& host = answer.candidates[0];
    EXPECT_EQ(host.address().ToString(), "10.1.2.3:443");
    EXPECT_EQ(host.type(), webrtc::IceCandidateType::kHost);
    EXPECT_EQ(host.protocol(), "udp");
    EXPECT_EQ(host.priority(), 2130706431u);
    EXPECT_EQ(host.foundation(), "1");
    EXPECT_EQ(host.generation(), 0u);
    // The answer says 70000, which does not fit, so 70000 - 65536 = 4464 remains.
    EXPECT_EQ(host.network_id(), 70000 % 65536);  // kept in 16 bits
    EXPECT_EQ(host.network_cost(), 0);
    // The candidate objects carry no credentials of their own; these two values are copied from
    // the transport around them.
    EXPECT_EQ(host.username(), "uF");
    EXPECT_EQ(host.password(), "pW");
    EXPECT_EQ(answer.candidates[1].type(), webrtc::IceCandidateType::kRelay);
    EXPECT_EQ(answer.candidates[1].address().port(), 3478);

    ASSERT_EQ(answer.media.audioPayloadTypes.size(), 1u);
    const models::PayloadType& opus = answer.media.audioPayloadTypes[0];
    EXPECT_EQ(opus.id, 111u);
    EXPECT_EQ(opus.name, "opus");
    EXPECT_EQ(opus.clockrate, 48000u);
    EXPECT_EQ(opus.channels, 2u);
    // Parameters are kept as ordered pairs of text. The number 10 and the string "1" both arrive
    // as text, so later code need not know how the server wrote them.
    const std::vector<std::pair<std::string, std::string>> opusParameters = {{"minptime", "10"},
                                                                             {"useinbandfec", "1"}};
    EXPECT_EQ(opus.parameters, opusParameters);
    const std::vector<webrtc::RtpExtension> audioExtensions = {
        webrtc::RtpExtension(webrtc::RtpExtension::kAudioLevelUri, 1)};
    EXPECT_EQ(answer.media.audioRtpExtensions, audioExtensions);

    ASSERT_EQ(answer.media.videoPayloadTypes.size(), 2u);
    const models::PayloadType& vp8 = answer.media.videoPayloadTypes[0];
    // The VP8 entry has no "channels", and a missing count reads as 0.
    EXPECT_EQ(vp8.channels, 0u);
    // A subtype that is missing and one that is null both become an empty string.
    const std::vector<models::FeedbackType> feedback = {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}};
    EXPECT_EQ(vp8.feedbackTypes, feedback);
    const std::vector<std::pair<std::string, std::string>> rtxParameters = {{"apt", "100"}};
    EXPECT_EQ(answer.media.videoPayloadTypes[1].parameters, rtxParameters);
    ASSERT_EQ(answer.media.videoRtpExtensions.size(), 1u);
    EXPECT_EQ(answer.media.videoRtpExtensions[0].id, 2);
    EXPECT_FALSE(answer.media.videoRtpExtensions[0].encrypt);
}

TEST(ResponsePayloadTest, BroadcastAnswersSetOnlyTheirFlag) {
    struct Case {
        std::string text;
        bool rtmp;
        bool stream;
    };
    // What counts is whether the key is there with a value other than null, not what the value is:
    // false and 0 still set the flag. "rtmp" is looked at before "stream", and the first row also
    // shows that the transport is then not parsed, since an empty one would be refused.
    const Case cases[] = {
        {R"({"rtmp":false,"stream":true,"transport":{}})", true, false},
        {R"({"rtmp":0})", true, false},
        {R"({"rtmp":null,"stream":{}})", false, true},
        {R"({"stream":"x"})", false, true},
    };
    for (const Case& c : cases) {
        ResponsePayload answer(c.text);
        EXPECT_EQ(answer.isRtmp, c.rtmp) << c.text;
        EXPECT_EQ(answer.isStream, c.stream) << c.text;
        EXPECT_TRUE(answer.candidates.empty()) << c.text;
        EXPECT_TRUE(answer.transport.ufrag.empty()) << c.text;
        EXPECT_TRUE(answer.media.videoPayloadTypes.empty()) << c.text;
        EXPECT_FALSE(answer.fingerprint) << c.text;
    }
}

TEST(ResponsePayloadTest, ReadsOptionalPartsAndListsGivenAsObjects) {
    // No "audio"; lists written as objects; parameters written as an array.
    const std::string text = answer_with(
        transport_with(R"({"a":)" + candidate_json("local", "\" 443abc\"") + "}", kFingerprints),
        "",
        R"({"payload-types":{"x":{"id":96,"name":"H264","clockrate":90000,"channels":null,"parameters":["a",7],"rtcp-fbs":{"k":{"type":"ccm","subtype":"fir"}}}},"rtp-hdrexts":{}})");
    ResponsePayload answer(text);
    ASSERT_EQ(answer.candidates.size(), 1u);
    // "local" is another spelling of a host candidate.
    EXPECT_EQ(answer.candidates[0].type(), webrtc::IceCandidateType::kHost);
    // The port was sent as " 443abc". Leading space and trailing letters are ignored, as std::stoi
    // does.
    EXPECT_EQ(answer.candidates[0].address().port(), 443);
    EXPECT_TRUE(answer.media.audioPayloadTypes.empty());
    EXPECT_TRUE(answer.media.audioRtpExtensions.empty());
    ASSERT_EQ(answer.media.videoPayloadTypes.size(), 1u);
    const models::PayloadType& h264 = answer.media.videoPayloadTypes[0];
    EXPECT_EQ(h264.channels, 0u);
    // Entries of an array have no names, so each value is paired with an empty one, and the number
    // 7 becomes text.
    const std::vector<std::pair<std::string, std::string>> parameters = {{"", "a"}, {"", "7"}};
    EXPECT_EQ(h264.parameters, parameters);
    const std::vector<models::FeedbackType> feedback = {{"ccm", "fir"}};
    EXPECT_EQ(h264.feedbackTypes, feedback);
    EXPECT_TRUE(answer.media.videoRtpExtensions.empty());
}

// Answers a connection would take and then never connect or sound with are refused with the
// field named; the values at the edges of what is usable are read.
TEST(ResponsePayloadTest, AnswersNoCallCanUseAreRefused) {
    const auto fingerprints = [](const std::string& hash, const std::string& digest) {
        return R"([{"hash":")" + hash + R"(","fingerprint":")" + digest + R"("}])";
    };
    // Both media sections are valid here, so a refusal can only come from the transport values
    // passed in.
    const auto with_transport = [](const std::string& ufrag, const std::string& pwd,
                                   const std::string& candidates, const std::string& prints) {
        return answer_with(R"({"ufrag":")" + ufrag + R"(","pwd":")" + pwd + R"(","candidates":)" +
                               candidates + R"(,"fingerprints":)" + prints + "}",
                           kAudio, kVideo);
    };
    const auto with_port = [&](const std::string& port) {
        return with_transport("uF", "pW", "[" + candidate_json("host", port) + "]", kFingerprints);
    };
    // An empty candidate list is acceptable, as the rows with payload ids 0 and 127 show. Only the
    // fingerprint list must have an entry.
    const auto with_video = [](const std::string& video) {
        return answer_with(transport_with("[]", kFingerprints), kAudio, video);
    };
    const auto with_payload_id = [&](const std::string& id) {
        return with_video(R"({"payload-types":[{"id":)" + id +
                          R"(,"name":"VP8","clockrate":90000}],"rtp-hdrexts":[]})");
    };
    struct Case {
        const char* name;
        std::string text;
        std::string refusal;  // empty: read
    };
    // Usable ports run from 1 to 65535 and payload ids from 0 to 127, the range of the seven-bit
    // RTP field. Rows on both sides of these limits keep the checks from drifting by one. An empty
    // fingerprint object gets the same message as an empty list, because emptiness is reported
    // ahead of the wrong type.
    const Case cases[] = {
        {"digest that is no hex", with_transport("uF", "pW", "[]", fingerprints("sha-256", "zz")),
         R"(Invalid fingerprint: "fingerprint" is not a digest of its "hash")"},
        {"digest of another length",
         with_transport("uF", "pW", "[]", fingerprints("sha-1", kFingerprint)),
         R"(Invalid fingerprint: "fingerprint" is not a digest of its "hash")"},
        {"unknown hash", with_transport("uF", "pW", "[]", fingerprints("md4", kFingerprint)),
         R"(Invalid fingerprint: unknown "hash")"},
        {"empty fingerprint list", with_transport("uF", "pW", "[]", "[]"),
         R"(Invalid transport: empty "fingerprints")"},
        {"empty fingerprint object", with_transport("uF", "pW", "[]", "{}"),
         R"(Invalid transport: empty "fingerprints")"},
        {"empty pwd", with_transport("uF", "", "[]", kFingerprints),
         R"(Invalid transport: empty "pwd")"},
        {"empty ufrag", with_transport("", "pW", "[]", kFingerprints),
         R"(Invalid transport: empty "ufrag")"},
        {"port -1", with_port("\"-1\""), R"(Invalid candidate: "port" -1 out of range)"},
        {"port 0", with_port("\"0\""), R"(Invalid candidate: "port" 0 out of range)"},
        {"port 65536", with_port("\"65536\""), R"(Invalid candidate: "port" 65536 out of range)"},
        {"port 1", with_port("\"1\""), ""},
        {"port 65535", with_port("\"65535\""), ""},
        {"payload id 1000", with_payload_id("1000"),
         R"(Invalid payload type: "id" 1000 out of range)"},
        {"payload id 128", with_payload_id("128"),
         R"(Invalid payload type: "id" 128 out of range)"},
        {"payload id 0", with_payload_id("0"), ""},
        {"payload id 127", with_payload_id("127"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(ResponsePayload answer(c.text));
            continue;
        }
        try {
            ResponsePayload answer(c.text);
            // Reached only when the constructor did not throw. Without it, an answer wrongly
            // accepted would pass unnoticed; the failure is not fatal, so the remaining rows still
            // run.
            ADD_FAILURE() << "accepted";
        } catch (const TransportParseException& e) {
            EXPECT_EQ(std::string(e.what()), c.refusal);
        }
    }
}

TEST(ResponsePayloadTest, MalformedAnswersGiveTheirMessages) {
    const std::string goodTransport = transport_with("[]", kFingerprints);
    struct Case {
        std::string text;
        std::string message;
    };
    // A bare "Invalid JSON" means the text did not parse, which includes anything after the
    // closing brace; with a reason added, it parsed but a value had the wrong type. Many rows
    // leave out later parts, so they also fix the order of checks: a missing "ufrag" is reported
    // before the absent fingerprints and video. Audio may be left out but video may not, and an
    // audio section that is present needs both of its lists. Unlike the other lists, a non-empty
    // "fingerprints" object is refused.
    const Case cases[] = {
        {"", "Invalid JSON"},
        {"\"transport\"", "Invalid JSON: Not an object"},
        {"{\"transport\":", "Invalid JSON"},
        {"{} trailing", "Invalid JSON"},
        {"{}", "Transport not found"},
        {R"({"transport":null,"video":{}})", "Transport not found"},
        {"[1]", "Invalid JSON: Not an object"},
        {R"({"transport":5})", "Invalid JSON: Not an object"},
        {R"({"transport":{"pwd":"p","candidates":[]}})", "Invalid JSON: JSON value is not a string"},
        {R"({"transport":{"ufrag":7,"pwd":"p","candidates":[]}})", "Invalid JSON: JSON value is not a string"},
        {R"({"transport":{"ufrag":"u","pwd":"p"}})", "Invalid JSON: Not iterable"},
        {R"({"transport":{"ufrag":"u","pwd":"p","candidates":"x"}})", "Invalid JSON: Not iterable"},
        {R"({"transport":{"ufrag":"u","pwd":"p","candidates":[]}})", "Invalid JSON: JSON value is not a string"},
        {R"({"transport":{"ufrag":"u","pwd":"p","candidates":[],"fingerprints":{"a":1}}})", "Invalid JSON: Not an array"},
        {R"({"transport":{"ufrag":"u","pwd":"p","candidates":[],"fingerprints":[{"hash":"sha-256"}]}})",
         "Invalid JSON: JSON value is not a string"},
        {answer_with(transport_with("[" + candidate_json("HOST") + "]", kFingerprints), "", kVideo),
         "Invalid candidate type"},
        {answer_with(transport_with(R"([{"ip":1}])", kFingerprints), "", kVideo),
         "Invalid JSON: JSON value is not a string"},
        {answer_with(goodTransport, "", ""), "Invalid JSON: Not iterable"},
        {answer_with(goodTransport, "", "null"), "Invalid JSON: Not iterable"},
        {answer_with(goodTransport, "", "[]"), "Invalid JSON: Not an object"},
        {answer_with(goodTransport, "", R"({"payload-types":[]})"), "Invalid JSON: Not iterable"},
        {answer_with(goodTransport, "7", kVideo), "Invalid JSON: Not an object"},
        {answer_with(goodTransport, R"({"rtp-hdrexts":[]})", kVideo), "Invalid JSON: Not iterable"},
        {answer_with(goodTransport, "", R"({"payload-types":[{"id":1.5,"name":"VP8","clockrate":1}],"rtp-hdrexts":[]})"),
         "Invalid JSON: JSON value is not an integer"},
        {answer_with(goodTransport, "", R"({"payload-types":[{"id":1,"clockrate":1}],"rtp-hdrexts":[]})"),
         "Invalid JSON: JSON value is not a string"},
        {answer_with(goodTransport, "", R"({"payload-types":[{"id":1,"name":"VP8"}],"rtp-hdrexts":[]})"),
         "Invalid JSON: JSON value is not an integer"},
        {answer_with(goodTransport, "", R"({"payload-types":[{"id":1,"name":"VP8","clockrate":1,"channels":-2}],"rtp-hdrexts":[]})"),
         "Invalid JSON: JSON value is not an integer"},
        {answer_with(goodTransport, "", R"({"payload-types":[{"id":1,"name":"VP8","clockrate":1,"parameters":"x"}],"rtp-hdrexts":[]})"),
         "Invalid JSON: Not an array or object"},
        {answer_with(goodTransport, "", R"({"payload-types":[{"id":1,"name":"VP8","clockrate":1,"parameters":{"a":true}}],"rtp-hdrexts":[]})"),
         "Invalid JSON: JSON value is not an integer"},
        {answer_with(goodTransport, "", R"({"payload-types":[{"id":1,"name":"VP8","clockrate":1,"rtcp-fbs":3}],"rtp-hdrexts":[]})"),
         "Invalid JSON: Not iterable"},
        {answer_with(goodTransport, "", R"({"payload-types":[{"id":1,"name":"VP8","clockrate":1,"rtcp-fbs":[{}]}],"rtp-hdrexts":[]})"),
         "Invalid JSON: JSON value is not a string"},
        {answer_with(goodTransport, "", R"({"payload-types":[],"rtp-hdrexts":[{"id":"1","uri":"u"}]})"),
         "Invalid JSON: JSON value is not an integer"},
        {answer_with(goodTransport, "", R"({"payload-types":[],"rtp-hdrexts":[{"id":1}]})"),
         "Invalid JSON: JSON value is not a string"},
        {answer_with(goodTransport, "", R"({"payload-types":[],"rtp-hdrexts":[7]})"), "Invalid JSON: Not an object"},
    };
    for (const Case& c : cases) {
        try {
            ResponsePayload answer(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const TransportParseException& e) {
            // Compares the whole message, so rewording an error in the parser means changing the
            // table too.
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

// An answer whose candidate its line would not carry as it is: the group connection would refuse
// that line, or read another candidate from it, after the call had already switched its mode.
// The answer is refused as a whole instead.
TEST(ResponsePayloadTest, CandidatesTheirLineWouldNotCarryAreRefused) {
    // Hides the helper of the same name for this test. It varies only what goes into the candidate
    // line; the video section has two empty lists, which are enough for the answer to be read.
    const auto answer_with = [](const std::string& ufrag, const std::string& ip,
                                const std::string& protocol, const std::string& generation,
                                const std::string& foundation) {
        return R"({"transport":{"ufrag":")" + ufrag + R"(","pwd":"pW","fingerprints":)" +
               kFingerprints + R"(,"candidates":[{"ip":")" + ip +
               R"(","port":"443","type":"host","generation":")" + generation + R"(","protocol":")" +
               protocol + R"(","priority":"2130706431","foundation":")" + foundation +
               R"(","network":"1"}]},"video":{"payload-types":[],"rtp-hdrexts":[]}})";
    };
    // Fields of a candidate line are separated by spaces, so a space inside a value, or an empty
    // value, shifts what follows. The user name "uF generation 5" would even supply a generation
    // the answer never gave. A foundation may have up to 32 characters, and a dot is not among
    // those allowed.
    const struct Case {
        const char* name;
        std::string answer;
        std::string message;  // empty: any refusal of a candidate
    } refused[] = {
        {"foundation with a dot", answer_with("uF", "10.1.2.3", "udp", "0", "1.2"),
         "Invalid candidate: Invalid foundation"},
        {"foundation too long", answer_with("uF", "10.1.2.3", "udp", "0", std::string(33, 'a')),
         "Invalid candidate: Invalid foundation"},
        {"unknown protocol", answer_with("uF", "10.1.2.3", "sctp", "0", "1"),
         "Invalid candidate: Unsupported transport type."},
        {"generation beyond any component", answer_with("uF", "10.1.2.3", "udp", "300", "1"),
         "Invalid candidate: Invalid value: 300"},
        {"empty foundation", answer_with("uF", "10.1.2.3", "udp", "0", ""), ""},
        {"foundation with a space", answer_with("uF", "10.1.2.3", "udp", "0", "1 2"), ""},
        {"address with a space", answer_with("uF", "10.1.2.3 7", "udp", "0", "1"), ""},
        {"user name that reads as another generation",
         answer_with("uF generation 5", "10.1.2.3", "udp", "0", "1"), ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            ResponsePayload answer(c.answer);
            ADD_FAILURE() << "accepted";
        } catch (const TransportParseException& e) {
            const std::string message = e.what();
            if (c.message.empty()) {
                // Searching backwards from position 0 can match only at the start, so this tests
                // for the prefix. These rows fix that the candidate was refused, not which check
                // refused it.
                EXPECT_EQ(message.rfind("Invalid candidate: ", 0), 0u) << message;
            } else {
                EXPECT_EQ(message, c.message);
            }
        }
    }
    // What the line carries in other words is still the same candidate.
    for (const std::string& accepted :
         {answer_with("uF", "media.example", "UDP", "0", "ab+/9"),
          answer_with("uF", "2001:db8::1", "tcp", "1", std::string(32, 'z'))}) {
        // The accepted answers use a host name, an IPv6 address, an upper-case protocol, and a
        // foundation of exactly 32 characters. A check that compared the line with the input
        // letter by letter would wrongly refuse some of them.
        SCOPED_TRACE(accepted);
        ResponsePayload answer(accepted);
        EXPECT_EQ(answer.candidates.size(), 1u);
    }
}

// Lists are held to what a call can use: at the bound the answer is read, one past it refused.
TEST(ResponsePayloadTest, ListsLongerThanACallUsesAreRefused) {
    // Puts a comma before every item but the first; a count of 0 gives "[]".
    const auto repeat = [](const std::string& item, size_t count) {
        std::string out = "[";
        for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + item;
        return out + "]";
    };
    // Repeats the same id throughout. Duplicates are not merged, so the sizes read back equal the
    // counts passed in.
    const auto media = [&](size_t payloadTypes, size_t extensions) {
        return R"({"payload-types":)" +
               repeat(R"({"id":100,"name":"VP8","clockrate":90000})", payloadTypes) +
               R"(,"rtp-hdrexts":)" + repeat(R"({"id":2,"uri":"u"})", extensions) + "}";
    };
    const auto with = [&](size_t candidates, const std::string& audio, const std::string& video) {
        return answer_with(
            transport_with(repeat(candidate_json("host"), candidates), kFingerprints), audio,
            video);
    };
    struct Case {
        std::string text;
        std::string refusal;  // empty: read
    };
    // The limits are 64 candidates, 128 payload types and 255 header extensions, the last two
    // counted for audio and video separately: the first row fills both sections to the brim and is
    // still read. The other rows go over in one list at a time.
    const Case cases[] = {
        {with(64, media(128, 255), media(128, 255)), ""},
        {with(65, "", media(1, 1)), "More than 64 candidates"},
        {with(1, media(129, 1), media(1, 1)), "More than 128 payload types"},
        {with(1, "", media(129, 1)), "More than 128 payload types"},
        {with(1, media(1, 256), media(1, 1)), "More than 255 header extensions"},
        {with(1, "", media(1, 256)), "More than 255 header extensions"},
        {with(10000, "", media(1, 1)), "More than 64 candidates"},
    };
    for (const Case& c : cases) {
        if (c.refusal.empty()) {
            const ResponsePayload answer(c.text);
            // These sizes belong to the one row that is read. Another readable row with other
            // counts would need its expected sizes in the table.
            EXPECT_EQ(answer.candidates.size(), 64u);
            EXPECT_EQ(answer.media.videoPayloadTypes.size(), 128u);
            EXPECT_EQ(answer.media.audioRtpExtensions.size(), 255u);
            continue;
        }
        try {
            ResponsePayload answer(c.text);
            ADD_FAILURE() << "accepted: " << c.refusal;
        } catch (const TransportParseException& e) {
            EXPECT_EQ(std::string(e.what()), c.refusal);
        }
    }
}

TEST(ResponsePayloadTest, DecimalTextErrorsPropagateAsStandardConversionErrors) {
    const auto answer_with_port = [](const std::string& port) {
        return answer_with(transport_with("[" + candidate_json("host", port) + "]", kFingerprints), "", kVideo);
    };
    // Text without leading digits and text too large for an int leave the constructor as standard
    // exceptions, not as TransportParseException, so a caller has to handle both kinds.
    // 99999999999 is far above 2147483647 and fails in the conversion, whereas 65536 converts and
    // is then refused by the port range check.
    EXPECT_THROW(ResponsePayload(answer_with_port("\"http\"")), std::invalid_argument);
    EXPECT_THROW(ResponsePayload(answer_with_port("\"\"")), std::invalid_argument);
    EXPECT_THROW(ResponsePayload(answer_with_port("\"99999999999\"")), std::out_of_range);
    // A leading plus sign is accepted, as in std::stoi.
    EXPECT_NO_THROW(ResponsePayload(answer_with_port("\"+443\"")));
    // A port given as a number is not decimal text.
    try {
        // Here the type check fails before any conversion, so the error is the parser's own again.
        ResponsePayload answer(answer_with_port("443"));
        ADD_FAILURE() << "a numeric port was accepted";
    } catch (const TransportParseException& e) {
        EXPECT_STREQ(e.what(), "Invalid JSON: JSON value is not a string");
    }
}

}  // namespace
}  // namespace wrtc::interfaces
