// The offer/answer engine: turns what this side wants (one MediaDescriptionOptions per media
// section) into an offer, or into the answer to a remote offer, choosing codecs, payload types,
// RTP header extension ids, SSRCs and transport attributes by the usual rules:
//
// - Offers list the engine's codecs for the section's direction. A codec keeps the payload type
//   the current description gave it; otherwise it takes the suggester's number when that is
//   free. Within one description a payload type names one codec and a codec has one payload
//   type, as a bundled transport needs. Retransmission codecs follow their codec.
// - Header extensions keep the id they already have in the description (one id per URI across
//   all sections), else take the wished id when free, else the first free one: 1-14, then
//   15-255 when two-byte headers may be mixed in.
// - A sender keeps the SSRCs of its stream in the current description; a new one gets an SSRC
//   (one per simulcast layer, "SIM" grouped) and, when the section has a retransmission codec, a
//   retransmission SSRC per layer ("FID" grouped), all from the SSRC generator.
// - Answers keep the offer's sections in order. Each answers with the offered codecs that this
//   side also has (in the offer's order, with the offer's payload types and only the RTCP
//   feedback both sides list), the offered header extensions that the options also name (with
//   the offer's ids), and the direction both allow. A section without a common codec is
//   rejected.
// - With bundling, the offer groups every section it does not reject and gives them one
//   transport; the answer bundles the offered group's sections it accepts.
//
//   MediaSessionOptions options;
//   options.bundle_enabled = true;
//   MediaDescriptionOptions audio(MediaType::AUDIO, "0", RtpTransceiverDirection::kSendRecv, false);
//   audio.AddAudioSender("mic", {"stream"});
//   options.media_description_options.push_back(audio);
//   auto offer = factory.CreateOfferOrError(options, current.get());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/base/rtc_error.h"
#include "kit/base/unique_id_generator.h"
#include "kit/media_base/media_types.h"
#include "kit/pc/codec_vendor.h"
#include "kit/pc/rtp_parameters.h"
#include "kit/pc/session_description.h"
#include "kit/pc/transport_description_factory.h"

namespace webrtc {

// The RTCP CNAME of streams when the caller names none.
inline constexpr char kDefaultRtcpCname[] = "DefaultRtcpCname";

struct SenderOptions {
    std::string track_id;
    std::vector<std::string> stream_ids;
    int num_sim_layers = 1;
};

struct MediaDescriptionOptions {
    MediaDescriptionOptions(MediaType type, std::string mid, RtpTransceiverDirection direction,
                            bool stopped)
        : type(type), mid(std::move(mid)), direction(direction), stopped(stopped) {}

    void AddAudioSender(const std::string& track_id, const std::vector<std::string>& stream_ids);
    // Legacy simulcast when `num_sim_layers` is above one.
    void AddVideoSender(const std::string& track_id, const std::vector<std::string>& stream_ids,
                        int num_sim_layers = 1);

    MediaType type;
    std::string mid;
    RtpTransceiverDirection direction;
    // A stopped section is offered and answered as rejected.
    bool stopped;
    TransportOptions transport_options;
    std::vector<SenderOptions> sender_options;
    std::vector<RtpHeaderExtensionCapability> header_extensions;
};

struct MediaSessionOptions {
    bool rtcp_mux_enabled = true;
    bool bundle_enabled = false;
    bool offer_extmap_allow_mixed = false;
    std::string rtcp_cname = kDefaultRtcpCname;
    // One per media section, in order; mids are unique.
    std::vector<MediaDescriptionOptions> media_description_options;
};

class MediaSessionDescriptionFactory {
public:
    // None is owned; all must outlive the factory.
    MediaSessionDescriptionFactory(UniqueRandomIdGenerator* ssrc_generator,
                                   const TransportDescriptionFactory* transport_desc_factory,
                                   CodecLookupHelper* codec_lookup_helper);

    // `current_description` is this side's description as last negotiated, or null.
    RTCErrorOr<std::unique_ptr<SessionDescription>> CreateOfferOrError(
        const MediaSessionOptions& options, const SessionDescription* current_description) const;
    // The options name every section of the offer by its mid, in any order.
    RTCErrorOr<std::unique_ptr<SessionDescription>> CreateAnswerOrError(
        const SessionDescription* offer, const MediaSessionOptions& options,
        const SessionDescription* current_description) const;

private:
    UniqueRandomIdGenerator* const ssrc_generator_;
    const TransportDescriptionFactory* const transport_desc_factory_;
    CodecLookupHelper* const codec_lookup_helper_;
};

}  // namespace webrtc
