/*
 * Agrees with the peer on the streams each side sends, by turning short stream lists into WebRTC
 * session descriptions and back. Tracks are queued by add_outgoing_channel; get_pending_offer
 * makes an offer of them, and set_pending_answer takes each message from the peer, be it an answer
 * or an offer. Full descriptions exist only locally, with one section per entry of channelIdOrder:
 * a track id for a stream of ours, the SSRC in decimal for one of the peer's. That order has to
 * stay the same in all descriptions of one negotiation, since the kit pairs sections by position.
 */
#include <wrtc/interfaces/content_negotiation.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "kit/base/logging.h"
#include "kit/dtls/rtc_certificate.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/rtp/rtp_extension.h"

#include <wrtc/utils/exceptions.hpp>

namespace wrtc::interfaces {
namespace {

// Put before the id of a section whose stream is gone, so that its mid differs from that of a live
// stream. channelIdOrder itself keeps the id without the prefix, which lets a returning stream
// take its old place again.
constexpr char kRetiredPrefix[] = "_";
// The transport of descriptions that never reach the wire: the private call's transport has its
// own credentials.
constexpr char kPlaceholderUfrag[] = "ufrag";
constexpr char kPlaceholderPwd[] = "pwd";

// What a private call can use: an audio and a video stream each way (an answer echoes the
// offer's), room for a separate screen stream; a video stream names its SSRC, its
// retransmission SSRC and at most three simulcast layers with theirs.
constexpr size_t kMaxContents = 4;
constexpr size_t kMaxSsrcGroups = 8;
constexpr size_t kMaxSsrcs = 16;
// Sections kept for streams that are gone; past this the oldest such are forgotten, so that a
// peer renaming its streams again and again does not grow every later negotiation.
constexpr size_t kMaxSections = 16;

// Leaves the expiry unset, so the kit's default lifetime applies.
webrtc::scoped_refptr<webrtc::RTCCertificate> new_certificate() {
    return webrtc::RTCCertificateGenerator::GenerateCertificate(webrtc::KeyParams::ECDSA(),
                                                                std::nullopt);
}

std::string ssrc_text(const models::MediaContent& content) { return std::to_string(content.ssrc); }

// Why the peer's message is more than a call can use; empty when it is not.
std::string excess_of(const ContentNegotiationContext::NegotiationContents& message) {
    if (message.contents.size() > kMaxContents) {
        return std::to_string(message.contents.size()) + " contents";
    }
    for (const models::MediaContent& content : message.contents) {
        if (content.ssrcGroups.size() > kMaxSsrcGroups) {
            return std::to_string(content.ssrcGroups.size()) + " SSRC groups in a content";
        }
        // Starts at 1 for the content's own SSRC; those in groups are added as listed, repeats
        // included. A video with one group of three layers and three retransmission pairs has 4
        // groups and 1 + 3 + 6 = 10 SSRCs, which fits both limits.
        size_t ssrcs = 1;
        for (const models::SsrcGroup& group : content.ssrcGroups) ssrcs += group.ssrcs.size();
        if (ssrcs > kMaxSsrcs) return std::to_string(ssrcs) + " SSRCs in a content";
    }
    return {};
}

// Returns the exception for the caller to throw, so both conversions report an unknown type in the
// same words.
RTCException unknown_media_type() { return RTCException("Unknown media type"); }

}  // namespace

// The media engine and the id generator are kept as plain pointers, so they have to outlive this
// object. The order of the steps matters: the fingerprint is computed from the certificate, which
// therefore has to be set on the factory first.
ContentNegotiationContext::ContentNegotiationContext(
    bool isOutgoing, const webrtc::MediaEngineInterface* mediaEngine,
    webrtc::UniqueRandomIdGenerator* uniqueRandomIdGenerator,
    webrtc::PayloadTypeSuggester* payloadTypeSuggester)
    : isOutgoing(isOutgoing),
      uniqueRandomIdGenerator(uniqueRandomIdGenerator),
      mediaEngine(mediaEngine) {
    transportDescriptionFactory = std::make_unique<webrtc::TransportDescriptionFactory>();
    transportDescriptionFactory->set_certificate(new_certificate());
    // Placeholders never reach the wire: the one certificate serves every section.
    placeholderFingerprint =
        webrtc::SSLFingerprint::CreateFromCertificate(*transportDescriptionFactory->certificate());
    // The session factory gets plain pointers to this helper and to the transport factory, so both
    // are made before it and have to stay alive as long as it is used.
    codecLookupHelper = std::make_unique<media::CodecLookupHelper>(mediaEngine, payloadTypeSuggester);
    sessionDescriptionFactory = std::make_unique<webrtc::MediaSessionDescriptionFactory>(
        uniqueRandomIdGenerator, transportDescriptionFactory.get(), codecLookupHelper.get());
}

ContentNegotiationContext::~ContentNegotiationContext() = default;

// Sets the RTP header extensions, not codecs, that add_outgoing_channel copies into a new channel.
// A channel added earlier keeps the list it was given, so this has to run before the tracks are
// added.
void ContentNegotiationContext::copy_codecs_from_channel_manager(bool fromMediaEngine) {
    if (fromMediaEngine) {
        rtpAudioExtensions = mediaEngine->voice().GetRtpHeaderExtensions();
        rtpVideoExtensions = mediaEngine->video().GetRtpHeaderExtensions();
        return;
    }
    // An extension found in both lists has the same id in each: with bundling, audio and video
    // share one transport, where an id may stand for one extension only. The ids also stay within
    // 1 to 14, the range of the one-byte header form.
    rtpAudioExtensions = {
        {webrtc::RtpExtension::kAbsSendTimeUri, 2},
        {webrtc::RtpExtension::kTransportSequenceNumberUri, 3},
    };
    rtpVideoExtensions = {
        {webrtc::RtpExtension::kAudioLevelUri, 1},
        {webrtc::RtpExtension::kAbsSendTimeUri, 2},
        {webrtc::RtpExtension::kTransportSequenceNumberUri, 3},
        {webrtc::RtpExtension::kVideoRotationUri, 13},
    };
}

// Only queues the track: nothing is offered before the next get_pending_offer. The track id serves
// as mid, sender id and stream id at once, and the returned copy is the key that
// outgoing_channel_ssrc expects. Video is added with a single simulcast layer.
std::string ContentNegotiationContext::add_outgoing_channel(
    const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) {
    const std::string id = track->id();
    const bool audio = track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind;
    webrtc::MediaDescriptionOptions description(
        audio ? webrtc::MediaType::AUDIO : webrtc::MediaType::VIDEO, id,
        webrtc::RtpTransceiverDirection::kSendOnly, false);
    description.header_extensions = audio ? rtpAudioExtensions : rtpVideoExtensions;
    if (audio) {
        description.AddAudioSender(id, {id});
    } else {
        description.AddVideoSender(id, {id}, 1);
    }
    outgoingChannelDescriptions.emplace_back(std::move(description));
    needNegotiation = true;
    return id;
}

// Common to offers and answers, so that both are built with the same bundling and RTCP
// multiplexing; the caller adds the sections.
webrtc::MediaSessionOptions ContentNegotiationContext::session_options() const {
    webrtc::MediaSessionOptions options;
    options.rtcp_mux_enabled = true;
    options.bundle_enabled = true;
    options.offer_extmap_allow_mixed = true;
    options.rtcp_cname = webrtc::kDefaultRtcpCname;
    return options;
}

// Builds the next offer, or returns null when nothing has changed or an earlier offer still waits
// for its answer. The options list first repeats the known sections in their order, then appends
// new streams. If the kit fails, this throws with needNegotiation still set; ids appended by then
// stay in channelIdOrder, and the next call finds them in the first loop.
std::unique_ptr<ContentNegotiationContext::NegotiationContents>
ContentNegotiationContext::get_pending_offer() {
    if (!needNegotiation || pendingOutgoingOffer) {
        return nullptr;
    }
    // Nothing is pending until the offer exists: if it cannot be made, the next call tries
    // again instead of waiting for an answer to an offer that was never sent.
    const uint32_t exchangeId = uniqueRandomIdGenerator->GenerateId();
    forget_retired_sections(nullptr);
    // Built after old sections are dropped and before new ids are appended, so its sections match
    // the first entries of the options one by one. Either step in between would shift the
    // positions or add an empty section for a new stream.
    const auto current = current_session_description_from_coordinated_state();

    webrtc::MediaSessionOptions options = session_options();
    for (const std::string& id : channelIdOrder) {
        if (const PendingOutgoingChannel* channel = pending_channel(id)) {
            options.media_description_options.push_back(channel->description);
        } else if (const models::MediaContent* content = incoming_content(id)) {
            // The peer's streams are part of the local description too, as receive-only sections;
            // they are filtered out again before the offer is returned.
            options.media_description_options.push_back(get_incoming_content_description(*content));
        } else {
            // The stream is gone but its section stays, inactive, because removing it here would
            // move each later section one place forward against the current description.
            options.media_description_options.emplace_back(
                webrtc::MediaType::AUDIO, kRetiredPrefix + id,
                webrtc::RtpTransceiverDirection::kInactive, false);
        }
    }
    for (const PendingOutgoingChannel& channel : outgoingChannelDescriptions) {
        // Ids already in the order were handled by the loop above. The push also makes a second
        // entry with the same mid skip this branch, so a mid gets one section.
        if (!is_channel_id(channel.description.mid)) {
            channelIdOrder.push_back(channel.description.mid);
            options.media_description_options.push_back(channel.description);
        }
    }
    for (const models::MediaContent& content : incomingChannels) {
        if (!is_channel_id(ssrc_text(content))) {
            channelIdOrder.push_back(ssrc_text(content));
            options.media_description_options.push_back(get_incoming_content_description(content));
        }
    }

    auto offer = sessionDescriptionFactory->CreateOfferOrError(options, current.get());
    if (!offer.ok()) {
        RTC_LOG(LS_ERROR) << "Failed to create offer: " << offer.error().message();
        throw wrap_rtc_error(offer.error());
    }
    auto result = std::make_unique<NegotiationContents>();
    result->exchangeId = exchangeId;
    std::vector<std::pair<std::string, models::MediaContent>> offered;
    for (const webrtc::ContentInfo& content : offer.value()->contents()) {
        // Send-only sections are this side's own streams. Receive-only ones repeat what the peer
        // sends and inactive ones are placeholders, and neither belongs in the message.
        if (content.media_description()->direction() != webrtc::RtpTransceiverDirection::kSendOnly) {
            continue;
        }
        // Conversion can throw, so all sections are converted before a channel's SSRCs are touched
        // or the offer is marked as pending.
        offered.emplace_back(content.mid(), convert_content_info_to_signaling_content(content));
    }
    for (auto& [mid, content] : offered) {
        for (PendingOutgoingChannel& channel : outgoingChannelDescriptions) {
            if (channel.description.mid != mid) {
                continue;
            }
            // A stream keeps the SSRCs of its first offer, also when that offer was dropped
            // (both sides offered at once) or not agreed: the kit draws new ones for a stream
            // it finds in no agreed description, and a copy of the first offer would then name
            // a stream that nobody sends.
            if (channel.ssrc != 0) {
                content.ssrc = channel.ssrc;
                content.ssrcGroups = channel.ssrcGroups;
            } else {
                // The first offer fixes the numbers. If the kit drew 1111 then and draws 2222 for
                // a repeated offer, the branch above sends 1111 again, and set_answer can still
                // find the channel by it.
                channel.ssrc = content.ssrc;
                channel.ssrcGroups = content.ssrcGroups;
            }
        }
        result->contents.push_back(std::move(content));
    }
    needNegotiation = false;
    pendingOutgoingOffer = exchangeId;
    return result;
}

// Takes any message from the peer and returns the answer to send, or null when there is none. The
// exchange id decides first: equal to the pending offer's, the message is our answer; otherwise it
// is treated as an offer. With offers crossing, exactly one survives as long as the two sides have
// opposite isOutgoing values.
std::unique_ptr<ContentNegotiationContext::NegotiationContents>
ContentNegotiationContext::set_pending_answer(std::unique_ptr<NegotiationContents> answer) {
    if (!answer) {
        return nullptr;
    }
    // Tested before the message is told apart as answer or offer, so the limits hold for both
    // kinds.
    if (const std::string excess = excess_of(*answer); !excess.empty()) {
        RTC_LOG(LS_ERROR) << "Refused a negotiation message with " << excess
                          << ": a call uses at most " << kMaxContents
                          << " contents, each with at most " << kMaxSsrcs << " SSRCs in "
                          << kMaxSsrcGroups << " groups";
        return nullptr;
    }
    if (pendingOutgoingOffer && *pendingOutgoingOffer == answer->exchangeId) {
        set_answer(*answer);
        return nullptr;
    }
    // Anything else is taken for the peer's offer, which names the streams the peer sends. A
    // message naming one of ours is an answer to no pending offer (one sent again, or to an
    // exchange that is over): answering it would make this side receive its own stream in place
    // of the peer's, and send the peer an answer that it would take for an offer in turn.
    if (const auto own = own_ssrc_in(*answer)) {
        RTC_LOG(LS_ERROR) << "Refused a negotiation message that names our own SSRC " << *own
                          << ": it answers no offer of ours";
        return nullptr;
    }
    if (!pendingOutgoingOffer) {
        return get_answer(*answer);
    }
    // Both sides offered at once: the side that started the call keeps its offer.
    if (isOutgoing) {
        return nullptr;
    }
    // From here on an answer to the dropped offer no longer matches an exchange. Its channels keep
    // the SSRCs they were given, so a late answer naming them is caught by own_ssrc_in.
    pendingOutgoingOffer.reset();
    // The dropped offer's channels were never agreed: offer them again after this answer.
    needNegotiation = true;
    return get_answer(*answer);
}

// Replaces the agreed outgoing streams with those the answer names; an offered stream it leaves
// out is no longer agreed, even if it was before. The stored content is the peer's version, with
// the codecs and extensions it accepted. An answer to another exchange changes nothing.
void ContentNegotiationContext::set_answer(const NegotiationContents& answer) {
    if (!pendingOutgoingOffer || *pendingOutgoingOffer != answer.exchangeId) {
        return;
    }
    pendingOutgoingOffer.reset();
    outgoingChannels.clear();
    for (const models::MediaContent& content : answer.contents) {
        const auto channel =
            std::find_if(outgoingChannelDescriptions.begin(), outgoingChannelDescriptions.end(),
                         [&](const PendingOutgoingChannel& pending) {
                             // A channel that was never offered still has SSRC 0, so without the
                             // first test a content with SSRC 0 would match it.
                             return pending.ssrc != 0 && pending.ssrc == content.ssrc;
                         });
        if (channel != outgoingChannelDescriptions.end()) {
            outgoingChannels.push_back({channel->description.mid, content});
        }
    }
}

// Answers an offer from the peer, or returns null if no usable answer can be made. The peer's
// message lists only the streams it sends, so a full remote description is rebuilt around it: our
// agreed streams seen from the peer's side, the offered streams, and inactive placeholders. With
// the order "mic", "1111" and an offer of 1111 and 2222, the sections are mic, 1111, 2222.
// incomingChannels is replaced only at the very end, so a refused offer leaves the agreed streams
// as they were.
std::unique_ptr<ContentNegotiationContext::NegotiationContents>
ContentNegotiationContext::get_answer(const NegotiationContents& received) {
    std::vector<Renamed> renamed;
    const NegotiationContents offer = with_agreed_ssrcs(received, renamed);
    // Copied before the order is trimmed and extended below, so that refusing an offer that would
    // lose a kind can put the old order back.
    const std::vector<std::string> agreedOrder = channelIdOrder;
    // The offer is passed along so that a section whose stream comes back with it is not dropped
    // just before it is needed.
    forget_retired_sections(&offer);
    const auto current = current_session_description_from_coordinated_state();
    const auto offered = [&](const std::string& id) -> const models::MediaContent* {
        return offered_content(offer, id);
    };

    webrtc::SessionDescription remoteOffer;
    webrtc::MediaSessionOptions options = session_options();
    // The kit expects exactly one options entry per remote section, with the same mid and in the
    // same order. Each branch below therefore calls this once and adds one entry to the options.
    const auto add_remote = [&](webrtc::ContentInfo section) {
        const std::string mid = section.mid();
        remoteOffer.AddContent(mid, section.type(), section.rejected(),
                               section.media_description()->Clone());
        add_transport_placeholder(remoteOffer, mid);
    };
    for (const std::string& id : channelIdOrder) {
        // A stream of ours appears twice with opposite directions: receive-only in the peer's
        // description, send-only in our options. The header extensions come from the agreed
        // content, so their ids stay as negotiated and do not follow the current defaults.
        if (const OutgoingChannel* channel = agreed_channel(id)) {
            webrtc::ContentInfo section = convert_signaling_content_to_content_info(
                id, channel->content, webrtc::RtpTransceiverDirection::kRecvOnly);
            webrtc::MediaDescriptionOptions ours(section.media_description()->type(), id,
                                                 webrtc::RtpTransceiverDirection::kSendOnly, false);
            for (const webrtc::RtpExtension& extension :
                 section.media_description()->rtp_header_extensions()) {
                ours.header_extensions.emplace_back(extension.uri, extension.id);
            }
            options.media_description_options.push_back(std::move(ours));
            add_remote(std::move(section));
        } else if (const models::MediaContent* content = offered(id)) {
            options.media_description_options.push_back(get_incoming_content_description(*content));
            add_remote(convert_signaling_content_to_content_info(
                id, *content, webrtc::RtpTransceiverDirection::kSendOnly));
        } else {
            // Also reached by a track of ours that was offered but not yet agreed: the peer has
            // not accepted it, so this exchange treats it as inactive.
            options.media_description_options.emplace_back(
                webrtc::MediaType::AUDIO, kRetiredPrefix + id,
                webrtc::RtpTransceiverDirection::kInactive, false);
            add_remote(create_inactive_content_info(kRetiredPrefix + id));
        }
    }
    for (const models::MediaContent& content : offer.contents) {
        const std::string id = ssrc_text(content);
        // Known ids got their section in the loop above. As each new id is pushed right away, a
        // second content with the same SSRC is skipped here too.
        if (is_channel_id(id)) {
            continue;
        }
        channelIdOrder.push_back(id);
        options.media_description_options.push_back(get_incoming_content_description(content));
        add_remote(convert_signaling_content_to_content_info(
            id, content, webrtc::RtpTransceiverDirection::kSendOnly));
    }

    auto answer =
        sessionDescriptionFactory->CreateAnswerOrError(&remoteOffer, options, current.get());
    if (!answer.ok()) {
        // The peer waits for an answer that will not come; say why.
        RTC_LOG(LS_ERROR) << "Failed to create answer: " << answer.error().message();
        return nullptr;
    }
    auto result = std::make_unique<NegotiationContents>();
    result->exchangeId = offer.exchangeId;
    std::vector<models::MediaContent> incoming;
    for (const webrtc::ContentInfo& section : answer.value()->contents()) {
        // Only sections in which this side receives answer something in the offer; our own
        // send-only sections are left out of the message.
        if (section.media_description()->direction() != webrtc::RtpTransceiverDirection::kRecvOnly) {
            continue;
        }
        models::MediaContent content = convert_content_info_to_signaling_content(section);
        // A receive-only section has no sending stream, so the conversion finds no SSRC in it, and
        // a session description has no place for userId. Both are taken from the offered content.
        // The SSRC matters most: the offering side finds its channel by that number in set_answer.
        if (const models::MediaContent* source = offered(section.mid())) {
            content.ssrc = source->ssrc;
            content.ssrcGroups = source->ssrcGroups;
            content.userId = source->userId;
        }
        result->contents.push_back(content);
        incoming.push_back(std::move(content));
    }
    // The kit answers a section without a common codec by rejecting it, and a stream the offer
    // leaves out is retired: either way its media would stop being played while the call stays
    // connected. A peer that goes on sending a kind offers a codec for it; keep what plays.
    if (const auto lost = lost_kind(incoming)) {
        RTC_LOG(LS_ERROR) << "Refused an offer that leaves no "
                          << (*lost == models::MediaContent::Type::Audio ? "audio" : "video")
                          << " that this side can play: the agreed streams stay";
        channelIdOrder = agreedOrder;
        return nullptr;
    }
    // Logged only now, as the new numbers were not taken over if the offer was refused above.
    for (const Renamed& stream : renamed) {
        RTC_LOG(LS_WARNING) << "Took the peer's "
                            << (stream.type == models::MediaContent::Type::Audio ? "audio"
                                                                                 : "video")
                            << " stream offered as SSRC " << stream.offered
                            << " for its agreed stream of SSRC " << stream.agreed
                            << ": a stream keeps the SSRCs it was agreed with";
    }
    incomingChannels = std::move(incoming);
    return result;
}

// Returns a copy of the offer in which a stream with a new SSRC takes the place of an agreed one
// of the same kind that the offer no longer names. With audio 10 agreed and audio 20 offered, 20
// becomes 10 and is noted in renamed. With video 30 agreed and 30 and 40 offered, nothing is
// missing, so 40 stays as a new stream. Codecs and extensions remain those of the new offer.
ContentNegotiationContext::NegotiationContents ContentNegotiationContext::with_agreed_ssrcs(
    const NegotiationContents& offer, std::vector<Renamed>& renamed) const {
    NegotiationContents kept = offer;
    const auto names = [](const auto& contents, uint32_t ssrc) {
        return std::any_of(contents.begin(), contents.end(),
                           [&](const auto* content) { return content->ssrc == ssrc; });
    };
    for (const auto type : {models::MediaContent::Type::Audio, models::MediaContent::Type::Video}) {
        std::vector<const models::MediaContent*> agreed;
        for (const models::MediaContent& content : incomingChannels) {
            if (content.type == type) agreed.push_back(&content);
        }
        // These point into kept.contents, so the loop below edits the copy in place; the vector
        // must not grow or shrink meanwhile.
        std::vector<models::MediaContent*> offered;
        for (models::MediaContent& content : kept.contents) {
            if (content.type == type) offered.push_back(&content);
        }
        std::vector<const models::MediaContent*> replaced;
        for (const models::MediaContent* content : agreed) {
            // Agreed streams the offer no longer names, in agreed order. The list is complete
            // before the first renaming, which would otherwise change what counts as missing.
            if (!names(offered, content->ssrc)) replaced.push_back(content);
        }
        auto next = replaced.begin();
        for (models::MediaContent* content : offered) {
            // Streams already agreed keep their numbers, and once the missing ones are used up the
            // rest are really new. Pairing is by order within a kind: the first unknown stream
            // takes the first missing one.
            if (names(agreed, content->ssrc) || next == replaced.end()) {
                continue;
            }
            const models::MediaContent& stream = **next++;
            renamed.push_back({type, content->ssrc, stream.ssrc});
            content->ssrc = stream.ssrc;
            // The groups refer to the main SSRC by number, so the two have to be replaced
            // together.
            content->ssrcGroups = stream.ssrcGroups;
        }
    }
    return kept;
}

// Returns a copy of what both sides have agreed on; an offer still waiting for its answer does not
// show up in it. An outgoing stream is listed only while its id also has an entry in
// outgoingChannelDescriptions.
std::unique_ptr<ContentNegotiationContext::CoordinatedState>
ContentNegotiationContext::coordinated_state() const {
    auto state = std::make_unique<CoordinatedState>();
    for (const OutgoingChannel& channel : outgoingChannels) {
        if (pending_channel(channel.id)) {
            state->outgoing.push_back(channel.content);
        }
    }
    state->incoming = incomingChannels;
    return state;
}

// Gives a value only once the peer's answer has named the stream. After a mere offer the SSRC is
// already chosen, but this still returns nothing.
std::optional<uint32_t> ContentNegotiationContext::outgoing_channel_ssrc(
    const std::string& id) const {
    for (const OutgoingChannel& channel : outgoingChannels) {
        if (pending_channel(channel.id) && channel.id == id && channel.content.ssrc != 0) {
            return channel.content.ssrc;
        }
    }
    return std::nullopt;
}

// Rebuilds the last agreed session from this side's view, one section per id in channelIdOrder:
// ours send-only, the peer's receive-only, the rest inactive. The kit uses it as the earlier
// description that a new offer or answer continues. Null means there is nothing to continue.
std::unique_ptr<webrtc::SessionDescription>
ContentNegotiationContext::current_session_description_from_coordinated_state() const {
    if (channelIdOrder.empty()) {
        return nullptr;
    }
    auto description = std::make_unique<webrtc::SessionDescription>();
    for (const std::string& id : channelIdOrder) {
        std::optional<webrtc::ContentInfo> section;
        if (const OutgoingChannel* channel = agreed_channel(id)) {
            section = convert_signaling_content_to_content_info(
                id, channel->content, webrtc::RtpTransceiverDirection::kSendOnly);
        } else if (const models::MediaContent* content = incoming_content(id)) {
            section = convert_signaling_content_to_content_info(
                id, *content, webrtc::RtpTransceiverDirection::kRecvOnly);
        } else {
            // Has to use the same prefixed mid as the options built by the offer and answer code,
            // since both describe the same section.
            section = create_inactive_content_info(kRetiredPrefix + id);
        }
        const std::string mid = section->mid();
        description->AddContent(mid, section->type(), section->rejected(),
                                section->media_description()->Clone());
        add_transport_placeholder(*description, mid);
    }
    return description;
}

// Describes a stream of the peer from this side, hence receive-only. The extensions are copied
// from the content, so the peer's ids are kept and not replaced by those in our own lists. The
// full conversion is needed here only for the media type, and it throws on an unknown one.
webrtc::MediaDescriptionOptions ContentNegotiationContext::get_incoming_content_description(
    const models::MediaContent& content) const {
    const std::string id = ssrc_text(content);
    const webrtc::ContentInfo section = convert_signaling_content_to_content_info(
        id, content, webrtc::RtpTransceiverDirection::kSendOnly);
    webrtc::MediaDescriptionOptions options(section.media_description()->type(), id,
                                            webrtc::RtpTransceiverDirection::kRecvOnly, false);
    for (const webrtc::RtpExtension& extension : content.rtpExtensions) {
        options.header_extensions.emplace_back(extension.uri, extension.id);
    }
    return options;
}

// The kit looks up transports by mid and derives an answer's transport from the one in the offer,
// so each section needs an entry even though these values are not used to connect. Actpass is the
// role an offer carries, leaving the choice to the answerer.
void ContentNegotiationContext::add_transport_placeholder(webrtc::SessionDescription& description,
                                                          const std::string& mid) const {
    description.AddTransportInfo(webrtc::TransportInfo(
        mid, webrtc::TransportDescription(kPlaceholderUfrag, kPlaceholderPwd, webrtc::ICEMODE_FULL,
                                          webrtc::CONNECTIONROLE_ACTPASS,
                                          placeholderFingerprint.get())));
}

// Reduces a WebRTC section to what is sent to the peer: codecs in their order, SSRCs and header
// extensions. Direction and mid are lost, so callers have to check them first. Types other than
// audio and video throw.
models::MediaContent ContentNegotiationContext::convert_content_info_to_signaling_content(
    const webrtc::ContentInfo& content) {
    const webrtc::MediaContentDescription& media = *content.media_description();
    models::MediaContent result;
    if (media.type() == webrtc::MediaType::AUDIO) {
        result.type = models::MediaContent::Type::Audio;
    } else if (media.type() == webrtc::MediaType::VIDEO) {
        result.type = models::MediaContent::Type::Video;
    } else {
        throw unknown_media_type();
    }
    for (const webrtc::Codec& codec : media.codecs()) {
        models::PayloadType payloadType;
        payloadType.id = static_cast<uint32_t>(codec.id);
        payloadType.name = codec.name;
        payloadType.clockrate = static_cast<uint32_t>(codec.clockrate);
        // Channels mean something for audio only; video is sent with 0.
        payloadType.channels = media.type() == webrtc::MediaType::AUDIO ? codec.channels : 0;
        for (const webrtc::FeedbackParam& feedback : codec.feedback_params.params()) {
            payloadType.feedbackTypes.push_back({feedback.id(), feedback.param()});
        }
        // The map keeps its parameters sorted by name, byte-wise.
        payloadType.parameters.assign(codec.params.begin(), codec.params.end());
        result.payloadTypes.push_back(std::move(payloadType));
    }
    // Only the first stream is read, as each section here is built with at most one sender.
    // Without a stream, ssrc and ssrcGroups keep their initial values, and get_answer fills them
    // in afterwards.
    if (!media.streams().empty()) {
        const webrtc::StreamParams& stream = media.streams().front();
        result.ssrc = stream.first_ssrc();
        for (const webrtc::SsrcGroup& group : stream.ssrc_groups) {
            result.ssrcGroups.push_back({group.semantics, group.ssrcs});
        }
    }
    result.rtpExtensions = media.rtp_header_extensions();
    return result;
}

// The reverse conversion, with the mid and direction supplied by the caller because a signaling
// content has neither. The id also names the stream inside the section. For video, the clock rate
// and channel count of the payload type are not used.
webrtc::ContentInfo ContentNegotiationContext::convert_signaling_content_to_content_info(
    const std::string& id, const models::MediaContent& content,
    webrtc::RtpTransceiverDirection direction) {
    std::unique_ptr<webrtc::MediaContentDescription> media;
    if (content.type == models::MediaContent::Type::Video) {
        media = std::make_unique<webrtc::VideoContentDescription>();
        for (const models::PayloadType& payloadType : content.payloadTypes) {
            webrtc::CodecParameterMap parameters(payloadType.parameters.begin(),
                                                 payloadType.parameters.end());
            webrtc::Codec codec =
                webrtc::CreateVideoCodec(webrtc::SdpVideoFormat(payloadType.name, parameters));
            // The video format has no payload type number, so it is set afterwards; the audio call
            // takes it directly.
            codec.id = static_cast<int>(payloadType.id);
            for (const models::FeedbackType& feedback : payloadType.feedbackTypes) {
                codec.AddFeedbackParam(webrtc::FeedbackParam(feedback.type, feedback.subtype));
            }
            media->AddCodec(std::move(codec));
        }
    } else if (content.type == models::MediaContent::Type::Audio) {
        media = std::make_unique<webrtc::AudioContentDescription>();
        for (const models::PayloadType& payloadType : content.payloadTypes) {
            webrtc::Codec codec = webrtc::CreateAudioCodec(
                static_cast<int>(payloadType.id), payloadType.name,
                static_cast<int>(payloadType.clockrate), payloadType.channels);
            for (const auto& [name, value] : payloadType.parameters) {
                codec.SetParam(name, value);
            }
            for (const models::FeedbackType& feedback : payloadType.feedbackTypes) {
                codec.AddFeedbackParam(webrtc::FeedbackParam(feedback.type, feedback.subtype));
            }
            media->AddCodec(std::move(codec));
        }
    } else {
        throw unknown_media_type();
    }
    webrtc::StreamParams stream;
    stream.id = id;
    stream.set_stream_ids({id});
    // The main SSRC goes first because first_ssrc reads it back from there. Those in groups follow
    // without repeats: SSRC 10 with groups {10, 12, 14} and {10, 11} gives 10, 12, 14, 11. The
    // groups themselves are kept whole.
    stream.ssrcs.push_back(content.ssrc);
    for (const models::SsrcGroup& group : content.ssrcGroups) {
        for (uint32_t ssrc : group.ssrcs) {
            if (!stream.has_ssrc(ssrc)) {
                stream.ssrcs.push_back(ssrc);
            }
        }
        stream.ssrc_groups.emplace_back(group.semantics, group.ssrcs);
    }
    media->AddStream(std::move(stream));
    media->set_rtp_header_extensions(content.rtpExtensions);
    media->set_direction(direction);
    media->set_rtcp_mux(true);
    return webrtc::ContentInfo(id, webrtc::MediaProtocolType::kRtp, false, std::move(media));
}

// Fills the place of a stream that is gone. It is audio whatever the stream was, matching the
// entries the offer and answer code adds for such ids, and has no codecs or SSRCs. It is not
// marked as rejected, only inactive.
webrtc::ContentInfo ContentNegotiationContext::create_inactive_content_info(const std::string& id) {
    auto media = std::make_unique<webrtc::AudioContentDescription>();
    media->set_direction(webrtc::RtpTransceiverDirection::kInactive);
    media->set_rtcp_mux(true);
    return webrtc::ContentInfo(id, webrtc::MediaProtocolType::kRtp, false, std::move(media));
}

// Finds a track of ours whether or not the peer has agreed to it. As with the other lookups, the
// result points into a vector and is valid only until that vector changes.
const ContentNegotiationContext::PendingOutgoingChannel* ContentNegotiationContext::pending_channel(
    const std::string& mid) const {
    const auto it = std::find_if(outgoingChannelDescriptions.begin(),
                                 outgoingChannelDescriptions.end(),
                                 [&](const PendingOutgoingChannel& c) { return c.description.mid == mid; });
    return it == outgoingChannelDescriptions.end() ? nullptr : &*it;
}

// Finds only streams named by the last accepted answer, with the content as the peer returned it.
const ContentNegotiationContext::OutgoingChannel* ContentNegotiationContext::agreed_channel(
    const std::string& id) const {
    const auto it = std::find_if(outgoingChannels.begin(), outgoingChannels.end(),
                                 [&](const OutgoingChannel& c) { return c.id == id; });
    return it == outgoingChannels.end() ? nullptr : &*it;
}

// Ids of the peer's streams are SSRCs in decimal, so the comparison is made on text; a track id
// simply finds nothing.
const models::MediaContent* ContentNegotiationContext::incoming_content(const std::string& id) const {
    const auto it = std::find_if(incomingChannels.begin(), incomingChannels.end(),
                                 [&](const models::MediaContent& c) { return ssrc_text(c) == id; });
    return it == incomingChannels.end() ? nullptr : &*it;
}

const models::MediaContent* ContentNegotiationContext::offered_content(
    const NegotiationContents& offer, const std::string& id) {
    const auto it = std::find_if(offer.contents.begin(), offer.contents.end(),
                                 [&](const models::MediaContent& c) { return ssrc_text(c) == id; });
    return it == offer.contents.end() ? nullptr : &*it;
}

// Erases dead ids from the front, the oldest first, and stops as soon as the limit is met. With 16
// sections at most and room for 4 new ones, 12 may stay: of 14 ids with three retired, the first
// two go and the third is kept. Live streams are never dropped, even if the list remains too long.
// Erasing moves later sections forward, so this has to run before the current description is
// built.
void ContentNegotiationContext::forget_retired_sections(const NegotiationContents* offer) {
    // Room for every section the coming negotiation may add.
    const auto over = [&] { return channelIdOrder.size() + kMaxContents > kMaxSections; };
    for (auto it = channelIdOrder.begin(); over() && it != channelIdOrder.end();) {
        const bool retired = !agreed_channel(*it) && !pending_channel(*it) &&
                             !incoming_content(*it) && !(offer && offered_content(*offer, *it));
        it = retired ? channelIdOrder.erase(it) : it + 1;
    }
}

// Compares kinds, not single streams: going from two videos to one is no loss, going to none is.
// Audio is checked first, so it is the one reported if both are lost.
std::optional<models::MediaContent::Type> ContentNegotiationContext::lost_kind(
    const std::vector<models::MediaContent>& incoming) const {
    const auto has = [](const std::vector<models::MediaContent>& contents,
                        models::MediaContent::Type type) {
        return std::any_of(contents.begin(), contents.end(),
                           [&](const models::MediaContent& content) {
                               // A stream without a payload type cannot be decoded, so it counts
                               // as absent, both before and after the offer.
                               return content.type == type && !content.payloadTypes.empty();
                           });
    };
    for (const auto type : {models::MediaContent::Type::Audio, models::MediaContent::Type::Video}) {
        if (has(incomingChannels, type) && !has(incoming, type)) return type;
    }
    return std::nullopt;
}

// Returns the first SSRC in the message that belongs to a stream of ours, looking at main SSRCs
// and at those in groups. Offered streams count even if they were never agreed, which is what
// catches late answers.
std::optional<uint32_t> ContentNegotiationContext::own_ssrc_in(
    const NegotiationContents& message) const {
    std::set<uint32_t> own;
    for (const PendingOutgoingChannel& channel : outgoingChannelDescriptions) {
        own.insert(channel.ssrc);
        for (const models::SsrcGroup& group : channel.ssrcGroups) {
            own.insert(group.ssrcs.begin(), group.ssrcs.end());
        }
    }
    // Channels not offered yet were inserted with SSRC 0; left in, it would make a content with
    // SSRC 0 look like ours.
    own.erase(0);
    for (const models::MediaContent& content : message.contents) {
        if (own.contains(content.ssrc)) return content.ssrc;
        for (const models::SsrcGroup& group : content.ssrcGroups) {
            for (const uint32_t ssrc : group.ssrcs) {
                if (own.contains(ssrc)) return ssrc;
            }
        }
    }
    return std::nullopt;
}

// Expects the id without the retired prefix, as channelIdOrder stores it. A retired stream is
// therefore still found, and gets its old section back instead of a second one.
bool ContentNegotiationContext::is_channel_id(const std::string& id) const {
    return std::find(channelIdOrder.begin(), channelIdOrder.end(), id) != channelIdOrder.end();
}

}  // namespace wrtc::interfaces
