// Media negotiation of a private call without SDP text. Each side keeps one context; offers and
// answers travel as compact lists of MediaContent records with an exchange id
// (NegotiationContents), and the agreed result (CoordinatedState) tells the connection which
// channels to create. Codecs, payload types and header extensions follow the kit's offer/answer
// rules (kit/pc/media_session.h); the context converts between the records and the kit's
// session descriptions and keeps the order of media sections stable.
//
//   ContentNegotiationContext context(isOutgoing, factory->media_engine(),
//                                     factory->ssrc_generator(), &suggester);
//   context.copy_codecs_from_channel_manager(false);
//   context.add_outgoing_channel(audioTrack);
//   if (auto offer = context.get_pending_offer()) send(*offer);
//   ... on a message from the peer:
//   if (auto reply = context.set_pending_answer(std::move(message))) send(*reply);
//   auto state = context.coordinated_state();   // channels to create
//
// Glare: when both sides offer at once, the side that did not start the call drops its own
// offer, answers the other, and offers its channels again on its next get_pending_offer, with
// the SSRCs of the dropped offer: a stream keeps the SSRCs it was first offered with. An offer
// that fails leaves nothing pending: the next get_pending_offer tries again.
//
// The peer's streams keep theirs too: an offer that leaves out an agreed stream of the peer and
// names a stream of the same kind that was not agreed renames the agreed one, and is answered
// for the agreed SSRCs, which are what the peer sends (its streams never change theirs).
//
// Not thread-safe: its owner calls it from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/scoped_refptr.h"
#include "kit/base/unique_id_generator.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/pc/media_engine.h"
#include "kit/pc/media_session.h"
#include "kit/pc/media_stream_interface.h"
#include "kit/pc/payload_type_suggester.h"
#include "kit/pc/rtp_parameters.h"
#include "kit/pc/session_description.h"
#include "kit/pc/transport_description_factory.h"

#include <wrtc/interfaces/media/codec_lookup_helper.hpp>
#include <wrtc/models/media_content.hpp>

namespace wrtc::interfaces {

class ContentNegotiationContext {
public:
    struct NegotiationContents {
        uint32_t exchangeId = 0;
        std::vector<models::MediaContent> contents;
    };

    struct CoordinatedState {
        std::vector<models::MediaContent> outgoing;
        std::vector<models::MediaContent> incoming;
    };

    struct PendingOutgoingChannel {
        explicit PendingOutgoingChannel(webrtc::MediaDescriptionOptions description)
            : description(std::move(description)) {}

        webrtc::MediaDescriptionOptions description;
        uint32_t ssrc = 0;  // 0 until an offer assigned one
        std::vector<models::SsrcGroup> ssrcGroups;
    };

    struct OutgoingChannel {
        std::string id;  // the track id
        models::MediaContent content;
    };

    // `isOutgoing`: this side started the call (it keeps its own offer on glare). The media
    // engine, the generator (SSRCs and exchange ids) and the suggester are not owned.
    ContentNegotiationContext(bool isOutgoing, const webrtc::MediaEngineInterface* mediaEngine,
                              webrtc::UniqueRandomIdGenerator* uniqueRandomIdGenerator,
                              webrtc::PayloadTypeSuggester* payloadTypeSuggester);
    ~ContentNegotiationContext();
    ContentNegotiationContext(const ContentNegotiationContext&) = delete;
    ContentNegotiationContext& operator=(const ContentNegotiationContext&) = delete;

    // The header extensions every channel offers: with false the fixed lists both peers use
    // (audio: absolute send time 2, transport sequence number 3; video: audio level 1, absolute
    // send time 2, transport sequence number 3, video rotation 13); with true those the media
    // engine lists.
    void copy_codecs_from_channel_manager(bool fromMediaEngine);

    // Registers the track for the next offer; returns its id, which names the channel.
    std::string add_outgoing_channel(
        const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track);

    // The next offer, or null when nothing needs negotiating or an offer awaits its answer.
    // Throws wrtc::RTCException when the offer cannot be made ("Unknown media type", or the
    // kit's error); nothing is left pending then.
    std::unique_ptr<NegotiationContents> get_pending_offer();

    // Applies the peer's message: the answer to our pending offer (returns null), or the peer's
    // offer (returns our answer, or null when it cannot be answered or glare keeps our offer).
    // A message with another exchange id that names a stream of ours answers no offer of ours
    // and is refused, with a log line; so is an offer after which a kind of media that is
    // received now (audio, video) would have no stream with a common codec. An offer that
    // renames agreed streams of the peer is answered for their agreed SSRCs, with a warning.
    // Throws wrtc::RTCException "Unknown media type" for a content that is neither audio nor
    // video.
    std::unique_ptr<NegotiationContents> set_pending_answer(
        std::unique_ptr<NegotiationContents> answer);

    std::unique_ptr<CoordinatedState> coordinated_state() const;
    // The agreed SSRC of an outgoing channel.
    std::optional<uint32_t> outgoing_channel_ssrc(const std::string& id) const;

private:
    // A stream of the peer renamed by an offer: it keeps the SSRCs it was agreed with.
    struct Renamed {
        models::MediaContent::Type type;
        uint32_t offered = 0;
        uint32_t agreed = 0;
    };

    std::unique_ptr<NegotiationContents> get_answer(const NegotiationContents& received);
    // The offer with each renamed stream under the SSRCs it was agreed with: of each kind, the
    // streams the offer names that were not agreed are taken, in order, for the agreed ones it
    // leaves out, as far as there are such.
    NegotiationContents with_agreed_ssrcs(const NegotiationContents& offer,
                                          std::vector<Renamed>& renamed) const;
    void set_answer(const NegotiationContents& answer);
    std::unique_ptr<webrtc::SessionDescription> current_session_description_from_coordinated_state()
        const;
    webrtc::MediaDescriptionOptions get_incoming_content_description(
        const models::MediaContent& content) const;
    webrtc::MediaSessionOptions session_options() const;
    void add_transport_placeholder(webrtc::SessionDescription& description,
                                   const std::string& mid) const;

    static models::MediaContent convert_content_info_to_signaling_content(
        const webrtc::ContentInfo& content);
    static webrtc::ContentInfo convert_signaling_content_to_content_info(
        const std::string& id, const models::MediaContent& content,
        webrtc::RtpTransceiverDirection direction);
    static webrtc::ContentInfo create_inactive_content_info(const std::string& id);

    const PendingOutgoingChannel* pending_channel(const std::string& mid) const;
    const OutgoingChannel* agreed_channel(const std::string& id) const;
    const models::MediaContent* incoming_content(const std::string& id) const;
    bool is_channel_id(const std::string& id) const;
    // A kind of media that the agreed streams play and `incoming` would not.
    std::optional<models::MediaContent::Type> lost_kind(
        const std::vector<models::MediaContent>& incoming) const;
    // The first SSRC of the message that this side has offered for one of its own streams.
    std::optional<uint32_t> own_ssrc_in(const NegotiationContents& message) const;
    static const models::MediaContent* offered_content(const NegotiationContents& offer,
                                                       const std::string& id);
    // Drops the oldest sections without a stream (and not in `offer`) while the next
    // negotiation could take the sections past their bound.
    void forget_retired_sections(const NegotiationContents* offer);

    const bool isOutgoing;
    bool needNegotiation = true;
    webrtc::UniqueRandomIdGenerator* const uniqueRandomIdGenerator;
    const webrtc::MediaEngineInterface* const mediaEngine;
    std::unique_ptr<webrtc::TransportDescriptionFactory> transportDescriptionFactory;
    std::unique_ptr<webrtc::SSLFingerprint> placeholderFingerprint;
    std::unique_ptr<media::CodecLookupHelper> codecLookupHelper;
    std::unique_ptr<webrtc::MediaSessionDescriptionFactory> sessionDescriptionFactory;
    std::vector<webrtc::RtpHeaderExtensionCapability> rtpAudioExtensions;
    std::vector<webrtc::RtpHeaderExtensionCapability> rtpVideoExtensions;
    std::vector<PendingOutgoingChannel> outgoingChannelDescriptions;
    std::optional<uint32_t> pendingOutgoingOffer;
    // The media sections negotiated, in first-seen order: the order of sections in every
    // description. An outgoing channel is named by its track id, an incoming one by its SSRC in
    // decimal; a section without a channel any more is written as "_" + its id, and the oldest
    // such are forgotten once there are too many sections.
    std::vector<std::string> channelIdOrder;
    std::vector<models::MediaContent> incomingChannels;
    std::vector<OutgoingChannel> outgoingChannels;
};

}  // namespace wrtc::interfaces
