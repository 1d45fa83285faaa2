/*
 * Pins the JSON text of the four signaling messages, the errors their readers give, the detection
 * of a message's type and the reading of length-prefixed raw records. Round-trip tests fill a
 * message, compare its serialized bytes with an exact literal and read the same bytes back.
 * Validation tests walk a table of documents and turn the outcome of each read into one string
 * with error_of, so a row fails both when the wrong error comes and when none does. The tests
 * share no state, and each row runs under a trace that names its document.
 */
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <wrtc/utils/json.hpp>

#include "exceptions/exceptions.hpp"
#include "signaling/messages/candidates_message.hpp"
#include "signaling/messages/initial_setup_message.hpp"
#include "signaling/messages/media_state_message.hpp"
#include "signaling/messages/negotiate_channels_message.hpp"

namespace sonorix::signaling::messages {
namespace {

using wrtc::models::MediaContent;

// Copies the bytes as they stand, without any check of the encoding, so a row such as "\xff"
// reaches the reader as the single byte 0xFF. The result is usually passed as a temporary, which
// lasts until the end of the calling expression and so outlives the read.
bytes::binary json_bytes(std::string_view text) { return bytes::binary(text.begin(), text.end()); }
std::string text(const bytes::binary& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What `f` throws, as "InvalidParams: <text>", "json: <text>" or "parse error"; "" for nothing.
std::string error_of(const std::function<void()>& f) {
    // An exception of any other kind is not caught here; it leaves through the caller and fails
    // the test instead of being turned into a text.
    try {
        f();
    } catch (const InvalidParams& e) {
        return std::string("InvalidParams: ") + e.what();
    } catch (const wrtc::utils::json::exception& e) {
        return std::string("json: ") + e.what();
    } catch (const boost::system::system_error&) {
        // The library's own wording is dropped, so the tables pin that the text could not be
        // parsed but not how the parser says so.
        return "parse error";
    }
    // The other results start with a prefix or are a fixed text, so an empty string can mean only
    // that f returned normally.
    return "";
}

// Sets just the two members that the reader insists on. The rest keep their defaults, which makes
// the shortest content that still passes validation.
MediaContent audio_content(uint32_t ssrc) {
    MediaContent content;
    content.type = MediaContent::Type::Audio;
    content.ssrc = ssrc;
    return content;
}

TEST(SignalingMessages, InitialSetupRoundTrip) {
    InitialSetupMessage message;
    message.ufrag = "uF1";
    message.pwd = "pAsS";
    message.renomination = true;
    // Two entries rather than one, so that the order of the array and the separator between its
    // items are checked as well.
    message.fingerprints = {{"sha-256", "actpass", "AB:CD"}, {"sha-1", "active", "01"}};
    // The adjacent raw literals join into one compact document. The comparison is byte by byte, so
    // a changed member order or an added space fails here even though the JSON would mean the
    // same.
    const std::string expected =
        R"({"@type":"InitialSetup","ufrag":"uF1","pwd":"pAsS","renomination":true,)"
        R"("fingerprints":[{"hash":"sha-256","setup":"actpass","fingerprint":"AB:CD"},)"
        R"({"hash":"sha-1","setup":"active","fingerprint":"01"}]})";
    const bytes::binary serialized = message.serialize();
    EXPECT_EQ(text(serialized), expected);
    // The type is found from "@type" in the same bytes that the reader then takes, so a receiver
    // can look at the type first and choose the reader by it.
    EXPECT_EQ(Message::type(serialized), Message::Type::InitialSetup);
    const auto back = InitialSetupMessage::deserialize(serialized);
    EXPECT_EQ(back->ufrag, message.ufrag);
    EXPECT_EQ(back->pwd, message.pwd);
    EXPECT_EQ(back->renomination, message.renomination);
    EXPECT_EQ(back->fingerprints, message.fingerprints);
}

TEST(SignalingMessages, CandidatesRoundTrip) {
    CandidatesMessage message;
    // The second candidate has a line index of -3 to show that the index is signed all the way: it
    // is written as -3 and comes back as -3, not as a large unsigned number.
    message.candidates = {{"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host", "0", 0},
                          {"candidate:2 1 tcp 1 ::1 9 typ host", "audio", -3}};
    const std::string expected =
        R"({"@type":"Candidates","candidates":[)"
        R"({"sdpString":"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host","sdpMid":"0",)"
        R"("sdpMLineIndex":0},{"sdpString":"candidate:2 1 tcp 1 ::1 9 typ host",)"
        R"("sdpMid":"audio","sdpMLineIndex":-3}]})";
    const bytes::binary serialized = message.serialize();
    EXPECT_EQ(text(serialized), expected);
    EXPECT_EQ(Message::type(serialized), Message::Type::Candidates);
    EXPECT_EQ(CandidatesMessage::deserialize(serialized)->candidates, message.candidates);
}

TEST(SignalingMessages, MediaStateRoundTrip) {
    MediaStateMessage message;
    message.muted = true;
    message.low_battery = false;
    message.video_state = MediaStateMessage::VideoState::Active;
    // The rotation travels as its plain integer without a check against known values, so 12345
    // goes out and comes back unchanged. A video state is different: it travels as a name, and an
    // unknown one is refused on both sides.
    message.video_rotation = static_cast<MediaStateMessage::VideoRotation>(12345);
    message.screencast_state = MediaStateMessage::VideoState::Suspended;
    const bytes::binary serialized = message.serialize();
    EXPECT_EQ(text(serialized),
              R"({"@type":"MediaState","muted":true,"lowBattery":false,"videoState":"active",)"
              R"("videoRotation":12345,"screencastState":"suspended"})");
    EXPECT_EQ(Message::type(serialized), Message::Type::MediaState);
    const auto back = MediaStateMessage::deserialize(serialized);
    EXPECT_EQ(back->muted, true);
    EXPECT_EQ(back->low_battery, false);
    EXPECT_EQ(back->video_state, MediaStateMessage::VideoState::Active);
    EXPECT_EQ(static_cast<int32_t>(back->video_rotation), 12345);
    EXPECT_EQ(back->screencast_state, MediaStateMessage::VideoState::Suspended);
}

TEST(SignalingMessages, NegotiateChannelsMinimalForm) {
    NegotiateChannelsMessage message;
    message.exchange_id = 7;
    message.contents = {audio_content(1234)};
    const bytes::binary serialized = message.serialize();
    // The exchange id and the ssrc are written as decimal strings, not as JSON numbers. Empty
    // ssrcGroups and payloadTypes are left out, whereas an empty rtpExtensions is still written as
    // an array.
    EXPECT_EQ(text(serialized),
              R"({"@type":"NegotiateChannels","exchangeId":"7","contents":[)"
              R"({"type":"audio","ssrc":"1234","rtpExtensions":[]}]})");
    EXPECT_EQ(Message::type(serialized), Message::Type::NegotiateChannels);
    // Neither form has "@type", which deserialize does not ask for. The second also gives both
    // numbers without quotes and leaves rtpExtensions out; it must still produce the same
    // contents, so the reader is more lenient than the writer.
    for (const char* form :
         {R"({"exchangeId":"7","contents":[{"type":"audio","ssrc":"1234","rtpExtensions":[]}]})",
          R"({"exchangeId":7,"contents":[{"type":"audio","ssrc":1234}]})"}) {
        SCOPED_TRACE(form);
        const auto back = NegotiateChannelsMessage::deserialize(json_bytes(form));
        EXPECT_EQ(back->exchange_id, 7u);
        EXPECT_EQ(back->contents, message.contents);
    }
}

TEST(SignalingMessages, NegotiateChannelsFullRoundTrip) {
    MediaContent video;
    video.type = MediaContent::Type::Video;
    // Above 2147483647, so a detour through a signed 32-bit integer on either side would show up
    // as a changed value.
    video.ssrc = 4000000000u;
    video.ssrcGroups = {{"SIM", {1, 2, 3}}, {"FID", {1, 4}}};
    wrtc::models::PayloadType vp8;
    vp8.id = 96;
    vp8.name = "VP8";
    vp8.clockrate = 90000;
    // The first entry has an empty subtype, which must be written as "" and not left out, because
    // the reader refuses a feedback type without a subtype.
    vp8.feedbackTypes = {{"nack", ""}, {"nack", "pli"}};
    vp8.parameters = {{"x-google-max-bitrate", "1200"}};
    wrtc::models::PayloadType rtx;
    rtx.id = 97;
    rtx.name = "rtx";
    rtx.clockrate = 90000;
    rtx.channels = 2;
    rtx.parameters = {{"apt", "96"}};
    video.payloadTypes = {vp8, rtx};
    video.rtpExtensions = {{"urn:3gpp:video-orientation", 4}};

    NegotiateChannelsMessage message;
    // The largest 32-bit value, so the string conversion is checked at its upper end.
    message.exchange_id = 4294967295u;
    message.contents = {audio_content(1), video};
    const bytes::binary serialized = message.serialize();
    // Inside a payload type nothing is left out for being empty: vp8 has "channels":0 and rtx has
    // "feedbackTypes":[]. Its id, clock rate and channels are JSON numbers, while the ssrcs in the
    // groups are strings like the content's own ssrc.
    EXPECT_EQ(
        text(serialized),
        R"({"@type":"NegotiateChannels","exchangeId":"4294967295","contents":[)"
        R"({"type":"audio","ssrc":"1","rtpExtensions":[]},)"
        R"({"type":"video","ssrc":"4000000000","ssrcGroups":[{"semantics":"SIM","ssrcs":["1","2","3"]},)"
        R"({"semantics":"FID","ssrcs":["1","4"]}],"payloadTypes":[)"
        R"({"id":96,"name":"VP8","clockrate":90000,"channels":0,"feedbackTypes":[)"
        R"({"type":"nack","subtype":""},{"type":"nack","subtype":"pli"}],)"
        R"("parameters":{"x-google-max-bitrate":"1200"}},)"
        R"({"id":97,"name":"rtx","clockrate":90000,"channels":2,"feedbackTypes":[],)"
        R"("parameters":{"apt":"96"}}],)"
        R"("rtpExtensions":[{"uri":"urn:3gpp:video-orientation","id":4}]}]})");
    const auto back = NegotiateChannelsMessage::deserialize(serialized);
    EXPECT_EQ(back->exchange_id, message.exchange_id);
    EXPECT_EQ(back->contents, message.contents);
}

TEST(SignalingMessages, PayloadTypeParametersAreNamedAndUnique) {
    wrtc::models::PayloadType opus;
    opus.id = 111;
    opus.name = "opus";
    opus.clockrate = 48000;
    opus.channels = 2;
    // Parameters are a list of pairs in memory but an object in JSON, so names must be present and
    // unique there. The entry with the empty name is not written, and the later minptime of 20
    // replaces 10, which leaves two of the four entries.
    opus.parameters = {{"minptime", "10"}, {"", "dropped"}, {"useinbandfec", "1"},
                       {"minptime", "20"}};
    EXPECT_EQ(NegotiateChannelsMessage::serialize_payload_type(opus).dump(),
              R"({"id":111,"name":"opus","clockrate":48000,"channels":2,"feedbackTypes":[],)"
              R"("parameters":{"minptime":"20","useinbandfec":"1"}})");
    // Parameters given as an array keep their order with empty names.
    const auto read = NegotiateChannelsMessage::deserialize_payload_type(wrtc::utils::json::parse(
        std::string_view(R"({"id":1,"name":"x","clockrate":8000,"parameters":["a","b"]})")));
    // Array items carry no name, so they are stored under empty ones. Writing them again would
    // lose them, by the same rule that dropped the unnamed entry above.
    EXPECT_EQ(read.parameters, (std::vector<std::pair<std::string, std::string>>{{"", "a"},
                                                                                 {"", "b"}}));
    // The document has no channels member, which is allowed and reads as 0.
    EXPECT_EQ(read.channels, 0u);
}

TEST(SignalingMessages, NegotiateChannelsNumbersFromStrings) {
    // A string is read as far as its digits go, so " 12abc" gives 12. A group ssrc given as the
    // number 0 is accepted, whereas the string "0" is refused in NegotiateChannelsValidation,
    // because 0 is also what a string without digits gives.
    const auto message = NegotiateChannelsMessage::deserialize(json_bytes(
        R"({"exchangeId":" 12abc","contents":[{"type":"video","ssrc":"0",)"
        R"("ssrcGroups":[{"semantics":"SIM","ssrcs":[0,"5",4294967295]}]}]})"));
    EXPECT_EQ(message->exchange_id, 12u);
    // Must stop the test on failure, since the next lines index the first content.
    ASSERT_EQ(message->contents.size(), 1u);
    EXPECT_EQ(message->contents[0].ssrc, 0u);
    EXPECT_EQ(message->contents[0].ssrcGroups[0].ssrcs, (std::vector<uint32_t>{0, 5, 4294967295u}));
}

TEST(SignalingMessages, NegotiateChannelsValidation) {
    // A content document around one content member (or a whole document when it starts "{").
    const auto with_content = [](std::string_view extra) {
        // The extra text goes in right after the ssrc value, so it has to begin with its own
        // comma. The tail then closes the content, the contents array and the document.
        return std::string(R"({"exchangeId":"1","contents":[{"type":"audio","ssrc":"1")") +
               std::string(extra) + "}]}";
    };
    // Wraps one payload type in an otherwise valid content, so the error in the row can come only
    // from the payload type.
    const auto with_payload_type = [&](std::string_view payload_type) {
        return with_content(R"(,"payloadTypes":[)" + std::string(payload_type) + "]");
    };
    // The rows also pin the order of the checks: "{}" lacks both members and is reported for
    // exchangeId, so that one is looked at first. A wrong kind of value and a wrong value differ
    // too: true is no string or number and gives InvalidParams, whereas 1.5 passes that check and
    // then fails in the JSON library as a non-integer.
    const struct {
        std::string document;
        std::string error;
    } cases[] = {
        {"{}", "InvalidParams: Signaling: exchangeId must be present"},
        {R"({"exchangeId":true,"contents":[]})",
         "InvalidParams: Signaling: exchangeId must be a string or a number"},
        {R"({"exchangeId":1.5,"contents":[]})", "json: JSON value is not an integer"},
        {R"({"exchangeId":1})", "InvalidParams: Signaling: contents must be present"},
        {R"({"exchangeId":1,"contents":[1]})",
         "InvalidParams: Signaling: contents items must be objects"},
        {R"({"exchangeId":1,"contents":5})", "json: Not iterable"},
        {R"({"exchangeId":1,"contents":[{"type":"audio"}]})",
         "InvalidParams: Signaling: content must contain type and ssrc"},
        {R"({"exchangeId":1,"contents":[{"type":"data","ssrc":1}]})",
         "InvalidParams: Signaling: type must be 'audio' or 'video'"},
        {R"({"exchangeId":1,"contents":[{"type":1,"ssrc":1}]})",
         "InvalidParams: Signaling: type must be 'audio' or 'video'"},
        {R"({"exchangeId":1,"contents":[{"type":"audio","ssrc":null}]})",
         "InvalidParams: Signaling: ssrc must be a string or a number"},
        {with_content(R"(,"ssrcGroups":[1])"),
         "InvalidParams: Signaling: ssrcsGroups items must be objects"},
        {with_content(R"(,"ssrcGroups":[{"semantics":"SIM"}])"),
         "InvalidParams: Signaling: ssrcGroup must contain semantics and ssrcs"},
        {with_content(R"(,"ssrcGroups":[{"semantics":"SIM","ssrcs":["0"]}])"),
         "InvalidParams: Signaling: parsedSsrc must not be 0"},
        {with_content(R"(,"ssrcGroups":[{"semantics":"SIM","ssrcs":["x"]}])"),
         "InvalidParams: Signaling: parsedSsrc must not be 0"},
        {with_content(R"(,"ssrcGroups":[{"semantics":"SIM","ssrcs":[1.5]}])"),
         "json: JSON value is not an integer"},
        {with_content(R"(,"ssrcGroups":[{"semantics":"SIM","ssrcs":[true]}])"),
         "InvalidParams: Signaling: ssrcs item must be a string or a number"},
        {with_content(R"(,"ssrcGroups":[{"semantics":1,"ssrcs":[]}])"),
         "json: JSON value is not a string"},
        {with_content(R"(,"payloadTypes":[1])"),
         "InvalidParams: Signaling: payloadTypes items must be objects"},
        {with_payload_type(R"({"id":1,"name":"x"})"),
         "InvalidParams: Signaling: payloadType must contain id, name and clockrate"},
        {with_payload_type(R"({"id":"1","name":"x","clockrate":1})"),
         "json: JSON value is not an integer"},
        {with_payload_type(R"({"id":1,"name":"x","clockrate":1,"channels":"2"})"),
         "InvalidParams: Signaling: channels must be a number"},
        {with_payload_type(R"({"id":1,"name":"x","clockrate":1,"feedbackTypes":[1]})"),
         "InvalidParams: Signaling: feedbackTypes items must be objects"},
        {with_payload_type(R"({"id":1,"name":"x","clockrate":1,"feedbackTypes":[{"type":"a"}]})"),
         "InvalidParams: Signaling: feedbackType must contain type and subtype"},
        {with_payload_type(R"({"id":1,"name":"x","clockrate":1,"parameters":{"a":1}})"),
         "InvalidParams: Signaling: parameters items must be strings"},
        {with_payload_type(R"({"id":1,"name":"x","clockrate":1,"parameters":3})"),
         "json: Not an array or object"},
        {with_content(R"(,"rtpExtensions":[2])"),
         "InvalidParams: Signaling: rtpExtensions items must be objects"},
        {with_content(R"(,"rtpExtensions":[{"id":1}])"),
         "InvalidParams: Signaling: rtpExtension must contain id and uri"},
        {"[", "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(error_of([&] { NegotiateChannelsMessage::deserialize(json_bytes(c.document)); }),
                  c.error);
    }
}

TEST(SignalingMessages, MediaStateValidation) {
    // Both arguments are pasted in as raw JSON, so the caller supplies the quotes: "2" makes a
    // number, while R"("paused")" makes a string.
    const auto state = [](std::string_view video_state, std::string_view rotation) {
        return std::string(R"({"muted":false,"lowBattery":true,"videoState":)") +
               std::string(video_state) + R"(,"videoRotation":)" + std::string(rotation) +
               R"(,"screencastState":"inactive"})";
    };
    // State names are compared with their case, so "Active" is refused although "active" is valid.
    // The last row lacks muted, and the absence is reported as a value that is not a bool, not as
    // a missing member.
    const struct {
        std::string document;
        std::string error;
    } cases[] = {
        {state(R"("inactive")", "0"), ""},
        {state(R"("paused")", "0"), "InvalidParams: Invalid video state"},
        {state(R"("Active")", "0"), "InvalidParams: Invalid video state"},
        {state("2", "0"), "json: JSON value is not a string"},
        {state(R"("active")", "1.5"), "json: JSON enum value not integral"},
        {state(R"("active")", R"("90")"), "json: JSON value is not a number"},
        {R"({"lowBattery":true})", "json: JSON value is not a bool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(error_of([&] { MediaStateMessage::deserialize(json_bytes(c.document)); }), c.error);
    }
    // The writer checks the state as well: a value cast from 3 has no name to write, so serialize
    // throws rather than produce a document that the reader would refuse.
    MediaStateMessage message;
    message.video_state = static_cast<MediaStateMessage::VideoState>(3);
    EXPECT_EQ(error_of([&] { message.serialize(); }), "InvalidParams: Invalid video state");
    // An empty name is an error of its own and does not fall back to some default state.
    EXPECT_EQ(error_of([&] { MediaStateMessage::parse_video_state(std::string("")); }),
              "InvalidParams: Invalid video state");
}

TEST(SignalingMessages, CandidatesAndInitialSetupValidation) {
    // Of the three candidate members sdpString alone is required; a missing sdpMid reads as an
    // empty string and a missing sdpMLineIndex as 0.
    const auto candidates = CandidatesMessage::deserialize(
        json_bytes(R"({"candidates":[{"sdpString":"candidate:x"}]})"));
    ASSERT_EQ(candidates->candidates.size(), 1u);
    EXPECT_EQ(candidates->candidates[0],
              (CandidatesMessage::IceCandidate{"candidate:x", "", 0}));

    // A std::function returning void accepts the static reader of either class and drops the
    // message it returns, so one table serves both. The rows also show that an empty fingerprints
    // array is accepted whereas a missing one is not, and that sdpMLineIndex, unlike the numbers
    // of NegotiateChannels, may not be a string.
    const struct {
        const char* document;
        std::function<void(bytes::const_span)> read;
        std::string error;
    } cases[] = {
        {R"({"candidates":[{"sdpMid":"0"}]})", CandidatesMessage::deserialize,
         "json: JSON value is not a string"},
        {R"({"candidates":[{"sdpString":"c","sdpMLineIndex":"0"}]})",
         CandidatesMessage::deserialize, "json: JSON value is not an integer"},
        {R"({})", CandidatesMessage::deserialize, "json: Not iterable"},
        {R"({"candidates":[7]})", CandidatesMessage::deserialize, "json: Not an object"},
        {R"({"ufrag":"u","pwd":"p","renomination":false})", InitialSetupMessage::deserialize,
         "json: Not iterable"},
        {R"({"ufrag":"u","renomination":false,"fingerprints":[]})",
         InitialSetupMessage::deserialize, "json: JSON value is not a string"},
        {R"({"ufrag":"u","pwd":"p","renomination":1,"fingerprints":[]})",
         InitialSetupMessage::deserialize, "json: JSON value is not a bool"},
        {R"({"ufrag":"u","pwd":"p","renomination":true,"fingerprints":[{"hash":"h"}]})",
         InitialSetupMessage::deserialize, "json: JSON value is not a string"},
        {R"({"ufrag":"u","pwd":"p","renomination":true,"fingerprints":[]})",
         InitialSetupMessage::deserialize, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(error_of([&] { c.read(json_bytes(c.document)); }), c.error);
    }
}

TEST(SignalingMessages, TypeOfAnyInput) {
    // An object whose "@type" is missing, unknown, in another case or not a string gives Unknown
    // without an error, and so does null. Arrays and plain numbers throw instead. The rest of the
    // document is not validated: the MediaState row is recognized although its muted is a number.
    const struct {
        const char* document;
        Message::Type type;
        std::string error;
    } cases[] = {
        {"{}", Message::Type::Unknown, ""},
        {R"({"@type":"Other"})", Message::Type::Unknown, ""},
        {R"({"@type":"candidates"})", Message::Type::Unknown, ""},
        {R"({"@type":2})", Message::Type::Unknown, ""},
        {R"({"@type":["MediaState"]})", Message::Type::Unknown, ""},
        {"null", Message::Type::Unknown, ""},
        {R"({"@type":"MediaState","muted":1})", Message::Type::MediaState, ""},
        {"[]", Message::Type::Unknown, "json: Not an object"},
        {"5", Message::Type::Unknown, "json: Not an object"},
        {"", Message::Type::Unknown, "InvalidParams: Empty data"},
        {"{", Message::Type::Unknown, "parse error"},
        {"\xff", Message::Type::Unknown, "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // Stays at Unknown when type() throws before the assignment, which is why the rows that
        // expect an error also list Unknown.
        Message::Type type = Message::Type::Unknown;
        EXPECT_EQ(error_of([&] { type = Message::type(json_bytes(c.document)); }), c.error);
        EXPECT_EQ(type, c.type);
    }
}

TEST(SignalingMessages, StringToUint32) {
    // Leading blanks and a plus sign are skipped, reading stops at the first character that is no
    // decimal digit, and text without digits gives 0 rather than an error. "0x10" is therefore 0:
    // the leading zero is read and the x ends the number. A caller that must tell failure from a
    // real zero has to treat 0 as invalid.
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"123", 123}, {"  42abc", 42}, {"+7", 7}, {"4294967295", 4294967295u},
        {"abc", 0},   {"", 0},         {"0x10", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Message::string_to_uint32(c.text), c.value);
    }
}

TEST(SignalingMessages, RawRecordBodies) {
    // A record is a 4-byte big-endian length followed by that many bytes. In the fourth row the
    // length is 2, so the body is "ab" and "c" stays for the next read. In the last row the header
    // asks for 0x00100001 = 1048577 bytes, one more than the limit.
    const struct {
        bytes::binary input;
        std::optional<bytes::binary> body;
        // Compared only for rows that give a body; how far the reader has moved after a refusal is
        // not pinned here.
        size_t left;
    } cases[] = {
        {{}, std::nullopt, 0},
        {{0, 0, 0}, std::nullopt, 3},
        {{0, 0, 0, 0}, bytes::binary{}, 0},
        {{0, 0, 0, 2, 'a', 'b', 'c'}, bytes::binary{'a', 'b'}, 1},
        {{0, 0, 0, 3, 'a', 'b'}, std::nullopt, 2},
        {{0, 0x10, 0, 1}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // The reader only points into the row's bytes and does not own them, so the input has to
        // outlive it.
        webrtc::ByteBufferReader reader(c.input);
        const auto body = Message::deserialize_raw(reader);
        // Ends the test on a mismatch, because the code below dereferences both optionals once
        // body is set.
        ASSERT_EQ(body.has_value(), c.body.has_value());
        if (body) {
            EXPECT_EQ(bytes::binary(body->data(), body->data() + body->size()), *c.body);
            EXPECT_EQ(reader.Length(), c.left);
        }
    }
    // The largest body allowed, 1 MiB.
    bytes::binary largest = {0, 0x10, 0, 0};
    // The header already announces 0x00100000 = 1048576 bytes, so the buffer has to grow by just
    // that amount, to 1048580 in total. One byte fewer and the record would be refused for
    // reaching beyond its end.
    largest.resize(largest.size() + Message::kMaxRawMessageSize, 7);
    webrtc::ByteBufferReader reader(largest);
    const auto body = Message::deserialize_raw(reader);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), Message::kMaxRawMessageSize);
}

}  // namespace
}  // namespace sonorix::signaling::messages
