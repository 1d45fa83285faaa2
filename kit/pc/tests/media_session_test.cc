/*
 * Checks the offers and answers that a session description factory builds from a list of wanted
 * media sections. Small helpers turn a mid, a direction and an optional track name into options,
 * and Side passes these to its factory, records an unexpected error as a test failure and hands
 * back the description. The tests then read sections, codecs, header extensions, streams, groups
 * and transports from that description. Renegotiation tests feed an earlier result back in as the
 * current description, so the order of those calls matters. Cases that must fail call the factory
 * directly, because Side's wrappers would count the expected error as a failure.
 */
#include "kit/pc/media_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kit/pc/tests/negotiation_side.h"

namespace webrtc {
namespace {

// The absolute send time and transport-wide sequence number URIs appear in both the audio and the
// video list below. Audio level is only in the audio list and rotation only in the video list, so
// a bundled offer has both shared and unshared extensions.
constexpr char kAudioLevel[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr char kAbsSendTime[] = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
constexpr char kTransportCc[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr char kRotation[] = "urn:3gpp:video-orientation";

using Direction = RtpTransceiverDirection;

// The engine with gtest checks on its results.
struct Side : NegotiationSide {
    using NegotiationSide::NegotiationSide;

    // Pass the previous description as current to test a renegotiation; null stands for a first
    // offer. The error message is read only when the check fails, since gtest evaluates the
    // streamed text only then.
    std::unique_ptr<SessionDescription> Offer(const MediaSessionOptions& options,
                                              const SessionDescription* current = nullptr) {
        auto offer = factory.CreateOfferOrError(options, current);
        EXPECT_TRUE(offer.ok()) << offer.error().message();
        // A failed expectation does not stop the test, so an empty pointer is returned after an
        // error. Callers should put ASSERT_TRUE on the result before they dereference it.
        return offer.ok() ? offer.MoveValue() : nullptr;
    }

    // Works like Offer, but takes the remote offer by reference. The case of a missing offer
    // therefore cannot go through here and is tested on the factory itself.
    std::unique_ptr<SessionDescription> Answer(const SessionDescription& offer,
                                               const MediaSessionOptions& options,
                                               const SessionDescription* current = nullptr) {
        auto answer = factory.CreateAnswerOrError(&offer, options, current);
        EXPECT_TRUE(answer.ok()) << answer.error().message();
        return answer.ok() ? answer.MoveValue() : nullptr;
    }
};

// The numbers are wishes, not fixed ids. An offer may have to move one when another URI in the
// current description already holds it.
std::vector<RtpHeaderExtensionCapability> AudioExtensions() {
    return {{kAudioLevel, 1}, {kAbsSendTime, 2}, {kTransportCc, 3}};
}

// Ids 2 and 3 match the audio list on purpose: within a bundle one URI must have one id, so the
// default lists fit together without renumbering.
std::vector<RtpHeaderExtensionCapability> VideoExtensions() {
    return {{kAbsSendTime, 2}, {kTransportCc, 3}, {kRotation, 13}};
}

// Without a track name the section has no sender, which is how the tests describe a side that only
// receives or that has nothing attached yet.
MediaDescriptionOptions Audio(const std::string& mid, Direction direction,
                              const std::string& track = "") {
    MediaDescriptionOptions options(MediaType::AUDIO, mid, direction, false);
    options.header_extensions = AudioExtensions();
    if (!track.empty()) options.AddAudioSender(track, {"stream"});
    return options;
}

// The layer count takes effect only together with a track name, because it is handed over with the
// sender. One layer is a plain stream; three make a simulcast sender.
MediaDescriptionOptions Video(const std::string& mid, Direction direction,
                              const std::string& track = "", int layers = 1) {
    MediaDescriptionOptions options(MediaType::VIDEO, mid, direction, false);
    options.header_extensions = VideoExtensions();
    if (!track.empty()) options.AddVideoSender(track, {"stream"}, layers);
    return options;
}

// Mixed one-byte and two-byte extension headers are allowed by default, so ids above 14 are
// possible. A test of the one-byte limit has to switch this off itself.
MediaSessionOptions Session(std::vector<MediaDescriptionOptions> sections, bool bundle = true) {
    MediaSessionOptions options;
    options.bundle_enabled = bundle;
    options.offer_extmap_allow_mixed = true;
    options.media_description_options = std::move(sections);
    return options;
}

// "pt name [apt=n]" per codec.
std::vector<std::string> DescribeOffer(const std::vector<Codec>& codecs) {
    // Number, name and apt are enough to see order, numbering and the link from a retransmission
    // codec to its main codec. Clock rate, feedback and other parameters are dropped, so tests
    // that care about those compare the codecs directly.
    std::vector<std::string> out;
    for (const Codec& codec : codecs) {
        std::string text = std::to_string(codec.id) + " " + codec.name;
        std::string apt;
        if (codec.GetParam("apt", &apt)) text += " apt=" + apt;
        out.push_back(text);
    }
    return out;
}

// List order is kept, so a comparison of these strings also checks the order in which extensions
// are offered.
std::vector<std::string> DescribeOffer(const std::vector<RtpExtension>& extensions) {
    std::vector<std::string> out;
    for (const RtpExtension& extension : extensions) {
        out.push_back(std::to_string(extension.id) + " " + extension.uri);
    }
    return out;
}

// One audio, one video and one data section are offered in a single bundle, so that the defaults
// of each kind and the values they share can be checked on the same result.
TEST(MediaSessionOfferTest, OffersEverySectionWithCodecsExtensionsStreamsAndOneTransport) {
    Side side;
    MediaSessionOptions options =
        Session({Audio("a", Direction::kSendRecv, "mic"), Video("v", Direction::kSendOnly, "cam"),
                 MediaDescriptionOptions(MediaType::DATA, "d", Direction::kSendRecv, false)});
    const auto offer = side.Offer(options);
    ASSERT_TRUE(offer);
    ASSERT_EQ(offer->contents().size(), 3u);

    const MediaContentDescription* audio = offer->GetContentDescriptionByName("a");
    ASSERT_TRUE(audio && audio->as_audio());
    EXPECT_EQ(audio->direction(), Direction::kSendRecv);
    EXPECT_EQ(audio->protocol(), "UDP/TLS/RTP/SAVPF");
    EXPECT_TRUE(audio->rtcp_mux());
    EXPECT_TRUE(audio->extmap_allow_mixed());
    // Whole codecs are compared here, so payload types and parameters must come through from the
    // voice engine unchanged when nothing conflicts.
    EXPECT_EQ(audio->codecs(), side.engine.voice().send_codecs());
    EXPECT_EQ(
        DescribeOffer(audio->rtp_header_extensions()),
        (std::vector<std::string>{std::string("1 ") + kAudioLevel, std::string("2 ") + kAbsSendTime,
                                  std::string("3 ") + kTransportCc}));
    ASSERT_EQ(audio->streams().size(), 1u);
    const StreamParams& mic = audio->streams()[0];
    EXPECT_EQ(mic.id, "mic");
    EXPECT_EQ(mic.stream_ids(), std::vector<std::string>{"stream"});
    EXPECT_EQ(mic.cname, "DefaultRtcpCname");
    // One SSRC and no group: the audio sender has no retransmission stream, unlike the video
    // sender below.
    EXPECT_EQ(mic.ssrcs.size(), 1u);
    EXPECT_TRUE(mic.ssrc_groups.empty());

    const MediaContentDescription* video = offer->GetContentDescriptionByName("v");
    ASSERT_TRUE(video && video->as_video());
    EXPECT_EQ(video->direction(), Direction::kSendOnly);
    // A retransmission codec comes right after the codec it repairs, and its apt must name that
    // codec's payload type: 97 repairs 96, 99 repairs 98 and 101 repairs 100.
    EXPECT_EQ(DescribeOffer(video->codecs()),
              (std::vector<std::string>{"96 VP8", "97 rtx apt=96", "98 VP9", "99 rtx apt=98",
                                        "100 H264", "101 rtx apt=100"}));
    EXPECT_EQ(DescribeOffer(video->rtp_header_extensions()),
              (std::vector<std::string>{std::string("2 ") + kAbsSendTime,
                                        std::string("3 ") + kTransportCc,
                                        std::string("13 ") + kRotation}));
    ASSERT_EQ(video->streams().size(), 1u);
    const StreamParams& cam = video->streams()[0];
    ASSERT_EQ(cam.ssrcs.size(), 2u);
    // The FID group ties the primary SSRC to its retransmission SSRC. Order counts, with the
    // primary first.
    EXPECT_EQ(cam.ssrc_groups, (std::vector<SsrcGroup>{SsrcGroup("FID", cam.ssrcs)}));
    // A set drops duplicates, so a size of 3 proves that the audio SSRC and both video SSRCs
    // differ. Bundled streams share one transport and are told apart by SSRC.
    EXPECT_EQ(std::set<uint32_t>({mic.ssrcs[0], cam.ssrcs[0], cam.ssrcs[1]}).size(), 3u);

    const MediaContentDescription* data = offer->GetContentDescriptionByName("d");
    ASSERT_TRUE(data && data->as_sctp());
    EXPECT_EQ(offer->GetContentByName("d")->type(), MediaProtocolType::kSctp);
    EXPECT_EQ(data->protocol(), "UDP/DTLS/SCTP");
    EXPECT_EQ(data->as_sctp()->port(), 5000);
    // 262144 bytes is 256 * 1024, the limit this side announces for itself. An answer to a peer
    // with a lower limit is checked further down.
    EXPECT_EQ(data->as_sctp()->max_message_size(), 262144);
    EXPECT_TRUE(data->codecs().empty());

    const ContentGroup* bundle = offer->GetGroupByName("BUNDLE");
    ASSERT_TRUE(bundle);
    // The order of names follows the order of the sections in the options.
    EXPECT_EQ(bundle->content_names, (std::vector<std::string>{"a", "v", "d"}));
    ASSERT_EQ(offer->transport_infos().size(), 3u);
    const TransportDescription* transport = offer->GetTransportDescriptionByName("a");
    ASSERT_TRUE(transport);
    // ICE demands at least 4 characters for the fragment and 22 for the password, so both lengths
    // are within the rule.
    EXPECT_EQ(transport->ice_ufrag.size(), 4u);
    EXPECT_EQ(transport->ice_pwd.size(), 24u);
    // The offerer leaves the DTLS role open and the answerer picks it.
    EXPECT_EQ(transport->connection_role, CONNECTIONROLE_ACTPASS);
    ASSERT_TRUE(transport->identity_fingerprint);
    EXPECT_EQ(*transport->identity_fingerprint,
              *SSLFingerprint::CreateFromCertificate(*side.certificate));
    // Bundled sections run over one transport, so a section with credentials of its own would
    // contradict the bundle.
    for (const char* mid : {"v", "d"}) {
        const TransportDescription* other = offer->GetTransportDescriptionByName(mid);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->ice_ufrag, transport->ice_ufrag) << mid;
        EXPECT_EQ(other->ice_pwd, transport->ice_pwd) << mid;
    }
}

// Uses an engine whose encoders and decoders support different formats, so that each direction
// yields a different codec list. A sender named "cam" is present in all four cases; only the
// direction decides whether it gets a stream.
TEST(MediaSessionOfferTest, DirectionDecidesTheCodecsAndWhetherSendersGetStreams) {
    // Send VP8 and AV1, receive VP8 and H.264.
    Side side({SdpVideoFormat("VP8")});
    // This engine replaces the one inside side, which here lends only its SSRC generator and
    // transport factory. The lookup and the factory keep pointers to these objects, so they are
    // declared after them.
    CompositeMediaEngine engine(
        std::make_unique<VoiceEngine>(),
        std::make_unique<VideoEngine>(
            std::make_unique<FormatListEncoderFactory>(
                std::vector<SdpVideoFormat>{SdpVideoFormat("VP8"), SdpVideoFormat("AV1")}),
            std::make_unique<FormatListDecoderFactory>(
                std::vector<SdpVideoFormat>{SdpVideoFormat("VP8"), H264Format("42e01f", "1")}),
            NegotiationSide::VoicePayloadTypes()));
    TestCodecLookupHelper lookup(&engine, true);
    MediaSessionDescriptionFactory factory(&side.ssrcs, &side.transports, &lookup);
    // Send-only offers what can be encoded and receive-only what can be decoded. Send-and-receive
    // offers what both lists share: {VP8, AV1} and {VP8, H264} leave VP8. Inactive offers the same
    // as send-and-receive but has no stream. Numbers are not closed up when a codec is missing:
    // H264 stays on 100 although 98, used by AV1, is absent from that list.
    struct Case {
        Direction direction;
        std::vector<std::string> codecs;
        size_t streams;
    } cases[] = {
        {Direction::kSendOnly, {"96 VP8", "97 rtx apt=96", "98 AV1", "99 rtx apt=98"}, 1},
        {Direction::kRecvOnly, {"96 VP8", "97 rtx apt=96", "100 H264", "101 rtx apt=100"}, 0},
        {Direction::kSendRecv, {"96 VP8", "97 rtx apt=96"}, 1},
        {Direction::kInactive, {"96 VP8", "97 rtx apt=96"}, 0},
    };
    for (const Case& c : cases) {
        auto offer = factory.CreateOfferOrError(Session({Video("v", c.direction, "cam")}), nullptr);
        ASSERT_TRUE(offer.ok());
        const MediaContentDescription* section = offer.value()->GetContentDescriptionByName("v");
        // The direction is printed as a number to show which row of the table failed.
        EXPECT_EQ(DescribeOffer(section->codecs()), c.codecs) << static_cast<int>(c.direction);
        EXPECT_EQ(section->streams().size(), c.streams) << static_cast<int>(c.direction);
        EXPECT_EQ(section->direction(), c.direction);
    }
}

// Three offers are chained: the first is the current description of the second, and the second
// that of the third. What was agreed must survive a new section, while an ICE restart must replace
// the credentials.
TEST(MediaSessionOfferTest, ReofferKeepsSsrcsPayloadTypesExtensionIdsAndCredentials) {
    Side side;
    const auto first = side.Offer(Session(
        {Audio("a", Direction::kSendOnly, "mic"), Video("v", Direction::kSendOnly, "cam")}));
    ASSERT_TRUE(first);
    // A second video sender appears in a new section.
    const auto second = side.Offer(
        Session({Audio("a", Direction::kSendOnly, "mic"), Video("v", Direction::kSendOnly, "cam"),
                 Video("v2", Direction::kSendOnly, "screen")}),
        first.get());
    ASSERT_TRUE(second);
    for (const char* mid : {"a", "v"}) {
        const auto* before = first->GetContentDescriptionByName(mid);
        const auto* after = second->GetContentDescriptionByName(mid);
        // Equal streams mean equal SSRCs. If a reoffer drew new ones, the peer would see the
        // running senders as new streams.
        EXPECT_EQ(after->streams(), before->streams()) << mid;
        EXPECT_EQ(after->codecs(), before->codecs()) << mid;
        EXPECT_EQ(after->rtp_header_extensions(), before->rtp_header_extensions()) << mid;
    }
    const auto* screen = second->GetContentDescriptionByName("v2");
    ASSERT_EQ(screen->streams().size(), 1u);
    // The new sender must get fresh SSRCs; sharing one with "cam" would mix two streams on the
    // bundled transport.
    for (uint32_t ssrc : screen->streams()[0].ssrcs) {
        EXPECT_FALSE(first->GetContentDescriptionByName("v")->streams()[0].has_ssrc(ssrc));
    }
    EXPECT_EQ(screen->codecs(), first->GetContentDescriptionByName("v")->codecs())
        << "one codec, one payload type across the bundle";
    // A section that joins the bundle takes over the credentials already in use instead of
    // starting a transport of its own.
    EXPECT_EQ(second->GetTransportDescriptionByName("v2")->ice_ufrag,
              first->GetTransportDescriptionByName("a")->ice_ufrag);

    // The options name only "a" although the current description also has "v" and "v2"; the
    // factory still makes an offer from them. The restart flag belongs to a section's transport
    // options, not to the session.
    MediaSessionOptions restart = Session({Audio("a", Direction::kSendOnly, "mic")});
    restart.media_description_options[0].transport_options.ice_restart = true;
    const auto restarted = side.Offer(restart, second.get());
    ASSERT_TRUE(restarted);
    // Fragment and password must both change, since a new fragment with the old password would not
    // be a full restart.
    EXPECT_NE(restarted->GetTransportDescriptionByName("a")->ice_ufrag,
              first->GetTransportDescriptionByName("a")->ice_ufrag);
    EXPECT_NE(restarted->GetTransportDescriptionByName("a")->ice_pwd,
              first->GetTransportDescriptionByName("a")->ice_pwd);
}

// Covers where a payload type comes from: the current description first, then the suggester if its
// number is free, and otherwise another free number.
TEST(MediaSessionOfferTest, PayloadTypesFollowTheCurrentDescriptionAndAvoidConflicts) {
    Side side({SdpVideoFormat("VP8"), SdpVideoFormat("VP9")});
    // As last negotiated: VP8 on 120 (its retransmission on 121) in "v", and in another
    // section a codec this side does not have on 98, where the engine numbers VP9.
    SessionDescription current;
    auto video = std::make_unique<VideoContentDescription>();
    Codec vp8 = CreateVideoCodec(120, "VP8");
    video->set_codecs({vp8, CreateVideoRtxCodec(121, 120)});
    current.AddContent("v", MediaProtocolType::kRtp, std::move(video));
    auto other = std::make_unique<VideoContentDescription>();
    other->set_codecs({CreateVideoCodec(98, "H265")});
    current.AddContent("old", MediaProtocolType::kRtp, std::move(other));

    // The suggester remembers VP9 on 98 too, but 98 is taken.
    Codec vp9 = CreateVideoCodec(98, "VP9");
    // The mapping has to be accepted, or the offer below would not show that a remembered number
    // gives way to one in use.
    ASSERT_TRUE(side.lookup.suggester().AddLocalMapping(98, vp9).ok());
    const auto offer = side.Offer(Session({Video("v", Direction::kSendOnly, "cam")}), &current);
    ASSERT_TRUE(offer);
    // VP8 and its retransmission keep 120 and 121. VP9 cannot have 98, which H265 holds in the
    // current description even though section "old" is not offered again, so it moves to 96, which
    // VP8 leaves free. Its retransmission codec can stay on 99, but its apt must follow the move
    // from 98 to 96.
    EXPECT_EQ(DescribeOffer(offer->GetContentDescriptionByName("v")->codecs()),
              (std::vector<std::string>{"120 VP8", "121 rtx apt=120", "96 VP9", "99 rtx apt=96"}));

    // A fresh codec takes the suggester's number when it is free.
    Side fresh({SdpVideoFormat("VP8")});
    // The number to remember is the first argument; the 0 inside the codec plays no part in the
    // result, which is 45.
    ASSERT_TRUE(fresh.lookup.suggester().AddLocalMapping(45, CreateVideoCodec(0, "VP8")).ok());
    const auto suggested = fresh.Offer(Session({Video("v", Direction::kSendOnly)}));
    ASSERT_TRUE(suggested);
    // Only VP8 has a remembered number. Its retransmission codec keeps 97, and its apt is
    // rewritten to 45.
    EXPECT_EQ(DescribeOffer(suggested->GetContentDescriptionByName("v")->codecs()),
              (std::vector<std::string>{"45 VP8", "97 rtx apt=45"}));
    // A number that stands for VP8 cannot be mapped to VP9 as well, so the second mapping fails.
    EXPECT_FALSE(fresh.lookup.suggester().AddLocalMapping(45, CreateVideoCodec(0, "VP9")).ok());
}

// Within a bundle an extension id must mean the same URI in every section, and ids from the
// current description remain taken. Wishes that break this are renumbered, not refused.
TEST(MediaSessionOfferTest, HeaderExtensionIdsAreOnePerUriAcrossTheBundle) {
    Side side;
    // The current description uses 2 for another URI; the audio section wishes 2 too.
    SessionDescription current;
    auto old = std::make_unique<AudioContentDescription>();
    old->set_codecs(side.engine.voice().send_codecs());
    old->set_rtp_header_extensions({RtpExtension("urn:example:other", 2)});
    current.AddContent("x", MediaProtocolType::kRtp, std::move(old));

    MediaDescriptionOptions audio = Audio("a", Direction::kSendOnly);
    // A stopped extension is not offered, so neither this URI nor id 5 appears in the expected
    // list.
    audio.header_extensions.emplace_back("urn:example:stopped", 5, Direction::kStopped);
    MediaDescriptionOptions video = Video("v", Direction::kSendOnly);
    video.header_extensions.emplace_back(kAudioLevel, 7);  // the same URI as in audio
    const auto offer = side.Offer(Session({audio, video}), &current);
    ASSERT_TRUE(offer);
    // Absolute send time wishes 2, which the current description uses for another URI. Ids 1 and 3
    // go to the other two audio extensions, so it gets 4.
    EXPECT_EQ(
        DescribeOffer(offer->GetContentDescriptionByName("a")->rtp_header_extensions()),
        (std::vector<std::string>{std::string("1 ") + kAudioLevel, std::string("4 ") + kAbsSendTime,
                                  std::string("3 ") + kTransportCc}));
    // Video follows the ids settled for audio: absolute send time is 4 here too, and audio level
    // gets 1 in spite of its wish for 7. Rotation keeps 13, as nothing else claims it.
    EXPECT_EQ(DescribeOffer(offer->GetContentDescriptionByName("v")->rtp_header_extensions()),
              (std::vector<std::string>{
                  std::string("4 ") + kAbsSendTime, std::string("3 ") + kTransportCc,
                  std::string("13 ") + kRotation, std::string("1 ") + kAudioLevel}));

    // Fifteen extensions: one-byte ids end at 14, two-byte ids go on.
    MediaDescriptionOptions many(MediaType::AUDIO, "a", Direction::kSendOnly, false);
    // No wished id is given, so the factory has to number all fifteen itself.
    for (int i = 0; i < 15; ++i) {
        many.header_extensions.emplace_back("urn:example:" + std::to_string(i), std::nullopt);
    }
    MediaSessionOptions one_byte = Session({many});
    one_byte.offer_extmap_allow_mixed = false;
    const auto narrow = side.Offer(one_byte);
    ASSERT_TRUE(narrow);
    const auto& narrow_ids = narrow->GetContentDescriptionByName("a")->rtp_header_extensions();
    // Id 15 is reserved in the one-byte header format, so the fifteenth extension is left out. The
    // offer itself still succeeds.
    ASSERT_EQ(narrow_ids.size(), 14u);
    EXPECT_EQ(narrow_ids.back().id, 14);
    const auto wide = side.Offer(Session({many}));
    ASSERT_TRUE(wide);
    const auto& wide_ids = wide->GetContentDescriptionByName("a")->rtp_header_extensions();
    ASSERT_EQ(wide_ids.size(), 15u);
    EXPECT_EQ(wide_ids.back().id, 15);
}

// With 3 layers and retransmission a sender needs 3 + 3 = 6 SSRCs, described by one SIM group and
// three FID groups, 4 in all.
TEST(MediaSessionOfferTest, SimulcastSenderGetsALayerGroupAndARepairPerLayer) {
    Side side;
    const auto offer = side.Offer(Session({Video("v", Direction::kSendOnly, "cam", 3)}));
    ASSERT_TRUE(offer);
    const StreamParams& stream = offer->GetContentDescriptionByName("v")->streams()[0];
    ASSERT_EQ(stream.ssrcs.size(), 6u);
    ASSERT_EQ(stream.ssrc_groups.size(), 4u);
    EXPECT_EQ(stream.ssrc_groups[0],
              SsrcGroup("SIM", {stream.ssrcs[0], stream.ssrcs[1], stream.ssrcs[2]}));
    // The primaries come first and the repairs follow in the same layer order. For layer 1, group
    // 2 pairs ssrcs[1] with ssrcs[4].
    for (int layer = 0; layer < 3; ++layer) {
        EXPECT_EQ(stream.ssrc_groups[1 + layer],
                  SsrcGroup("FID", {stream.ssrcs[layer], stream.ssrcs[3 + layer]}));
    }
    // Without retransmission a sender has only its primary SSRC.
    Side plain({SdpVideoFormat("VP8")}, false);
    const auto no_rtx = plain.Offer(Session({Video("v", Direction::kSendOnly, "cam")}));
    ASSERT_TRUE(no_rtx);
    const auto* section = no_rtx->GetContentDescriptionByName("v");
    EXPECT_EQ(DescribeOffer(section->codecs()), std::vector<std::string>{"96 VP8"});
    EXPECT_EQ(section->streams()[0].ssrcs.size(), 1u);
    EXPECT_TRUE(section->streams()[0].ssrc_groups.empty());
}

// Separates two kinds of error: INVALID_PARAMETER when the options themselves make no sense, and
// INTERNAL_ERROR when the options are fine but this side has no codec or certificate to fulfil
// them.
TEST(MediaSessionOfferTest, RefusesBadOptions) {
    Side side;
    Side no_video(std::vector<SdpVideoFormat>{});
    Side no_certificate;
    // Without a certificate there is no fingerprint to put into the transport description, so even
    // a plain audio section cannot be offered.
    no_certificate.transports.set_certificate(nullptr);
    struct Case {
        const char* what;
        Side* side;
        MediaSessionOptions options;
        RTCErrorType type;
    } cases[] = {
        {"duplicate mid", &side,
         Session({Audio("a", Direction::kSendOnly), Video("a", Direction::kSendOnly)}),
         RTCErrorType::INVALID_PARAMETER},
        {"empty mid", &side, Session({Audio("", Direction::kSendOnly)}),
         RTCErrorType::INVALID_PARAMETER},
        {"no media type", &side,
         Session({MediaDescriptionOptions(MediaType::ANY, "x", Direction::kSendOnly, false)}),
         RTCErrorType::INVALID_PARAMETER},
        {"no video codec", &no_video, Session({Video("v", Direction::kSendOnly)}),
         RTCErrorType::INTERNAL_ERROR},
        {"no certificate", &no_certificate, Session({Audio("a", Direction::kSendOnly)}),
         RTCErrorType::INTERNAL_ERROR},
    };
    for (Case& c : cases) {
        auto offer = c.side->factory.CreateOfferOrError(c.options, nullptr);
        // Stops at the first offer that is wrongly accepted, because the next line reads an error
        // that would not be there.
        ASSERT_FALSE(offer.ok()) << c.what;
        EXPECT_EQ(offer.error().type(), c.type) << c.what;
    }
}

// A stopped section stays in the description as a rejected one, so the sections after it would
// keep their positions. It has a sender, but gets no stream, no place in the bundle and no
// transport.
TEST(MediaSessionOfferTest, StoppedSectionIsRejectedAndLeftOutOfTheBundle) {
    Side side;
    MediaDescriptionOptions stopped = Video("v", Direction::kSendOnly, "cam");
    stopped.stopped = true;
    const auto offer = side.Offer(Session({Audio("a", Direction::kSendOnly, "mic"), stopped}));
    ASSERT_TRUE(offer);
    const ContentInfo* video = offer->GetContentByName("v");
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->rejected());
    EXPECT_TRUE(video->media_description()->streams().empty());
    EXPECT_EQ(offer->GetGroupByName("BUNDLE")->content_names, std::vector<std::string>{"a"});
    EXPECT_EQ(offer->GetTransportInfoByName("v"), nullptr);
}

// A remote offer as another implementation may write it.
std::unique_ptr<SessionDescription> RemoteOffer(Side& remote) {
    // Filled in by hand because the factory would not write such numbers, ids and unknown names
    // itself. The Side passed in supplies only the transport.
    auto offer = std::make_unique<SessionDescription>();
    auto audio = std::make_unique<AudioContentDescription>();
    Codec opus = CreateAudioCodec(109, "opus", 48000, 2);
    opus.SetParam("stereo", 1);
    opus.AddFeedbackParam(FeedbackParam("transport-cc"));
    opus.AddFeedbackParam(FeedbackParam("nack"));
    // Copies of opus that differ only in the payload type. If one of them were accepted, the
    // number in the answer would show it.
    Codec out_of_range = opus;
    out_of_range.id = 200;
    Codec rtcp_like = opus;
    rtcp_like.id = 72;
    audio->set_codecs({CreateAudioCodec(0, "PCMU", 8000, 1), out_of_range, rtcp_like, opus});
    audio->set_direction(Direction::kSendOnly);
    audio->set_rtcp_mux(true);
    // Absolute send time is offered twice, once with id 0 and once with id 7, which rotation also
    // claims. Neither entry is usable, so the answer must leave it out although the local side
    // wants it.
    audio->set_rtp_header_extensions(
        {RtpExtension(kAudioLevel, 1), RtpExtension("urn:example:unknown", 5),
         RtpExtension(kAbsSendTime, 0), RtpExtension(kRotation, 7), RtpExtension(kAbsSendTime, 7),
         RtpExtension(kTransportCc, 3)});
    StreamParams stream;
    stream.id = "remote-mic";
    stream.ssrcs = {1111};
    audio->AddStream(stream);
    offer->AddContent("0", MediaProtocolType::kRtp, std::move(audio));

    auto video = std::make_unique<VideoContentDescription>();
    Codec vp8 = CreateVideoCodec(100, "VP8");
    vp8.AddFeedbackParam(FeedbackParam("nack"));
    vp8.AddFeedbackParam(FeedbackParam("goog-remb"));
    vp8.AddFeedbackParam(FeedbackParam("unknown-fb"));
    // The local side has H264 as well, yet the answer is expected without 102 and its
    // retransmission 103. A shared name is not enough for H264; the profile has to match too.
    Codec high = CreateVideoCodec(102, "H264");
    high.SetParam("profile-level-id", "640c1f");
    high.SetParam("packetization-mode", "1");
    video->set_codecs({vp8, CreateVideoRtxCodec(101, 100), high, CreateVideoRtxCodec(103, 102),
                       CreateVideoCodec(104, "FOO")});
    video->set_direction(Direction::kSendRecv);
    video->set_rtcp_mux(true);
    offer->AddContent("1", MediaProtocolType::kRtp, std::move(video));

    auto only_foo = std::make_unique<VideoContentDescription>();
    // The only codec here is one the local side does not know, which makes the whole section fail
    // while the others go on.
    only_foo->set_codecs({CreateVideoCodec(105, "FOO")});
    offer->AddContent("2", MediaProtocolType::kRtp, std::move(only_foo));

    auto data = std::make_unique<SctpDataContentDescription>();
    // Deliberately unlike the "UDP/DTLS/SCTP" and 262144 that this side writes in its own offers,
    // so the answer shows whether it follows the remote values.
    data->set_protocol("DTLS/SCTP");
    data->set_max_message_size(65536);
    offer->AddContent("3", MediaProtocolType::kSctp, std::move(data));

    // One transport description is shared by the four sections, as a bundle needs. It is made by
    // the remote side, so it carries the remote fingerprint.
    auto transport = remote.transports.CreateOffer(TransportOptions(), nullptr);
    EXPECT_TRUE(transport.ok());
    ContentGroup bundle("BUNDLE");
    for (const char* mid : {"0", "1", "2", "3"}) {
        offer->AddTransportInfo(TransportInfo(mid, transport.value()));
        bundle.content_names.push_back(mid);
    }
    offer->AddGroup(bundle);
    return offer;
}

// Payload types RTP cannot carry (200) or that look like RTCP (72), extension id 0, and an id
// offered for two URIs (7) are never accepted.
TEST(MediaSessionAnswerTest, AnswersWithCommonCodecsOfferedNumbersAndWantedExtensions) {
    Side local;
    Side remote;
    const auto offer = RemoteOffer(remote);
    const auto answer = local.Answer(
        *offer,
        Session({Audio("0", Direction::kRecvOnly), Video("1", Direction::kSendRecv, "cam"),
                 Video("2", Direction::kRecvOnly),
                 MediaDescriptionOptions(MediaType::DATA, "3", Direction::kSendRecv, false)}));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->contents().size(), 4u);

    const auto* audio = answer->GetContentDescriptionByName("0");
    EXPECT_EQ(audio->direction(), Direction::kRecvOnly);
    ASSERT_EQ(audio->codecs().size(), 1u);
    const Codec& opus = audio->codecs()[0];
    // The answer uses the offerer's payload type, so that both sides mean the same codec by 109.
    EXPECT_EQ(opus.id, 109);
    // The format parameters say what this side wants to receive, so the offered stereo=1 is not
    // copied back.
    EXPECT_EQ(opus.params, local.engine.voice().recv_codecs()[0].params) << "this side's fmtp";
    // Feedback is cut down to what both sides support. The offered nack is dropped for audio,
    // while video below keeps it.
    EXPECT_EQ(opus.feedback_params.params(),
              std::vector<FeedbackParam>{FeedbackParam("transport-cc")});
    // Ids are taken from the offer. The unknown URI on 5 is missing because this side did not ask
    // for it.
    EXPECT_EQ(DescribeOffer(audio->rtp_header_extensions()),
              (std::vector<std::string>{std::string("1 ") + kAudioLevel,
                                        std::string("3 ") + kTransportCc}));
    EXPECT_TRUE(audio->streams().empty());

    const auto* video = answer->GetContentDescriptionByName("1");
    EXPECT_EQ(video->direction(), Direction::kSendRecv);
    EXPECT_EQ(DescribeOffer(video->codecs()),
              (std::vector<std::string>{"100 VP8", "101 rtx apt=100"}));
    // Only the common types remain, so unknown-fb is gone. The offer lists nack before goog-remb,
    // so the order expected here is not the offer's.
    EXPECT_EQ(video->codecs()[0].feedback_params.params(),
              (std::vector<FeedbackParam>{FeedbackParam("goog-remb"), FeedbackParam("nack")}));
    ASSERT_EQ(video->streams().size(), 1u);
    EXPECT_EQ(video->streams()[0].ssrcs.size(), 2u) << "retransmission was negotiated";
    EXPECT_TRUE(video->rtp_header_extensions().empty()) << "none offered";

    EXPECT_TRUE(answer->GetContentByName("2")->rejected()) << "no common codec";
    EXPECT_FALSE(answer->GetContentByName("1")->rejected());

    const auto* data = answer->GetContentDescriptionByName("3");
    ASSERT_TRUE(data->as_sctp());
    EXPECT_EQ(data->protocol(), "DTLS/SCTP");
    // The remote limit of 65536 is below this side's own 262144, and the answer must not announce
    // more than the peer offered.
    EXPECT_EQ(data->as_sctp()->max_message_size(), 65536);

    // The rejected section "2" was part of the offered bundle and has to leave it, while the
    // others keep their order.
    EXPECT_EQ(answer->GetGroupByName("BUNDLE")->content_names,
              (std::vector<std::string>{"0", "1", "3"}));
    const TransportDescription* transport = answer->GetTransportDescriptionByName("0");
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->connection_role, CONNECTIONROLE_ACTIVE);
    // The fingerprint has to be the answerer's own, as it identifies the certificate used in the
    // DTLS handshake.
    EXPECT_EQ(*transport->identity_fingerprint,
              *SSLFingerprint::CreateFromCertificate(*local.certificate));
    EXPECT_EQ(answer->GetTransportDescriptionByName("3")->ice_ufrag, transport->ice_ufrag);
    EXPECT_EQ(answer->GetTransportInfoByName("2"), nullptr);
}

// The offered direction is first turned round to the local point of view and then cut down to what
// the local side wants. An offer to send only lets this side receive: wanting both gives
// receive-only, and wanting only to send leaves nothing, so inactive.
TEST(MediaSessionAnswerTest, DirectionIsWhatBothSidesAllow) {
    Side local;
    Side remote;
    struct Case {
        Direction offered;
        Direction wanted;
        Direction answered;
    } cases[] = {
        {Direction::kSendOnly, Direction::kRecvOnly, Direction::kRecvOnly},
        {Direction::kSendOnly, Direction::kSendRecv, Direction::kRecvOnly},
        {Direction::kRecvOnly, Direction::kSendRecv, Direction::kSendOnly},
        {Direction::kSendRecv, Direction::kSendRecv, Direction::kSendRecv},
        {Direction::kSendOnly, Direction::kSendOnly, Direction::kInactive},
        {Direction::kInactive, Direction::kSendRecv, Direction::kInactive},
    };
    for (const Case& c : cases) {
        const auto offer = remote.Offer(Session({Audio("a", c.offered, "remote")}));
        ASSERT_TRUE(offer);
        const auto answer = local.Answer(*offer, Session({Audio("a", c.wanted, "local")}));
        ASSERT_TRUE(answer);
        const auto* section = answer->GetContentDescriptionByName("a");
        EXPECT_EQ(section->direction(), c.answered)
            << static_cast<int>(c.offered) << " / " << static_cast<int>(c.wanted);
        // A local track is attached in each case, but a stream may appear only where the answered
        // direction includes sending.
        EXPECT_EQ(section->streams().size(), RtpTransceiverDirectionHasSend(c.answered) ? 1u : 0u);
    }
}

// An ACTPASS offer leaves the choice to the answerer, who is active unless it prefers passive. A
// fixed role forces the opposite one, whatever the preference: PASSIVE is answered with ACTIVE
// even when passive is preferred. NONE is answered as ACTIVE would be, and HOLDCONN gets no
// answer.
TEST(MediaSessionAnswerTest, DtlsRoleAnswersTheOfferedOne) {
    Side local;
    Side remote;
    struct Case {
        ConnectionRole offered;
        bool prefer_passive;
        std::optional<ConnectionRole> answered;
    } cases[] = {
        {CONNECTIONROLE_ACTPASS, false, CONNECTIONROLE_ACTIVE},
        {CONNECTIONROLE_ACTPASS, true, CONNECTIONROLE_PASSIVE},
        {CONNECTIONROLE_ACTIVE, false, CONNECTIONROLE_PASSIVE},
        {CONNECTIONROLE_PASSIVE, true, CONNECTIONROLE_ACTIVE},
        {CONNECTIONROLE_NONE, false, CONNECTIONROLE_PASSIVE},
        {CONNECTIONROLE_HOLDCONN, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // Bundling is off so that the description rebuilt below needs no group to be complete.
        auto offer = remote.Offer(Session({Audio("a", Direction::kSendOnly, "remote")}, false));
        ASSERT_TRUE(offer);
        TransportDescription transport = *offer->GetTransportDescriptionByName("a");
        transport.connection_role = c.offered;
        // The factory's own offers say ACTPASS, so the other roles have to be written into a copy
        // of the transport and put together with a clone of the section.
        SessionDescription changed;
        changed.AddContent("a", MediaProtocolType::kRtp,
                           offer->GetContentDescriptionByName("a")->Clone());
        changed.AddTransportInfo(TransportInfo("a", transport));
        MediaSessionOptions options = Session({Audio("a", Direction::kRecvOnly)}, false);
        options.media_description_options[0].transport_options.prefer_passive_role =
            c.prefer_passive;
        auto answer = local.factory.CreateAnswerOrError(&changed, options, nullptr);
        // An empty expected role means that the whole answer must fail, not that the role is left
        // unset.
        ASSERT_EQ(answer.ok(), c.answered.has_value()) << c.offered;
        if (!c.answered) continue;
        EXPECT_EQ(answer.value()->GetTransportDescriptionByName("a")->connection_role, *c.answered)
            << c.offered;
    }
}

// Once a DTLS role has been agreed it must hold, since switching it would upset the running
// connection. The preference is therefore reversed between the two answers to show that the
// earlier answer wins.
TEST(MediaSessionAnswerTest, RenegotiationKeepsRoleCredentialsAndStreams) {
    Side local;
    Side remote;
    const auto offer = remote.Offer(Session({Audio("a", Direction::kSendRecv, "remote")}));
    MediaSessionOptions options = Session({Audio("a", Direction::kSendRecv, "local")});
    options.media_description_options[0].transport_options.prefer_passive_role = true;
    const auto first = local.Answer(*offer, options);
    ASSERT_TRUE(first);
    // The remote side builds on its own first offer, so its credentials stay the same and the
    // exchange does not look like an ICE restart.
    const auto reoffer =
        remote.Offer(Session({Audio("a", Direction::kSendRecv, "remote")}), offer.get());
    options.media_description_options[0].transport_options.prefer_passive_role = false;
    // Passing the first answer as current is what lets the factory keep the role, credentials and
    // SSRCs. The reoffer alone does not contain them.
    const auto second = local.Answer(*reoffer, options, first.get());
    ASSERT_TRUE(second);
    const TransportDescription* before = first->GetTransportDescriptionByName("a");
    const TransportDescription* after = second->GetTransportDescriptionByName("a");
    EXPECT_EQ(after->connection_role, CONNECTIONROLE_PASSIVE);
    EXPECT_EQ(after->ice_ufrag, before->ice_ufrag);
    EXPECT_EQ(after->ice_pwd, before->ice_pwd);
    EXPECT_EQ(second->GetContentDescriptionByName("a")->streams(),
              first->GetContentDescriptionByName("a")->streams());
}

// The options must match the offered sections one to one, and each offered section here needs a
// transport with a fingerprint. Breaking any of this is reported as INVALID_PARAMETER.
TEST(MediaSessionAnswerTest, RefusesOffersItCannotAnswer) {
    Side local;
    Side remote;
    const auto good = remote.Offer(Session({Audio("a", Direction::kSendOnly, "remote")}, false));
    ASSERT_TRUE(good);
    SessionDescription no_transport;
    no_transport.AddContent("a", MediaProtocolType::kRtp,
                            good->GetContentDescriptionByName("a")->Clone());
    // Copied before a transport is added, so no_transport stays without one and the two
    // descriptions differ in just that entry.
    SessionDescription no_fingerprint = no_transport;
    TransportDescription plain = *good->GetTransportDescriptionByName("a");
    plain.identity_fingerprint.reset();
    no_fingerprint.AddTransportInfo(TransportInfo("a", plain));
    // The offers are plain pointers to objects owned by this test, which also allows null for the
    // case without an offer.
    struct Case {
        const char* what;
        const SessionDescription* offer;
        MediaSessionOptions options;
    } cases[] = {
        {"no offer", nullptr, Session({Audio("a", Direction::kRecvOnly)})},
        {"options miss a section", good.get(), Session({Audio("b", Direction::kRecvOnly)})},
        {"options name more sections", good.get(),
         Session({Audio("a", Direction::kRecvOnly), Audio("b", Direction::kRecvOnly)})},
        {"section without transport", &no_transport, Session({Audio("a", Direction::kRecvOnly)})},
        {"no fingerprint", &no_fingerprint, Session({Audio("a", Direction::kRecvOnly)})},
    };
    for (Case& c : cases) {
        auto answer = local.factory.CreateAnswerOrError(c.offer, c.options, nullptr);
        EXPECT_FALSE(answer.ok()) << c.what;
        // The check above does not end the test, so the remaining cases still run. The error is
        // read only if there is one.
        if (!answer.ok()) {
            EXPECT_EQ(answer.error().type(), RTCErrorType::INVALID_PARAMETER) << c.what;
        }
    }
}

// A section that cannot be used is rejected one by one, and the answer as a whole still succeeds.
// Here one fails because the options ask for video where audio was offered, the other because it
// is stopped.
TEST(MediaSessionAnswerTest, TypeMismatchOrStoppedSectionIsRejected) {
    Side local;
    Side remote;
    const auto offer = remote.Offer(Session({Audio("a", Direction::kSendOnly, "remote"),
                                             Video("v", Direction::kSendOnly, "remote-cam")}));
    ASSERT_TRUE(offer);
    MediaDescriptionOptions stopped = Video("v", Direction::kRecvOnly);
    stopped.stopped = true;
    const auto answer = local.Answer(*offer, Session({Video("a", Direction::kRecvOnly), stopped}));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->GetContentByName("a")->rejected());
    // The rejected section keeps the offered media type, not the one in the options, so it still
    // corresponds to its section in the offer.
    EXPECT_EQ(answer->GetContentByName("a")->media_description()->type(), MediaType::AUDIO);
    EXPECT_TRUE(answer->GetContentByName("v")->rejected());
    // With both sections rejected nothing is left to bundle, so the group is left out altogether
    // instead of being written empty, and no transport is described.
    EXPECT_FALSE(answer->HasGroup("BUNDLE"));
    EXPECT_TRUE(answer->transport_infos().empty());
}

}  // namespace
}  // namespace webrtc
