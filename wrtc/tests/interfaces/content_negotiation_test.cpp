/*
 * Tests the offer/answer negotiation of a call without a network: each side has one context, and
 * the test carries messages between them by hand. Tracks added to a context go out through
 * get_pending_offer; whatever the peer sends goes into set_pending_answer, which returns an answer
 * to an offer it accepts, and null for an answer or a message it ignores or refuses.
 * coordinated_state then shows what was agreed in each direction. As null has several meanings,
 * the tests of refusals also read the captured log. Messages are moved in, so values needed later
 * are saved first.
 */
#include <wrtc/interfaces/content_negotiation.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/ref_count.h"
#include "kit/base/testing/log_capture.h"
#include "kit/pc/video_engine.h"
#include "kit/pc/voice_engine.h"
#include "kit/rtp/rtp_extension.h"

#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>
#include <wrtc/utils/exceptions.hpp>

namespace wrtc::interfaces {
namespace {

using Contents = ContentNegotiationContext::NegotiationContents;
using models::MediaContent;

// A track without media: the kind selects audio or video, and the id is the name under which the
// SSRC of the stream is looked up later.
class TestTrack : public webrtc::MediaStreamTrackInterface {
public:
    TestTrack(std::string kind, std::string id) : kind_(std::move(kind)), id_(std::move(id)) {}
    std::string kind() const override { return kind_; }
    std::string id() const override { return id_; }
    bool enabled() const override { return true; }
    bool set_enabled(bool) override { return false; }
    TrackState state() const override { return kLive; }

private:
    std::string kind_;
    std::string id_;
};

webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track(const std::string& kind,
                                                               const std::string& id) {
    return webrtc::make_ref_counted<TestTrack>(kind, id);
}

// One side of a private call: the process-wide engine and generator, as the connection uses.
struct Side {
    // A null engine selects the one of the default factory. A test that passes its own must keep
    // it alive as long as the Side.
    explicit Side(bool isOutgoing, const webrtc::MediaEngineInterface* engine = nullptr)
        : context(isOutgoing,
                  engine ? engine
                         : peer_connection::PeerConnectionFactory::get_or_create_default()
                               ->media_engine(),
                  peer_connection::PeerConnectionFactory::get_or_create_default()->ssrc_generator(),
                  &suggester) {
        // Done here, so that a test can add tracks and ask for an offer at once.
        context.copy_codecs_from_channel_manager(false);
    }

    // Declared before the context, which is given its address: members are built in this order and
    // destroyed in reverse, so the suggester is there for the whole life of the context.
    webrtc::SdpPayloadTypeSuggester suggester;
    ContentNegotiationContext context;
};

// set_pending_answer takes a message over, so a test that sends one again or compares it later
// passes a copy. Null stays null, as a context with nothing to offer returns null.
std::unique_ptr<Contents> copy(const std::unique_ptr<Contents>& contents) {
    return contents ? std::make_unique<Contents>(*contents) : nullptr;
}

// Keeps the order of the contents, so comparing two of these lists also checks the order of the
// streams.
std::vector<uint32_t> ssrcs(const std::vector<MediaContent>& contents) {
    std::vector<uint32_t> out;
    for (const MediaContent& content : contents) out.push_back(content.ssrc);
    return out;
}

// Must match what the engine offers field by field, as tests compare it whole; the parameters are
// a list, so their order counts too.
models::PayloadType opus() {
    models::PayloadType opus;
    opus.id = 111;
    opus.name = "opus";
    opus.clockrate = 48000;
    opus.channels = 2;
    opus.feedbackTypes = {{"transport-cc", ""}};
    opus.parameters = {{"minptime", "10"}, {"useinbandfec", "1"}};
    return opus;
}

// The extensions and their ids are the same two that our own audio offers carry, so they can come
// back unchanged in an answer.
MediaContent peer_audio(uint32_t ssrc, int64_t userId = 0) {
    MediaContent content;
    content.type = MediaContent::Type::Audio;
    content.ssrc = ssrc;
    content.userId = userId;
    content.payloadTypes = {opus()};
    content.rtpExtensions = {{webrtc::RtpExtension::kAbsSendTimeUri, 2},
                             {webrtc::RtpExtension::kTransportSequenceNumberUri, 3}};
    return content;
}

// One entry per content, also where a content has no groups, so that the groups stay matched to
// their streams.
std::vector<std::vector<models::SsrcGroup>> ssrc_groups(const std::vector<MediaContent>& contents) {
    std::vector<std::vector<models::SsrcGroup>> out;
    for (const MediaContent& content : contents) out.push_back(content.ssrcGroups);
    return out;
}

// The peer chooses the exchange id, and the answer has to repeat it.
std::unique_ptr<Contents> peer_offer(uint32_t exchangeId, std::vector<MediaContent> contents) {
    auto offer = std::make_unique<Contents>();
    offer->exchangeId = exchangeId;
    offer->contents = std::move(contents);
    return offer;
}

TEST(ContentNegotiation, OfferCarriesTheTrackWithOpusAndItsHeaderExtensions) {
    Side side(true);
    side.context.add_outgoing_channel(track("audio", "mic"));
    const auto offer = side.context.get_pending_offer();
    ASSERT_TRUE(offer);
    EXPECT_NE(offer->exchangeId, 0u);
    ASSERT_EQ(offer->contents.size(), 1u);
    const MediaContent& mic = offer->contents[0];
    EXPECT_EQ(mic.type, MediaContent::Type::Audio);
    EXPECT_NE(mic.ssrc, 0u);
    EXPECT_EQ(mic.userId, 0);
    EXPECT_TRUE(mic.ssrcGroups.empty());
    ASSERT_EQ(mic.payloadTypes.size(), 1u);
    EXPECT_EQ(mic.payloadTypes[0], opus()) << "parameters sorted by name";
    EXPECT_EQ(side.context.get_pending_offer(), nullptr) << "an offer awaits its answer";
}

TEST(ContentNegotiation, VideoTracksCarryFourHeaderExtensionsAndAudioTracksTwo) {
    struct Case {
        const char* kind;
        std::vector<webrtc::RtpExtension> extensions;
    } cases[] = {
        {"video",
         {{webrtc::RtpExtension::kAudioLevelUri, 1},
          {webrtc::RtpExtension::kAbsSendTimeUri, 2},
          {webrtc::RtpExtension::kTransportSequenceNumberUri, 3},
          {webrtc::RtpExtension::kVideoRotationUri, 13}}},
        {"audio",
         {{webrtc::RtpExtension::kAbsSendTimeUri, 2},
          {webrtc::RtpExtension::kTransportSequenceNumberUri, 3}}},
    };
    // A new Side for each kind: on a shared one the first offer would still be pending, and the
    // second call would return null.
    for (const Case& c : cases) {
        Side side(true);
        side.context.add_outgoing_channel(track(c.kind, "t"));
        const auto offer = side.context.get_pending_offer();
        // Both conditions are needed before contents[0] is read below.
        ASSERT_TRUE(offer && offer->contents.size() == 1) << c.kind;
        EXPECT_EQ(offer->contents[0].rtpExtensions, c.extensions) << c.kind;
    }
}

TEST(ContentNegotiation, TwoContextsAgreeOnAudioAndVideo) {
    Side caller(true);
    Side callee(false);
    caller.context.add_outgoing_channel(track("audio", "mic"));
    caller.context.add_outgoing_channel(track("video", "cam"));
    auto offer = caller.context.get_pending_offer();
    ASSERT_TRUE(offer);
    ASSERT_EQ(offer->contents.size(), 2u);
    // Copied, since the offer is moved to the callee below and is null from then on.
    const MediaContent offeredVideo = offer->contents[1];
    EXPECT_EQ(offeredVideo.type, MediaContent::Type::Video);
    ASSERT_EQ(offeredVideo.ssrcGroups.size(), 1u);
    EXPECT_EQ(offeredVideo.ssrcGroups[0].semantics, "FID");
    // An FID group ties a media SSRC to that of its retransmission stream, with the media SSRC
    // first; that one must be the SSRC of the content itself.
    EXPECT_EQ(offeredVideo.ssrcGroups[0].ssrcs[0], offeredVideo.ssrc);

    const uint32_t exchangeId = offer->exchangeId;
    const std::vector<uint32_t> offered = ssrcs(offer->contents);
    auto answer = callee.context.set_pending_answer(std::move(offer));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->exchangeId, exchangeId);
    EXPECT_EQ(ssrcs(answer->contents), offered);
    EXPECT_EQ(answer->contents[1].ssrcGroups, offeredVideo.ssrcGroups);
    // The callee receives what the caller's engine sends and its own engine decodes.
    std::set<std::string> names;
    // The answer lists what both sides can do, so the names are collected and looked up, without
    // relying on their order or on other codecs being there.
    for (const auto& payloadType : answer->contents[1].payloadTypes) names.insert(payloadType.name);
    EXPECT_TRUE(names.count("VP8") && names.count("rtx")) << "VP8 with retransmission";

    // An answer ends the exchange and gets no reply.
    EXPECT_EQ(caller.context.set_pending_answer(copy(answer)), nullptr);
    const auto callerState = caller.context.coordinated_state();
    const auto calleeState = callee.context.coordinated_state();
    // The one answer describes the same streams from both ends: outgoing for the caller, incoming
    // for the callee. The other two lists stay empty because the callee added no track.
    EXPECT_EQ(callerState->outgoing, answer->contents);
    EXPECT_TRUE(callerState->incoming.empty());
    EXPECT_EQ(calleeState->incoming, answer->contents);
    EXPECT_TRUE(calleeState->outgoing.empty());
    // Tracks are found by the id they were added with, and an unknown id gives no value, not SSRC
    // 0.
    EXPECT_EQ(caller.context.outgoing_channel_ssrc("mic"), offered[0]);
    EXPECT_EQ(caller.context.outgoing_channel_ssrc("cam"), offered[1]);
    EXPECT_EQ(caller.context.outgoing_channel_ssrc("nothing"), std::nullopt);
    EXPECT_EQ(caller.context.get_pending_offer(), nullptr) << "nothing left to negotiate";
}

TEST(ContentNegotiation, FreshContextAnswersTwoAudioContentsInOrder) {
    Side side(false);
    auto answer = side.context.set_pending_answer(
        peer_offer(4242, {peer_audio(11, 7), peer_audio(22)}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->exchangeId, 4242u);
    EXPECT_EQ(ssrcs(answer->contents), (std::vector<uint32_t>{11, 22}));
    // The user id set on the first content has to come back in the answer.
    EXPECT_EQ(answer->contents[0].userId, 7);
    EXPECT_EQ(answer->contents[0].payloadTypes, std::vector<models::PayloadType>{opus()});
    EXPECT_EQ(answer->contents[0].rtpExtensions, peer_audio(11).rtpExtensions);
    EXPECT_EQ(ssrcs(side.context.coordinated_state()->incoming), (std::vector<uint32_t>{11, 22}));
}

TEST(ContentNegotiation, RetiredContentKeepsItsPlaceInTheOrder) {
    Side side(false);
    ASSERT_TRUE(side.context.set_pending_answer(peer_offer(1, {peer_audio(11), peer_audio(22)})));
    // Leaving 11 out retires its stream. It vanishes from the answer and from the state, but its
    // section stays first in the internal order.
    auto without = side.context.set_pending_answer(peer_offer(2, {peer_audio(22)}));
    ASSERT_TRUE(without);
    EXPECT_EQ(ssrcs(without->contents), std::vector<uint32_t>{22});
    EXPECT_EQ(ssrcs(side.context.coordinated_state()->incoming), std::vector<uint32_t>{22});
    // 11 returns in its old place, before 22 and the new 33, whatever the offer's order.
    auto back = side.context.set_pending_answer(
        peer_offer(3, {peer_audio(33), peer_audio(22), peer_audio(11)}));
    ASSERT_TRUE(back);
    EXPECT_EQ(ssrcs(back->contents), (std::vector<uint32_t>{11, 22, 33}));
}

TEST(ContentNegotiation, GlareIsWonByTheCallerAndTheCalleeOffersAgain) {
    Side caller(true);
    Side callee(false);
    caller.context.add_outgoing_channel(track("audio", "caller-mic"));
    callee.context.add_outgoing_channel(track("audio", "callee-mic"));
    // Both offers are made before either is delivered, so each side has one pending when that of
    // the other arrives.
    auto callerOffer = caller.context.get_pending_offer();
    auto calleeOffer = callee.context.get_pending_offer();
    ASSERT_TRUE(callerOffer && calleeOffer);
    // The SSRCs are saved now, as both offers are moved away below.
    const uint32_t callerMic = callerOffer->contents[0].ssrc;
    const uint32_t firstCalleeMic = calleeOffer->contents[0].ssrc;

    EXPECT_EQ(caller.context.set_pending_answer(std::move(calleeOffer)), nullptr)
        << "the caller keeps its offer";
    EXPECT_EQ(caller.context.get_pending_offer(), nullptr) << "and it is still pending";
    // The sides treat the clash differently by their role: the callee gives up its pending offer,
    // so there is one exchange left to finish.
    auto answer = callee.context.set_pending_answer(std::move(callerOffer));
    ASSERT_TRUE(answer) << "the callee drops its offer and answers";
    EXPECT_EQ(caller.context.set_pending_answer(std::move(answer)), nullptr);

    // The callee's track was never agreed: its next offer carries it again.
    auto again = callee.context.get_pending_offer();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->contents.size(), 1u);
    const uint32_t calleeMic = again->contents[0].ssrc;
    EXPECT_EQ(calleeMic, firstCalleeMic) << "the stream keeps the SSRC it was first offered with";
    auto reply = caller.context.set_pending_answer(std::move(again));
    ASSERT_TRUE(reply);
    EXPECT_EQ(callee.context.set_pending_answer(std::move(reply)), nullptr);

    // Each microphone must show up twice, as outgoing on its own side and as incoming on the
    // other, under the same SSRC.
    EXPECT_EQ(ssrcs(caller.context.coordinated_state()->outgoing), std::vector<uint32_t>{callerMic});
    EXPECT_EQ(ssrcs(caller.context.coordinated_state()->incoming), std::vector<uint32_t>{calleeMic});
    EXPECT_EQ(ssrcs(callee.context.coordinated_state()->outgoing), std::vector<uint32_t>{calleeMic});
    EXPECT_EQ(ssrcs(callee.context.coordinated_state()->incoming), std::vector<uint32_t>{callerMic});
}

// Two contexts that agreed on an audio and a video stream each way the way a call gets there
// when both sides offer at once: the callee's first offer lost to the caller's, and the callee
// offered again after its answer. Every message is kept as it went.
struct AgreedPair {
    // A step that goes wrong returns early and leaves agreed false. Tests check agreed before they
    // use the messages, which are null from the failed step on.
    AgreedPair() {
        for (auto [side, name] : {std::pair{&caller, "caller"}, std::pair{&callee, "callee"}}) {
            side->context.add_outgoing_channel(track("audio", std::string(name) + "-mic"));
            side->context.add_outgoing_channel(track("video", std::string(name) + "-cam"));
        }
        callerOffer = caller.context.get_pending_offer();
        lostOffer = callee.context.get_pending_offer();
        // The callee's offer must get no reply here; a reply would mean that the caller had given
        // up its own offer.
        if (!callerOffer || !lostOffer || caller.context.set_pending_answer(copy(lostOffer))) {
            return;
        }
        // Copies are delivered throughout, so that the members still hold each message for a test
        // to send again.
        calleeAnswer = callee.context.set_pending_answer(copy(callerOffer));
        if (!calleeAnswer || caller.context.set_pending_answer(copy(calleeAnswer))) {
            return;
        }
        // Asked for after the answer was made, since a context with an offer pending returns null.
        // This offer carries the tracks of the lost one again.
        calleeOffer = callee.context.get_pending_offer();
        callerAnswer = caller.context.set_pending_answer(copy(calleeOffer));
        // The last answer must end the exchange without a further reply.
        agreed = callerAnswer && !callee.context.set_pending_answer(copy(callerAnswer));
    }

    Side caller{true};
    Side callee{false};
    std::unique_ptr<Contents> callerOffer, lostOffer, calleeAnswer, calleeOffer, callerAnswer;
    bool agreed = false;
};

// A peer may send again, under a new exchange id, what was already agreed: its offer (also the
// one that lost when both offered at once, or with its contents in another order), or an answer.
// None of it changes what either side sends or receives, and the exchange it starts ends: an
// offer is answered once, and the answer, or an answer sent again, names the streams of the side
// it reaches, which takes it for no offer.
TEST(ContentNegotiation, WhatWasAgreedSentAgainChangesNothingAndEndsTheExchange) {
    using Pick = std::function<Contents(const AgreedPair&)>;
    // The message is built from the pair at hand, because each pair draws its own SSRCs. replies
    // counts the replies that are passed on: 1 for an offer, whose answer travels back, and 0 for
    // an answer.
    struct Case {
        const char* name;
        bool toCaller;
        Pick message;
        int replies;
    };
    const std::vector<Case> cases = {
        {"the callee's offer", true, [](const AgreedPair& p) { return *p.calleeOffer; }, 1},
        {"the callee's offer, reordered", true,
         [](const AgreedPair& p) {
             Contents reordered = *p.calleeOffer;
             std::reverse(reordered.contents.begin(), reordered.contents.end());
             return reordered;
         },
         1},
        {"the callee's offer that lost", true, [](const AgreedPair& p) { return *p.lostOffer; }, 1},
        {"the caller's offer", false, [](const AgreedPair& p) { return *p.callerOffer; }, 1},
        {"the callee's answer", true, [](const AgreedPair& p) { return *p.calleeAnswer; }, 0},
        {"the caller's answer", false, [](const AgreedPair& p) { return *p.callerAnswer; }, 0},
    };
    uint32_t exchangeId = 0x5eed;
    for (const Case& c : cases) {
        AgreedPair pair;
        ASSERT_TRUE(pair.agreed) << c.name;
        const auto callerBefore = pair.caller.context.coordinated_state();
        const auto calleeBefore = pair.callee.context.coordinated_state();
        ASSERT_EQ(callerBefore->incoming.size(), 2u) << c.name;
        ASSERT_EQ(calleeBefore->incoming.size(), 2u) << c.name;

        // Pointers, not references, since the two sides change roles after each reply.
        Side* to = c.toCaller ? &pair.caller : &pair.callee;
        Side* from = c.toCaller ? &pair.callee : &pair.caller;
        auto message = std::make_unique<Contents>(c.message(pair));
        // A fresh id makes the message start an exchange of its own, one that neither side is
        // waiting for.
        message->exchangeId = ++exchangeId;
        // Starts after the pair has agreed, so that the lines counted below stem from the repeated
        // message.
        webrtc::LogCapture log(webrtc::LS_ERROR);
        auto reply = to->context.set_pending_answer(std::move(message));
        // Each reply goes back to the other side; a bounded number of rounds shows the end.
        int replies = 0;
        // With an offer sent again, the first reply is its answer: it goes to the other side,
        // replies becomes 1, and null ends the loop. With an answer sent again, reply is null at
        // once and the count stays 0. The limit of 8 stops two sides that would answer each other
        // forever.
        for (; reply && replies < 8; ++replies) {
            reply = from->context.set_pending_answer(std::move(reply));
            std::swap(to, from);
        }
        EXPECT_EQ(replies, c.replies) << c.name;
        // The message or the answer to it was refused where it arrived, with a line saying why.
        constexpr char kRefusal[] = "Refused a negotiation message that names our own SSRC ";
        const auto lines = log.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const auto& line) {
                                    return line.text.find(kRefusal) != std::string::npos;
                                }),
                  1)
            << c.name;

        // Both directions of both sides are compared, as a repeated offer may wrongly change what
        // is received and a repeated answer what is sent.
        const auto callerAfter = pair.caller.context.coordinated_state();
        const auto calleeAfter = pair.callee.context.coordinated_state();
        EXPECT_EQ(ssrcs(callerAfter->incoming), ssrcs(callerBefore->incoming)) << c.name;
        EXPECT_EQ(ssrcs(calleeAfter->incoming), ssrcs(calleeBefore->incoming)) << c.name;
        EXPECT_EQ(callerAfter->incoming, callerBefore->incoming) << c.name;
        EXPECT_EQ(calleeAfter->incoming, calleeBefore->incoming) << c.name;
        EXPECT_EQ(callerAfter->outgoing, callerBefore->outgoing) << c.name;
        EXPECT_EQ(calleeAfter->outgoing, calleeBefore->outgoing) << c.name;
        // A side that still owed or awaited something would show it as trouble later; here neither
        // has a new offer to make.
        EXPECT_EQ(pair.caller.context.get_pending_offer(), nullptr) << c.name;
        EXPECT_EQ(pair.callee.context.get_pending_offer(), nullptr) << c.name;
    }
}

// An offer after which a kind of media that is received could no longer be played (no common
// codec, or no stream of that kind at all) is refused with a log line, and what was agreed
// stays; an offer that renames the streams, or adds one that cannot be played, is answered, and
// the agreed streams go on playing.
TEST(ContentNegotiation, AnOfferThatLeavesReceivedMediaUnplayableIsRefused) {
    using Change = std::function<void(std::vector<MediaContent>&)>;
    struct Case {
        const char* name;
        Change change;
        bool answered;
    };
    // Finds the first content of a type. The changes use the result without comparing it to the
    // end, which holds because an offer of AgreedPair has one audio and one video content.
    const auto of = [](std::vector<MediaContent>& contents, MediaContent::Type type) {
        return std::find_if(contents.begin(), contents.end(),
                            [&](const MediaContent& c) { return c.type == type; });
    };
    const std::vector<Case> cases = {
        {"one audio content of SSRC 1 without payload types or extensions",
         [](auto& contents) {
             // Takes the place of the whole offer, so audio has no codec left and video is gone.
             MediaContent bare;
             bare.type = MediaContent::Type::Audio;
             bare.ssrc = 1;
             contents = {bare};
         },
         false},
        {"no payload types",
         [](auto& contents) {
             for (MediaContent& content : contents) content.payloadTypes.clear();
         },
         false},
        {"no audio payload type",
         [&](auto& contents) { of(contents, MediaContent::Type::Audio)->payloadTypes.clear(); },
         false},
        {"no video",
         [&](auto& contents) { contents.erase(of(contents, MediaContent::Type::Video)); }, false},
        {"no contents", [](auto& contents) { contents.clear(); }, false},
        {"new SSRCs",
         [](auto& contents) {
             // The SSRC of a content and those in its groups move by the same 1000, so that each
             // group still names its own stream.
             for (MediaContent& content : contents) {
                 content.ssrc += 1000;
                 for (auto& group : content.ssrcGroups) {
                     for (uint32_t& ssrc : group.ssrcs) ssrc += 1000;
                 }
             }
         },
         true},
        {"one more audio content without payload types",
         [](auto& contents) {
             // The agreed audio stays in the offer beside this one, so audio can still be played
             // and the offer is not refused.
             MediaContent bare;
             bare.type = MediaContent::Type::Audio;
             bare.ssrc = 1;
             contents.push_back(bare);
         },
         true},
    };
    uint32_t exchangeId = 0xbad;
    for (const Case& c : cases) {
        // Both directions are tested, as the two sides have different roles and got to the agreed
        // state by different messages.
        for (const bool toCaller : {true, false}) {
            const std::string name =
                std::string(c.name) + (toCaller ? " to the caller" : " to the callee");
            AgreedPair pair;
            ASSERT_TRUE(pair.agreed) << name;
            Side& to = toCaller ? pair.caller : pair.callee;
            Side& from = toCaller ? pair.callee : pair.caller;
            const auto toBefore = to.context.coordinated_state();
            const auto fromBefore = from.context.coordinated_state();
            auto offer =
                std::make_unique<Contents>(toCaller ? *pair.calleeOffer : *pair.callerOffer);
            // The offer is a copy of one already answered, so it needs a new id to count as a new
            // exchange.
            offer->exchangeId = ++exchangeId;
            c.change(offer->contents);

            webrtc::LogCapture log(webrtc::LS_ERROR);
            auto answer = to.context.set_pending_answer(std::move(offer));
            const auto lines = log.lines();
            if (c.answered) {
                ASSERT_TRUE(answer) << name;
                EXPECT_TRUE(lines.empty()) << name;
                // Renamed streams keep their agreed SSRCs here, and the added content that cannot
                // be played does not join the incoming list.
                EXPECT_EQ(ssrcs(to.context.coordinated_state()->incoming),
                          ssrcs(toBefore->incoming))
                    << name;
                continue;
            }
            EXPECT_EQ(answer, nullptr) << name;
            // One line exactly: the refusal must be logged, and nothing else may fail on the way.
            ASSERT_EQ(lines.size(), 1u) << name;
            EXPECT_NE(lines[0].text.find("Refused an offer that leaves no "), std::string::npos)
                << lines[0].text;
            EXPECT_EQ(to.context.coordinated_state()->incoming, toBefore->incoming) << name;
            EXPECT_EQ(to.context.coordinated_state()->outgoing, toBefore->outgoing) << name;
            EXPECT_EQ(from.context.coordinated_state()->incoming, fromBefore->incoming) << name;
            EXPECT_EQ(to.context.get_pending_offer(), nullptr) << name;
            // The context goes on: the sender's offer as it was is answered, and its answer
            // ends the exchange.
            auto again =
                std::make_unique<Contents>(toCaller ? *pair.calleeOffer : *pair.callerOffer);
            again->exchangeId = ++exchangeId;
            auto reply = to.context.set_pending_answer(std::move(again));
            ASSERT_TRUE(reply) << name;
            // The unchanged offer leads to the same contents as before the refusal, so the refused
            // one left no trace in the context.
            EXPECT_EQ(reply->contents, toBefore->incoming) << name;
        }
    }
}

TEST(ContentNegotiation, CallerIgnoresAnAnswerWithAnotherExchangeId) {
    Side caller(true);
    Side callee(false);
    caller.context.add_outgoing_channel(track("audio", "mic"));
    auto offer = caller.context.get_pending_offer();
    ASSERT_TRUE(offer);
    auto answer = callee.context.set_pending_answer(copy(offer));
    ASSERT_TRUE(answer);
    auto stale = copy(answer);
    // Everything but the id is a valid answer, so the id is what makes the caller ignore it.
    stale->exchangeId = offer->exchangeId + 1;
    EXPECT_EQ(caller.context.set_pending_answer(std::move(stale)), nullptr);
    // An offered track counts as outgoing, with an SSRC to look up, once the right answer has
    // arrived and not before.
    EXPECT_TRUE(caller.context.coordinated_state()->outgoing.empty());
    EXPECT_EQ(caller.context.outgoing_channel_ssrc("mic"), std::nullopt);
    EXPECT_EQ(caller.context.get_pending_offer(), nullptr) << "still waiting for its answer";
    // The wrong answer must not have used up the pending offer: the right one is still accepted.
    EXPECT_EQ(caller.context.set_pending_answer(std::move(answer)), nullptr);
    EXPECT_EQ(caller.context.outgoing_channel_ssrc("mic"), offer->contents[0].ssrc);
}

TEST(ContentNegotiation, ReoffersKeepSsrcsAndPayloadTypes) {
    Side caller(true);
    Side callee(false);
    caller.context.add_outgoing_channel(track("audio", "mic"));
    caller.context.add_outgoing_channel(track("video", "cam"));
    auto first = caller.context.get_pending_offer();
    ASSERT_TRUE(first);
    // A copy, to compare the second offer with after the first has been moved away.
    const Contents before = *first;
    auto firstAnswer = callee.context.set_pending_answer(std::move(first));
    ASSERT_TRUE(firstAnswer);
    EXPECT_EQ(caller.context.set_pending_answer(std::move(firstAnswer)), nullptr);

    // Adding a track to an agreed call calls for a new offer, which names the old streams as well
    // as the new one.
    caller.context.add_outgoing_channel(track("video", "screen"));
    auto second = caller.context.get_pending_offer();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->contents.size(), 3u);
    // The first two contents keep their places too, so comparing them by index is valid.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(second->contents[i].ssrc, before.contents[i].ssrc) << i;
        EXPECT_EQ(second->contents[i].ssrcGroups, before.contents[i].ssrcGroups) << i;
        EXPECT_EQ(second->contents[i].payloadTypes, before.contents[i].payloadTypes) << i;
    }
    const uint32_t screen = second->contents[2].ssrc;
    EXPECT_NE(screen, before.contents[1].ssrc);
    // The second video stream uses the same payload types as the first, while its SSRC is its own.
    EXPECT_EQ(second->contents[2].payloadTypes, before.contents[1].payloadTypes);
    auto answer = callee.context.set_pending_answer(std::move(second));
    ASSERT_TRUE(answer);
    EXPECT_EQ(caller.context.set_pending_answer(std::move(answer)), nullptr);
    EXPECT_EQ(ssrcs(callee.context.coordinated_state()->incoming),
              (std::vector<uint32_t>{before.contents[0].ssrc, before.contents[1].ssrc, screen}));
    EXPECT_EQ(caller.context.outgoing_channel_ssrc("screen"), screen);
}

TEST(ContentNegotiation, ContentOfUnknownTypeIsRefused) {
    Side side(false);
    MediaContent strange = peer_audio(33);
    // The cast yields a value that is neither audio nor video. It comes second in the message,
    // after a valid content, which must not save the message.
    strange.type = static_cast<MediaContent::Type>(3);
    try {
        side.context.set_pending_answer(peer_offer(9, {peer_audio(11), strange}));
        // Reached if nothing was thrown; FAIL records the failure and returns from the test, so it
        // is not caught below.
        FAIL() << "no exception";
    } catch (const RTCException& e) {
        EXPECT_STREQ(e.what(), "Unknown media type");
    }
}

TEST(ContentNegotiation, AFailedOfferLeavesNothingPending) {
    // An engine without video codecs cannot offer a video track.
    webrtc::CompositeMediaEngine audioOnly(
        std::make_unique<webrtc::VoiceEngine>(),
        std::make_unique<webrtc::VideoEngine>(nullptr, nullptr, webrtc::PayloadTypePicker()));
    // The engine is declared before the Side that uses it, so it is destroyed later.
    Side caller(true, &audioOnly);
    caller.context.add_outgoing_channel(track("video", "cam"));
    {
        // The block ends the capture before the last call of the test, which fails in the same
        // way.
        webrtc::LogCapture log(webrtc::LS_ERROR);
        try {
            caller.context.get_pending_offer();
            FAIL() << "no exception";
        } catch (const RTCException& e) {
            // A search from position 0 backwards can match at the start alone, so a result of 0
            // means that the text begins with this prefix.
            EXPECT_EQ(std::string(e.what()).rfind("[INTERNAL_ERROR] ", 0), 0u) << e.what();
        }
        ASSERT_FALSE(log.lines().empty());
        EXPECT_NE(log.lines()[0].text.find("Failed to create offer: "), std::string::npos);
    }
    // The caller is not left waiting for an answer to an offer never sent: it answers the
    // callee's offer, and tries its own again.
    auto answer = caller.context.set_pending_answer(peer_offer(5, {peer_audio(11)}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(ssrcs(answer->contents), std::vector<uint32_t>{11});
    // The track is still waiting to be offered after the exchange with the peer, so the next try
    // meets the same error and does not return null.
    EXPECT_THROW(caller.context.get_pending_offer(), RTCException);
}

TEST(ContentNegotiation, AFailedAnswerIsReported) {
    // A track named like the retired section of the peer's SSRC 7 makes two sections "_7",
    // which the offer/answer engine refuses.
    Side callee(false);
    Side caller(true);
    // Gives the callee an incoming stream 7, which is retired further down.
    ASSERT_TRUE(callee.context.set_pending_answer(peer_offer(1, {peer_audio(7)})));
    // At this point the name "_7" is still free, so the track is offered and agreed like another.
    callee.context.add_outgoing_channel(track("audio", "_7"));
    auto offer = callee.context.get_pending_offer();
    ASSERT_TRUE(offer);
    auto answer = caller.context.set_pending_answer(std::move(offer));
    ASSERT_TRUE(answer);
    EXPECT_EQ(callee.context.set_pending_answer(std::move(answer)), nullptr);
    // The track has to be agreed before the stream is dropped, or there would be no second section
    // to clash with.
    ASSERT_TRUE(callee.context.outgoing_channel_ssrc("_7").has_value());

    webrtc::LogCapture log(webrtc::LS_ERROR);
    // An offer without contents drops SSRC 7. Its retired section takes the name that the section
    // of the track already has, and no answer can be made.
    EXPECT_EQ(callee.context.set_pending_answer(peer_offer(2, {})), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].text.find("Failed to create answer: Duplicate mid _7"),
              std::string::npos)
        << log.lines()[0].text;
}

// A content whose SSRC groups name `ssrcs` SSRCs besides its own, in `groups` groups.
MediaContent grouped_audio(uint32_t ssrc, size_t groups, size_t ssrcs) {
    MediaContent content = peer_audio(ssrc);
    // The group SSRCs count up from the one after the content's own, so none occurs twice and the
    // total is ssrcs plus one.
    uint32_t next = ssrc + 1;
    for (size_t i = 0; i < groups; ++i) {
        models::SsrcGroup group{"SIM", {}};
        // Deals the SSRCs out to the groups in turn. With 3 groups and 16 SSRCs, group 0 takes j =
        // 0, 3 .. 15 and gets 6, while the other two get 5 each.
        for (size_t j = i; j < ssrcs; j += groups) group.ssrcs.push_back(next++);
        content.ssrcGroups.push_back(std::move(group));
    }
    return content;
}

// What a call can use is answered; a message beyond it is refused whole, with a log line, and
// leaves the agreed state as it was.
TEST(ContentNegotiation, MessagesBeyondWhatACallUsesAreRefused) {
    struct Case {
        const char* name;
        std::vector<MediaContent> contents;
        bool answered;
    };
    // The agreed stream and more beside it: streams added, none renamed.
    const auto audios = [](size_t count) {
        // Starts with the agreed SSRC 11 and goes on with 101, 102 and so on; a count of 4 gives
        // 11, 101, 102, 103.
        std::vector<MediaContent> out{peer_audio(11)};
        for (size_t i = 1; i < count; ++i)
            out.push_back(peer_audio(100 + static_cast<uint32_t>(i)));
        return out;
    };
    // The cases sit on both sides of three limits: 4 contents, 8 groups and 16 SSRCs. An SSRC
    // count includes the content's own, so 15 in a group make 16. The 9 groups hold one SSRC each,
    // 10 with the content's own, and so exceed the group limit alone.
    const std::vector<Case> cases = {
        {"4 contents", audios(4), true},
        {"5 contents", audios(5), false},
        {"1000 contents", audios(1000), false},
        {"8 groups", {peer_audio(11), grouped_audio(200, 8, 8)}, true},
        {"9 groups", {grouped_audio(200, 9, 9)}, false},
        {"16 SSRCs", {peer_audio(11), grouped_audio(300, 1, 15)}, true},
        {"17 SSRCs", {grouped_audio(300, 1, 16)}, false},
        {"17 SSRCs in three groups", {peer_audio(11), grouped_audio(300, 3, 16)}, false},
        {"10000 SSRCs", {grouped_audio(300, 2, 10000)}, false},
    };
    for (const Case& c : cases) {
        Side side(false);
        // Each case starts from one agreed stream, so that a refusal has something it could
        // damage.
        ASSERT_TRUE(side.context.set_pending_answer(peer_offer(1, {peer_audio(11)})));
        webrtc::LogCapture log(webrtc::LS_ERROR);
        auto answer = side.context.set_pending_answer(peer_offer(2, c.contents));
        const auto incoming = ssrcs(side.context.coordinated_state()->incoming);
        if (c.answered) {
            ASSERT_TRUE(answer) << c.name;
            EXPECT_EQ(answer->contents.size(), c.contents.size()) << c.name;
            // The new streams come after 11 in the order of the offer, which is the order the
            // cases list them in.
            EXPECT_EQ(incoming, ssrcs(c.contents)) << c.name;
            EXPECT_TRUE(log.lines().empty()) << c.name;
            continue;
        }
        EXPECT_FALSE(answer) << c.name;
        // A message over a limit is not cut down to fit: none of its contents gets into the state.
        EXPECT_EQ(incoming, std::vector<uint32_t>{11}) << c.name;
        ASSERT_EQ(log.lines().size(), 1u) << c.name;
        EXPECT_NE(log.lines()[0].text.find("Refused a negotiation message with "),
                  std::string::npos)
            << log.lines()[0].text;
        // The context goes on: the next message that fits is answered.
        EXPECT_TRUE(side.context.set_pending_answer(peer_offer(3, {peer_audio(12)}))) << c.name;
    }
}

// Sections of streams that are gone are kept in place only up to a bound: a peer that adds a
// stream and drops it again and again does not make every later negotiation larger.
TEST(ContentNegotiation, OldestRetiredSectionsAreForgottenBeyondTheBound) {
    Side side(false);
    ASSERT_TRUE(side.context.set_pending_answer(peer_offer(1, {peer_audio(11)})));
    // The offer names 22 first, but the older stream 11 keeps its place before it. This is the
    // order that must be lost by the end of the test.
    auto soon = side.context.set_pending_answer(peer_offer(2, {peer_audio(22), peer_audio(11)}));
    ASSERT_TRUE(soon);
    EXPECT_EQ(ssrcs(soon->contents), (std::vector<uint32_t>{11, 22})) << "kept in place";
    // Retires 11 before the loop starts, which makes it the oldest of the retired sections.
    ASSERT_TRUE(side.context.set_pending_answer(peer_offer(3, {peer_audio(22)})));
    // Each round adds a stream with a new SSRC and drops it again, which leaves 40 more retired
    // sections behind 11. The exchange ids run from 10 to 89 without repeating.
    for (uint32_t i = 0; i < 40; ++i) {
        auto added = side.context.set_pending_answer(
            peer_offer(10 + 2 * i, {peer_audio(22), peer_audio(1000 + i)}));
        ASSERT_TRUE(added) << i;
        // The added stream comes after 22, which stays in use through the whole loop and so keeps
        // its section.
        ASSERT_EQ(ssrcs(added->contents), (std::vector<uint32_t>{22, 1000 + i}));
        ASSERT_TRUE(side.context.set_pending_answer(peer_offer(11 + 2 * i, {peer_audio(22)}))) << i;
    }
    // If 11 still had its old section, the answer would be 11, 22, 5000. As a forgotten stream it
    // is new, and new streams follow in the order of the offer.
    auto back = side.context.set_pending_answer(
        peer_offer(100, {peer_audio(22), peer_audio(5000), peer_audio(11)}));
    ASSERT_TRUE(back);
    EXPECT_EQ(ssrcs(back->contents), (std::vector<uint32_t>{22, 5000, 11})) << "11 was forgotten";
    EXPECT_EQ(ssrcs(side.context.coordinated_state()->incoming),
              (std::vector<uint32_t>{22, 5000, 11}));
}

// The first audio and the first video content of `contents`, as `audio` and `video` ask, under
// other SSRCs (their groups with them): the same streams, renamed.
void rename_streams(std::vector<MediaContent>& contents, bool audio, bool video) {
    // Flipping one bit gives an SSRC that differs from the old one, and two different SSRCs stay
    // different.
    constexpr uint32_t kOther = 0x40000000;
    for (const auto& [type, wanted] : {std::pair{MediaContent::Type::Audio, audio},
                                       std::pair{MediaContent::Type::Video, video}}) {
        // A plain copy, because a lambda cannot capture a structured binding in C++17.
        const auto kind = type;
        const auto found = std::find_if(contents.begin(), contents.end(),
                                        [&](const MediaContent& c) { return c.type == kind; });
        // A kind that was not asked for, or that the offer lacks, is left as it is.
        if (!wanted || found == contents.end()) continue;
        found->ssrc ^= kOther;
        // The groups follow the content, so that an FID group still starts with the SSRC of its
        // stream.
        for (models::SsrcGroup& group : found->ssrcGroups) {
            for (uint32_t& ssrc : group.ssrcs) ssrc ^= kOther;
        }
    }
}

// The peer's streams keep the SSRCs they were agreed with, as ours do. An offer that names one of
// them under other SSRCs, a copy of the peer's first offer or the peer's own re-offer changed on
// its way, is answered for the agreed SSRCs, whichever side it reaches: after the exchange each
// side plays exactly what the other sends, and the renaming is logged.
TEST(ContentNegotiation, AnOfferThatRenamesAgreedStreamsIsAnsweredForTheirAgreedSsrcs) {
    struct Case {
        const char* name;
        bool audio;
        bool video;
    };
    const std::vector<Case> cases = {
        {"audio", true, false}, {"video", false, true}, {"audio and video", true, true}};
    // What a side sends and plays is read from its coordinated state, after the exchange and not
    // from the messages.
    const auto sent = [](const Side& side) { return side.context.coordinated_state()->outgoing; };
    const auto played = [](const Side& side) { return side.context.coordinated_state()->incoming; };
    uint32_t exchangeId = 0x7e57;
    for (const Case& c : cases) {
        for (const bool toCaller : {true, false}) {
            // Tries both ways a renamed offer can arrive: a copy of an old offer that the sender
            // is not waiting on, and a new one for which it awaits the answer.
            for (const bool reoffer : {false, true}) {
                const std::string name =
                    std::string(c.name) + " renamed by " +
                    (toCaller ? "the callee" : "the caller") +
                    (reoffer ? " in a re-offer with a screen" : " in its first offer sent again");
                AgreedPair pair;
                ASSERT_TRUE(pair.agreed) << name;
                Side& to = toCaller ? pair.caller : pair.callee;
                Side& from = toCaller ? pair.callee : pair.caller;
                // Taken before the exchange, as the streams in the other direction must come
                // through it unchanged.
                const auto toSent = sent(to);
                std::unique_ptr<Contents> offer;
                if (reoffer) {
                    // A further track makes the context produce a real offer with its own exchange
                    // id. The copy in the other branch needs a new id set by hand.
                    from.context.add_outgoing_channel(track("video", "screen"));
                    offer = from.context.get_pending_offer();
                } else {
                    offer = std::make_unique<Contents>(toCaller ? *pair.calleeOffer
                                                                : *pair.callerOffer);
                    offer->exchangeId = ++exchangeId;
                }
                ASSERT_TRUE(offer) << name;
                // Changes the first video content, which is the camera; the screen added after it
                // keeps the SSRC it was offered with.
                rename_streams(offer->contents, c.audio, c.video);

                // Captures from the warning level, since an offer with renamed streams is answered
                // and its log line need not be an error.
                webrtc::LogCapture log(webrtc::LS_WARNING);
                auto reply = to.context.set_pending_answer(std::move(offer));
                ASSERT_TRUE(reply) << name;
                // The answer ends the exchange where it arrives: the sender's own offer is
                // answered, and a copy it never sent names the sender's streams.
                EXPECT_EQ(from.context.set_pending_answer(std::move(reply)), nullptr) << name;

                // Compares what the receiver plays with what the sender holds as agreed, not with
                // the offer, whose SSRCs were changed on the way.
                const auto toPlays = played(to);
                const auto fromSends = sent(from);
                // The camera and the microphone, and the screen when it was part of the offer.
                EXPECT_EQ(fromSends.size(), reoffer ? 3u : 2u) << name;
                EXPECT_EQ(ssrcs(toPlays), ssrcs(fromSends)) << name;
                EXPECT_EQ(ssrc_groups(toPlays), ssrc_groups(fromSends)) << name;
                EXPECT_EQ(ssrcs(played(from)), ssrcs(toSent)) << name;
                EXPECT_EQ(ssrcs(sent(to)), ssrcs(toSent)) << name;
                const auto lines = log.lines();
                // Counts one line for each kind that was renamed: true counts as 1, so audio and
                // video together need 2.
                EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                        [](const auto& line) {
                                            return line.text.find("Took the peer's ") !=
                                                   std::string::npos;
                                        }),
                          int(c.audio) + int(c.video))
                    << name;
                EXPECT_EQ(to.context.get_pending_offer(), nullptr) << name;
                EXPECT_EQ(from.context.get_pending_offer(), nullptr) << name;
            }
        }
    }
}

}  // namespace
}  // namespace wrtc::interfaces
