/*
 * Builds the session descriptions of offers and answers from a list of section options and, when
 * there is one, the description now in force. Both paths check the options, fill in the sections
 * one by one, then hand out transports, since the bundle is formed from the sections that were not
 * rejected. An offer picks payload types and header extension ids from tables shared by its
 * sections and seeded from the current description, so renegotiation tends to keep earlier
 * numbers. An answer takes its numbers from the offer instead. SSRCs of known tracks are carried
 * over in both.
 */
#include "kit/pc/media_session.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kit/base/checks.h"
#include "kit/base/logging.h"
#include "kit/media_base/media_constants.h"
#include "kit/pc/payload_type_picker.h"

namespace webrtc {
namespace {

// The payload type field of an RTP header has seven bits.
constexpr int kMaxPayloadType = 127;

RTCError Invalid(std::string message) {
    return RTCError(RTCErrorType::INVALID_PARAMETER, std::move(message));
}

// RTP payload types usable in a description: 0-127 without 64-95, which would look like RTCP
// packet types on a multiplexed transport (RFC 5761).
bool UsablePayloadType(int payload_type) {
    return payload_type >= 0 && payload_type <= kMaxPayloadType &&
           !(payload_type >= 64 && payload_type <= 95);
}

// The result stays -1 when the codec has no such parameter. As -1 is not a usable payload type,
// looking it up among accepted codecs finds nothing and the retransmission codec is dropped.
int AssociatedPayloadType(const Codec& codec) {
    int apt = -1;
    codec.GetParam(kCodecParamAssociatedPayloadType, &apt);
    return apt;
}

// A null description, as in a first negotiation, gives an empty list. Rejected sections are passed
// over, so their numbers are not reserved. The pointers belong to the description and are valid
// only as long as it is.
std::vector<const MediaContentDescription*> RtpSections(const SessionDescription* description) {
    std::vector<const MediaContentDescription*> sections;
    if (description == nullptr) return sections;
    for (const ContentInfo& content : description->contents()) {
        if (content.type() == MediaProtocolType::kRtp && !content.rejected() &&
            content.media_description()) {
            sections.push_back(content.media_description());
        }
    }
    return sections;
}

// The payload types of one description: each names one codec, across every section.
class PayloadTypeSpace {
public:
    explicit PayloadTypeSpace(const SessionDescription* current) {
        // When several sections use one payload type, emplace keeps the codec seen first. A later
        // section that bound the number to another format then fails Fits and has to move.
        for (const MediaContentDescription* section : RtpSections(current)) {
            for (const Codec& codec : section->codecs()) by_type_.emplace(codec.id, codec);
        }
    }

    // Searches by format rather than by number, in rising payload type order, so a format bound
    // twice gives its lowest number.
    std::optional<int> Find(const Codec& codec) const {
        for (const auto& [payload_type, bound] : by_type_) {
            if (SamePayloadFormat(bound, codec)) return payload_type;
        }
        return std::nullopt;
    }

    // Free, or already naming the same format.
    bool Fits(int payload_type, const Codec& codec) const {
        if (!UsablePayloadType(payload_type)) return false;
        const auto it = by_type_.find(payload_type);
        return it == by_type_.end() || SamePayloadFormat(it->second, codec);
    }

    // Each call fills a new picker with all bound numbers reserved. The number returned is not
    // held for the caller: until Bind is called, a second call may give the same one.
    std::optional<int> NextFree() const {
        PayloadTypePicker picker;
        for (const auto& entry : by_type_) picker.Reserve(entry.first);
        return picker.Take();
    }

    // Replaces whatever the number named. Callers choose the number through OfferPayloadType
    // first, so an entry that is replaced has the same format or the number was free.
    void Bind(const Codec& codec) { by_type_.insert_or_assign(codec.id, codec); }

private:
    std::map<int, Codec> by_type_;
};

// Chooses the payload type of `codec` (numbered by the engine) for an offer.
RTCErrorOr<int> OfferPayloadType(const Codec& codec, const MediaContentDescription* current,
                                 const PayloadTypeSpace& space, PayloadTypeSuggester* suggester) {
    // The choices run from the most stable to the least. The number this section already uses
    // comes first, so an engine codec numbered 96 that was negotiated here as 111 is offered as
    // 111 again. Fits is still asked, because another section may hold that number for a different
    // format.
    if (current) {
        for (const Codec& known : current->codecs()) {
            if (SamePayloadFormat(known, codec) && space.Fits(known.id, codec)) return known.id;
        }
    }
    // A format already bound for another section shares its number, which keeps audio or video
    // sections that repeat the same codecs from using up the number range.
    if (const std::optional<int> bound = space.Find(codec)) return *bound;
    // The suggester is optional and only advises: an error, or a number that is taken by another
    // format, falls through to the engine's own number.
    if (suggester) {
        RTCErrorOr<int> suggested = suggester->SuggestPayloadType(codec);
        if (suggested.ok() && space.Fits(suggested.value(), codec)) return suggested.value();
    }
    // If the engine says 96 and 96 is free or names this format, 96 is used. If it names something
    // else, the picker supplies a free number, and the offer fails only when none remains.
    if (space.Fits(codec.id, codec)) return codec.id;
    if (const std::optional<int> free = space.NextFree()) return *free;
    return RTCError(RTCErrorType::RESOURCE_EXHAUSTED,
                    "No payload type left for codec " + codec.name);
}

// The engine's codecs renumbered for the offer; each retransmission codec names its codec's
// new payload type.
RTCErrorOr<std::vector<Codec>> OfferCodecs(const std::vector<Codec>& engine_codecs,
                                           const MediaContentDescription* current,
                                           PayloadTypeSpace& space,
                                           PayloadTypeSuggester* suggester) {
    std::vector<Codec> codecs = engine_codecs;
    std::map<int, int> renumbered;
    // Ordinary codecs are numbered in a pass of their own, because a retransmission codec can be
    // settled only once the new number of its codec is known, wherever the two stand in the list.
    for (Codec& codec : codecs) {
        if (codec.IsRtx()) continue;
        RTCErrorOr<int> payload_type = OfferPayloadType(codec, current, space, suggester);
        if (!payload_type.ok()) return payload_type.MoveError();
        // Keyed by the engine's number, which is what the retransmission codecs still refer to, so
        // it must be stored before the id is overwritten.
        renumbered[codec.id] = payload_type.value();
        codec.id = payload_type.value();
        // Binding at once makes the number count as taken for the rest of this list and for the
        // later sections of the offer.
        space.Bind(codec);
    }
    std::vector<Codec> kept;
    for (Codec& codec : codecs) {
        if (codec.IsRtx()) {
            // With engine codec 96 moved to 100, a retransmission codec naming 96 is rewritten to
            // name 100. One whose codec is not in the list is dropped, as it would repair nothing.
            const auto associated = renumbered.find(AssociatedPayloadType(codec));
            if (associated == renumbered.end()) continue;
            // Set before the number is chosen, so that the format comparisons in OfferPayloadType
            // see the association that will really be offered.
            codec.SetParam(kCodecParamAssociatedPayloadType, associated->second);
            RTCErrorOr<int> payload_type = OfferPayloadType(codec, current, space, suggester);
            if (!payload_type.ok()) return payload_type.MoveError();
            codec.id = payload_type.value();
            space.Bind(codec);
        }
        // Both kinds are appended in this one loop, which keeps the engine's order of preference.
        kept.push_back(std::move(codec));
    }
    return kept;
}

// The offered codecs this side has, with the offer's payload types and only the feedback both
// list; retransmission codecs when their codec is kept and this side has retransmission. A
// payload type RTP cannot carry (or RTCP would be mistaken for) is not accepted.
std::vector<Codec> AnswerCodecs(const std::vector<Codec>& offered, const std::vector<Codec>& local) {
    const bool local_rtx = std::any_of(local.begin(), local.end(),
                                       [](const Codec& codec) { return codec.IsRtx(); });
    // Collected before the result is built, since the offer may list a retransmission codec ahead
    // of the codec it repairs.
    std::map<int, Codec> accepted;
    for (const Codec& offer : offered) {
        if (offer.IsRtx() || !UsablePayloadType(offer.id)) continue;
        // Takes the first local codec that matches. Local order matters only for this choice; the
        // answer itself follows the order of the offer.
        const auto it = std::find_if(local.begin(), local.end(), [&](const Codec& mine) {
            return !mine.IsRtx() && mine.Matches(offer);
        });
        if (it == local.end()) continue;
        // The answer starts as the local codec, so its parameters are this side's own. Only the
        // number comes from the offer, as both sides must use it for the same format.
        Codec answer = *it;
        answer.id = offer.id;
        // Cleared first and refilled with the entries the offer also has: local feedback A, B
        // against offered B, C leaves B.
        answer.feedback_params = FeedbackParams();
        for (const FeedbackParam& feedback : it->feedback_params.params()) {
            if (offer.HasFeedbackParam(feedback)) answer.AddFeedbackParam(feedback);
        }
        accepted.emplace(offer.id, std::move(answer));
    }
    std::vector<Codec> codecs;
    for (const Codec& offer : offered) {
        if (!offer.IsRtx()) {
            const auto it = accepted.find(offer.id);
            if (it != accepted.end()) codecs.push_back(it->second);
        } else if (local_rtx && UsablePayloadType(offer.id) &&
                   accepted.count(AssociatedPayloadType(offer))) {
            // Built from the two offered numbers alone. An offer of 96 with 97 repairing it gives
            // 97 for 96 if 96 was accepted, and nothing for 97 if it was not.
            codecs.push_back(CreateVideoRtxCodec(offer.id, AssociatedPayloadType(offer)));
        }
    }
    return codecs;
}

bool HasRtx(const std::vector<Codec>& codecs) {
    return std::any_of(codecs.begin(), codecs.end(), [](const Codec& codec) { return codec.IsRtx(); });
}

// Header extension ids of one description: one id per URI, one URI per id.
class ExtensionIdSpace {
public:
    // One-byte extension headers have only four bits for the id, so the upper limit depends on
    // whether the two-byte form is allowed.
    ExtensionIdSpace(const SessionDescription* current, bool two_byte_ids)
        : max_id_(two_byte_ids ? RtpExtension::kMaxId : RtpExtension::kOneByteHeaderExtensionMaxId) {
        for (const MediaContentDescription* section : RtpSections(current)) {
            for (const RtpExtension& extension : section->rtp_header_extensions()) {
                // Both directions are tested so the first binding seen wins and the two maps stay
                // exact inverses. A later section that gives the URI another id, or the id another
                // URI, is ignored.
                if (!ids_.count(extension.uri) && !uris_.count(extension.id)) Bind(extension);
            }
        }
    }

    // The URI's id when it has one, else the wished id when it is free (and then bound).
    std::optional<int> KnownOrWished(const RtpHeaderExtensionCapability& capability) {
        const auto known = ids_.find(capability.uri);
        if (known != ids_.end()) return known->second;
        if (capability.preferred_id && *capability.preferred_id >= RtpExtension::kMinId &&
            *capability.preferred_id <= max_id_ && !uris_.count(*capability.preferred_id)) {
            Bind(RtpExtension(capability.uri, *capability.preferred_id));
            return capability.preferred_id;
        }
        return std::nullopt;
    }

    // The first free id, bound to the URI; none when all are taken.
    std::optional<int> Free(const std::string& uri) {
        // Does not look whether the URI already has an id, so KnownOrWished has to be asked first;
        // otherwise the URI would end up bound to two ids.
        for (int id = RtpExtension::kMinId; id <= max_id_; ++id) {
            if (!uris_.count(id)) {
                Bind(RtpExtension(uri, id));
                return id;
            }
        }
        return std::nullopt;
    }

private:
    void Bind(const RtpExtension& extension) {
        // Both maps change together. The callers have made sure that neither the URI nor the id is
        // bound, so no stale entry is left in the other map.
        ids_[extension.uri] = extension.id;
        uris_[extension.id] = extension.uri;
    }

    const int max_id_;
    std::map<std::string, int> ids_;
    std::map<int, std::string> uris_;
};

// Wished and known ids are settled first, so one displaced extension does not push others off
// theirs.
std::vector<RtpExtension> OfferExtensions(const MediaDescriptionOptions& options,
                                          ExtensionIdSpace& space) {
    // Runs parallel to the options' extensions, with an empty entry for a stopped one or one whose
    // wish failed. Say 3 is taken, the first extension wishes 3 and the second wishes 1: the
    // second gets 1 here, and the first then gets 2. In a single pass the first would have taken
    // 1.
    std::vector<std::optional<int>> ids;
    for (const RtpHeaderExtensionCapability& capability : options.header_extensions) {
        ids.push_back(capability.direction == RtpTransceiverDirection::kStopped
                          ? std::nullopt
                          : space.KnownOrWished(capability));
    }
    std::vector<RtpExtension> extensions;
    for (size_t i = 0; i < ids.size(); ++i) {
        const RtpHeaderExtensionCapability& capability = options.header_extensions[i];
        if (capability.direction == RtpTransceiverDirection::kStopped) continue;
        // Asked again because a URI may be listed twice. If its first entry has just been given a
        // free id, the second entry finds that id here instead of binding another.
        std::optional<int> id = ids[i] ? ids[i] : space.KnownOrWished(capability);
        if (!id) id = space.Free(capability.uri);
        // Running out of ids is not an error: the extension is left out and the offer goes on.
        if (!id) {
            RTC_LOG(LS_WARNING) << "No header extension id left for " << capability.uri;
            continue;
        }
        extensions.emplace_back(capability.uri, *id);
    }
    return extensions;
}

// The offered extensions the options name, under the offer's ids; ids no header can carry, and
// an id offered again for another URI, are left out.
std::vector<RtpExtension> AnswerExtensions(const std::vector<RtpExtension>& offered,
                                           const MediaDescriptionOptions& options) {
    std::vector<RtpExtension> extensions;
    for (const RtpExtension& extension : offered) {
        if (extension.id < RtpExtension::kMinId || extension.id > RtpExtension::kMaxId) continue;
        // Every entry that shares the id is dropped, not just the later ones: with id 3 offered
        // for both A and B, neither is accepted. The same URI repeated under the same id is no
        // conflict.
        if (std::any_of(offered.begin(), offered.end(), [&](const RtpExtension& other) {
                return other.id == extension.id && other.uri != extension.uri;
            })) {
            continue;
        }
        const bool wanted = std::any_of(
            options.header_extensions.begin(), options.header_extensions.end(),
            [&](const RtpHeaderExtensionCapability& capability) {
                return capability.uri == extension.uri &&
                       capability.direction != RtpTransceiverDirection::kStopped;
            });
        if (wanted) extensions.push_back(extension);
    }
    return extensions;
}

// Makes one stream for each sender. A track found in the section's current description keeps its
// SSRCs, so receivers see the same sources after a renegotiation; other tracks get new ones from
// the generator.
std::vector<StreamParams> SenderStreams(const MediaDescriptionOptions& options,
                                        const MediaContentDescription* current, bool with_rtx,
                                        const std::string& cname,
                                        UniqueRandomIdGenerator* ssrc_generator) {
    std::vector<StreamParams> streams;
    for (const SenderOptions& sender : options.sender_options) {
        StreamParams stream;
        const StreamParams* known = nullptr;
        if (current) {
            for (const StreamParams& candidate : current->streams()) {
                // The search does not stop at a hit, so the last match counts. A stream without
                // SSRCs has nothing worth keeping and is treated as unknown.
                if (candidate.id == sender.track_id && candidate.has_ssrcs()) known = &candidate;
            }
        }
        // The copy brings the SSRC groups along too; the layer count and with_rtx shape only new
        // streams.
        if (known) {
            stream = *known;
        } else {
            stream.id = sender.track_id;
            // Audio has a single layer whatever the sender says, and a count of zero or less
            // becomes one, so a new stream has at least one SSRC.
            const int layers = options.type == MediaType::VIDEO ? std::max(1, sender.num_sim_layers) : 1;
            std::vector<uint32_t> primaries;
            for (int i = 0; i < layers; ++i) primaries.push_back(ssrc_generator->GenerateId());
            stream.ssrcs = primaries;
            if (layers > 1) stream.ssrc_groups.emplace_back(kSimSsrcGroupSemantics, primaries);
            // Three layers with retransmission give six SSRCs, the three primaries and then their
            // three repairs, and four groups: one joining the primaries and one pair for each
            // primary with its repair.
            if (with_rtx) {
                for (uint32_t primary : primaries) {
                    const uint32_t repair = ssrc_generator->GenerateId();
                    stream.ssrcs.push_back(repair);
                    stream.ssrc_groups.emplace_back(kFidSsrcGroupSemantics,
                                                    std::vector<uint32_t>{primary, repair});
                }
            }
        }
        // Set on known streams as well, so a track moved to other media streams is announced with
        // its new stream ids while its SSRCs stay.
        stream.cname = cname;
        stream.set_stream_ids(sender.stream_ids);
        streams.push_back(std::move(stream));
    }
    return streams;
}

// Whatever is neither audio nor video becomes a data description. For sections described by the
// options, CheckOptions has already refused other types.
std::unique_ptr<MediaContentDescription> NewDescription(MediaType type) {
    switch (type) {
        case MediaType::AUDIO:
            return std::make_unique<AudioContentDescription>();
        case MediaType::VIDEO:
            return std::make_unique<VideoContentDescription>();
        default:
            return std::make_unique<SctpDataContentDescription>();
    }
}

MediaProtocolType ProtocolTypeOf(MediaType type) {
    return type == MediaType::DATA ? MediaProtocolType::kSctp : MediaProtocolType::kRtp;
}

// Holds no codecs, extensions or streams, only the type that the media section must still show.
std::unique_ptr<MediaContentDescription> RejectedDescription(MediaType type) {
    auto description = NewDescription(type);
    description->set_direction(RtpTransceiverDirection::kInactive);
    return description;
}

// Runs before anything is built. The rest of the code finds sections, transports and bundle
// members by mid, so an empty or repeated mid would make those lookups ambiguous.
RTCError CheckOptions(const MediaSessionOptions& options) {
    std::set<std::string> mids;
    for (const MediaDescriptionOptions& section : options.media_description_options) {
        if (section.mid.empty()) return Invalid("A media section has no mid");
        if (!mids.insert(section.mid).second) return Invalid("Duplicate mid " + section.mid);
        if (section.type != MediaType::AUDIO && section.type != MediaType::VIDEO &&
            section.type != MediaType::DATA) {
            return Invalid("Media section " + section.mid + " is neither audio, video nor data");
        }
    }
    return RTCError::OK();
}

// Null means there is no earlier transport, which is the case in a first negotiation and for a
// newly added section.
const TransportDescription* CurrentTransport(const SessionDescription* current,
                                             const std::string& mid) {
    return current ? current->GetTransportDescriptionByName(mid) : nullptr;
}

// The transport of a bundle as it was: that of the current bundle's first section, else the
// section's own.
const TransportDescription* CurrentBundleTransport(const SessionDescription* current,
                                                   const std::string& first_mid) {
    // The first section may change between negotiations. If the bundle was 0 and 1 and section 0
    // is now stopped, the new bundle starts with 1, yet the transport to continue is still read
    // from 0. When no group, first name or transport is found, the lookup falls back to first_mid.
    if (current) {
        if (const ContentGroup* group = current->GetGroupByName(kGroupTypeBundle)) {
            if (const std::string* first = group->FirstContentName()) {
                if (const TransportDescription* transport =
                        current->GetTransportDescriptionByName(*first)) {
                    return transport;
                }
            }
        }
    }
    return CurrentTransport(current, first_mid);
}

}  // namespace

void MediaDescriptionOptions::AddAudioSender(const std::string& track_id,
                                             const std::vector<std::string>& stream_ids) {
    // Audio is sent without simulcast, hence the fixed single layer.
    sender_options.push_back({track_id, stream_ids, 1});
}

void MediaDescriptionOptions::AddVideoSender(const std::string& track_id,
                                             const std::vector<std::string>& stream_ids,
                                             int num_sim_layers) {
    // The layer count is stored as given; SenderStreams raises anything below one to one.
    sender_options.push_back({track_id, stream_ids, num_sim_layers});
}

MediaSessionDescriptionFactory::MediaSessionDescriptionFactory(
    UniqueRandomIdGenerator* ssrc_generator,
    const TransportDescriptionFactory* transport_desc_factory,
    CodecLookupHelper* codec_lookup_helper)
    : ssrc_generator_(ssrc_generator),
      transport_desc_factory_(transport_desc_factory),
      codec_lookup_helper_(codec_lookup_helper) {
    // The pointers are kept as they are and used by later offers and answers, so what they point
    // to must outlive the factory. The codec vendor is checked here because both create methods
    // dereference it without looking.
    RTC_CHECK(ssrc_generator_ && transport_desc_factory_ && codec_lookup_helper_ &&
              codec_lookup_helper_->GetCodecVendor())
        << "the offer/answer engine needs an SSRC generator, a transport description factory "
           "and a codec vendor";
}

// Goes over the options twice, first for the sections and then for their transports. A failure at
// any step returns the error and discards the partly built offer.
RTCErrorOr<std::unique_ptr<SessionDescription>> MediaSessionDescriptionFactory::CreateOfferOrError(
    const MediaSessionOptions& options, const SessionDescription* current_description) const {
    if (RTCError error = CheckOptions(options); !error.ok()) return error;
    const CodecVendor& vendor = *codec_lookup_helper_->GetCodecVendor();
    // Seeded from all current sections before the first new one is numbered. Otherwise an early
    // section could take a number or id that a later section already uses.
    PayloadTypeSpace payload_types(current_description);
    ExtensionIdSpace extension_ids(current_description, options.offer_extmap_allow_mixed);

    auto offer = std::make_unique<SessionDescription>();
    offer->set_extmap_allow_mixed(options.offer_extmap_allow_mixed);
    std::vector<std::string> bundle;
    for (const MediaDescriptionOptions& section : options.media_description_options) {
        const MediaContentDescription* current =
            current_description ? current_description->GetContentDescriptionByName(section.mid)
                                : nullptr;
        // If the mid now stands for another media type, its old codecs and streams mean nothing
        // here and the section is treated as new.
        if (current && current->type() != section.type) current = nullptr;
        // A stopped section keeps its place in the offer as a rejected one, so the sections after
        // it keep their positions. It joins no bundle and gets no transport.
        if (section.stopped) {
            offer->AddContent(section.mid, ProtocolTypeOf(section.type), true,
                              RejectedDescription(section.type));
            continue;
        }
        std::unique_ptr<MediaContentDescription> description = NewDescription(section.type);
        description->set_direction(section.direction);
        if (section.type != MediaType::DATA) {
            RTCErrorOr<std::vector<Codec>> codecs =
                OfferCodecs(vendor.CodecsFor(section.type, section.direction), current,
                            payload_types, codec_lookup_helper_->PayloadTypeSuggester());
            // Fails the whole offer rather than this section alone, which happens when a codec
            // cannot be given any payload type.
            if (!codecs.ok()) return codecs.MoveError();
            if (codecs.value().empty()) {
                return RTCError(RTCErrorType::INTERNAL_ERROR,
                                "No codec to offer in media section " + section.mid);
            }
            // Read before the list is moved into the description; it decides whether new streams
            // get repair SSRCs.
            const bool with_rtx = HasRtx(codecs.value());
            description->set_codecs(codecs.MoveValue());
            description->set_rtp_header_extensions(OfferExtensions(section, extension_ids));
            description->set_rtcp_mux(options.rtcp_mux_enabled);
            description->set_rtcp_reduced_size(true);
            description->set_extmap_allow_mixed(options.offer_extmap_allow_mixed);
            // A section that does not send announces no streams, even when its options name
            // senders.
            if (RtpTransceiverDirectionHasSend(section.direction)) {
                for (StreamParams& stream : SenderStreams(section, current, with_rtx,
                                                          options.rtcp_cname, ssrc_generator_)) {
                    description->AddStream(std::move(stream));
                }
            }
        }
        offer->AddContent(section.mid, ProtocolTypeOf(section.type), std::move(description));
        bundle.push_back(section.mid);
    }

    // Every accepted section gets a transport: with bundling one shared by all.
    std::optional<TransportDescription> shared;
    // If every section is stopped the bundle is empty, so no group is added and the loop below has
    // nothing to give a transport to.
    if (options.bundle_enabled && !bundle.empty()) {
        // The mid was taken from these same options, so the search finds it and the result needs
        // no test against the end.
        const auto first = std::find_if(
            options.media_description_options.begin(), options.media_description_options.end(),
            [&](const MediaDescriptionOptions& o) { return o.mid == bundle.front(); });
        // Only the first section's transport options count for a bundle; those of the other
        // members are not read.
        RTCErrorOr<TransportDescription> transport = transport_desc_factory_->CreateOffer(
            first->transport_options,
            CurrentBundleTransport(current_description, bundle.front()));
        if (!transport.ok()) return transport.MoveError();
        shared = transport.MoveValue();
        ContentGroup group(kGroupTypeBundle);
        group.content_names = bundle;
        offer->AddGroup(std::move(group));
    }
    for (const MediaDescriptionOptions& section : options.media_description_options) {
        if (section.stopped) continue;
        if (shared) {
            // Each member gets a copy of the one description, so the sections of a bundle carry
            // identical transport parameters.
            offer->AddTransportInfo(TransportInfo(section.mid, *shared));
            continue;
        }
        RTCErrorOr<TransportDescription> transport = transport_desc_factory_->CreateOffer(
            section.transport_options, CurrentTransport(current_description, section.mid));
        if (!transport.ok()) return transport.MoveError();
        offer->AddTransportInfo(TransportInfo(section.mid, transport.MoveValue()));
    }
    return offer;
}

RTCErrorOr<std::unique_ptr<SessionDescription>>
MediaSessionDescriptionFactory::CreateAnswerOrError(
    const SessionDescription* offer, const MediaSessionOptions& options,
    const SessionDescription* current_description) const {
    if (offer == nullptr) return Invalid("No offer to answer");
    if (RTCError error = CheckOptions(options); !error.ok()) return error;
    // The count catches options for sections that are not in the offer, and the lookup by mid in
    // the loop catches offered sections that have no options.
    if (options.media_description_options.size() != offer->contents().size()) {
        return Invalid("The answer options do not name every section of the offer");
    }
    const CodecVendor& vendor = *codec_lookup_helper_->GetCodecVendor();

    auto answer = std::make_unique<SessionDescription>();
    answer->set_extmap_allow_mixed(offer->extmap_allow_mixed());
    // Walks the offer rather than the options, because an answer must list the same sections in
    // the same order.
    for (const ContentInfo& offered : offer->contents()) {
        const auto section_it =
            std::find_if(options.media_description_options.begin(),
                         options.media_description_options.end(),
                         [&](const MediaDescriptionOptions& o) { return o.mid == offered.mid(); });
        if (section_it == options.media_description_options.end()) {
            return Invalid("No answer options for media section " + offered.mid());
        }
        const MediaDescriptionOptions& section = *section_it;
        const MediaContentDescription* offer_description = offered.media_description();
        if (offer_description == nullptr) {
            return Invalid("Media section " + offered.mid() + " of the offer has no description");
        }
        const MediaContentDescription* current =
            current_description ? current_description->GetContentDescriptionByName(section.mid)
                                : nullptr;
        if (current && current->type() != section.type) current = nullptr;
        // The rejected section takes its type from the offer, not from the options, so that it
        // still lines up with the offered section when the two disagree.
        if (offered.rejected() || section.stopped || offer_description->type() != section.type) {
            answer->AddContent(offered.mid(), offered.type(), true,
                               RejectedDescription(offer_description->type()));
            continue;
        }

        std::unique_ptr<MediaContentDescription> description = NewDescription(section.type);
        description->set_protocol(offer_description->protocol());
        if (section.type == MediaType::DATA) {
            const SctpDataContentDescription* offered_sctp = offer_description->as_sctp();
            SctpDataContentDescription* sctp = description->as_sctp();
            // An offered limit of zero leaves this side's own limit in place. Otherwise the
            // smaller one holds: 1000 here against 400 offered gives 400.
            if (offered_sctp->max_message_size() > 0) {
                sctp->set_max_message_size(
                    std::min(sctp->max_message_size(), offered_sctp->max_message_size()));
            }
            answer->AddContent(offered.mid(), MediaProtocolType::kSctp, std::move(description));
            continue;
        }

        const RtpTransceiverDirection offered_direction = offer_description->direction();
        // This side sends only if the offerer receives and the options send, and the reverse for
        // receiving. An offer to send only, met by options to send and receive, becomes receive
        // only.
        const RtpTransceiverDirection direction = RtpTransceiverDirectionFromSendRecv(
            RtpTransceiverDirectionHasRecv(offered_direction) &&
                RtpTransceiverDirectionHasSend(section.direction),
            RtpTransceiverDirectionHasSend(offered_direction) &&
                RtpTransceiverDirectionHasRecv(section.direction));
        // The codec list asked of the vendor depends on the direction, so the negotiated direction
        // has to be worked out first.
        std::vector<Codec> codecs =
            AnswerCodecs(offer_description->codecs(), vendor.CodecsFor(section.type, direction));
        // Having no codec in common rejects this section alone; the rest of the answer goes ahead.
        if (codecs.empty()) {
            RTC_LOG(LS_INFO) << "No common codec in media section " << offered.mid()
                             << "; rejecting it";
            answer->AddContent(offered.mid(), offered.type(), true,
                               RejectedDescription(section.type));
            continue;
        }
        const bool with_rtx = HasRtx(codecs);
        description->set_direction(direction);
        description->set_codecs(std::move(codecs));
        description->set_rtp_header_extensions(
            AnswerExtensions(offer_description->rtp_header_extensions(), section));
        // Multiplexing needs both sides, so either one can turn it off.
        description->set_rtcp_mux(offer_description->rtcp_mux() && options.rtcp_mux_enabled);
        description->set_rtcp_reduced_size(offer_description->rtcp_reduced_size());
        description->set_extmap_allow_mixed(offer_description->extmap_allow_mixed());
        // Uses the negotiated direction, not the one wished for, so no SSRCs are announced to an
        // offerer that will not receive.
        if (RtpTransceiverDirectionHasSend(direction)) {
            for (StreamParams& stream :
                 SenderStreams(section, current, with_rtx, options.rtcp_cname, ssrc_generator_)) {
                description->AddStream(std::move(stream));
            }
        }
        answer->AddContent(offered.mid(), offered.type(), std::move(description));
    }

    // The offered bundle, less what the answer rejects, shares the transport of its first.
    std::vector<std::string> bundle;
    const ContentGroup* offered_bundle = offer->GetGroupByName(kGroupTypeBundle);
    if (options.bundle_enabled && offered_bundle) {
        // Keeps the offer's order. With 0, 1 and 2 offered and 0 rejected, the bundle is 1 and 2,
        // and section 1 supplies the transport.
        for (const std::string& mid : offered_bundle->content_names) {
            const ContentInfo* content = answer->GetContentByName(mid);
            if (content && !content->rejected()) bundle.push_back(mid);
        }
    }
    const auto transport_for = [&](const std::string& mid,
                                   const TransportDescription* current_transport)
        -> RTCErrorOr<TransportDescription> {
        // Takes the mid and the current transport separately, since a bundle continues the
        // transport of its old first section, which may have another mid.
        const TransportDescription* offered_transport = offer->GetTransportDescriptionByName(mid);
        if (offered_transport == nullptr) {
            return Invalid("Media section " + mid + " of the offer has no transport");
        }
        // The mids passed in come from accepted sections of the answer. The loop above returned an
        // error for any without options, so the result can be dereferenced.
        const auto section =
            std::find_if(options.media_description_options.begin(),
                         options.media_description_options.end(),
                         [&](const MediaDescriptionOptions& o) { return o.mid == mid; });
        return transport_desc_factory_->CreateAnswer(*offered_transport,
                                                     section->transport_options, current_transport);
    };
    std::optional<TransportDescription> shared;
    // When the offer has no bundle, bundling is disabled or all its members were rejected, no
    // group is added and each accepted section negotiates its own transport below.
    if (!bundle.empty()) {
        RTCErrorOr<TransportDescription> transport =
            transport_for(bundle.front(), CurrentBundleTransport(current_description, bundle.front()));
        if (!transport.ok()) return transport.MoveError();
        shared = transport.MoveValue();
        ContentGroup group(kGroupTypeBundle);
        group.content_names = bundle;
        answer->AddGroup(std::move(group));
    }
    for (const ContentInfo& content : answer->contents()) {
        if (content.rejected()) continue;
        // Sections the offerer left out of its bundle are answered on their own, even when a
        // shared transport exists. Rejected sections get none.
        if (shared && std::find(bundle.begin(), bundle.end(), content.mid()) != bundle.end()) {
            answer->AddTransportInfo(TransportInfo(content.mid(), *shared));
            continue;
        }
        RTCErrorOr<TransportDescription> transport =
            transport_for(content.mid(), CurrentTransport(current_description, content.mid()));
        if (!transport.ok()) return transport.MoveError();
        answer->AddTransportInfo(TransportInfo(content.mid(), transport.MoveValue()));
    }
    return answer;
}

}  // namespace webrtc
