/*
 * Splits an RTCP buffer into packets and hands each one of a known kind to a callback as a
 * variant. ParseCompoundPacket checks all the framing, then walks the buffer again; ParseOne picks
 * the class from the header, and Deliver parses the contents and makes the call. The outcome of
 * each packet is tallied for the caller.
 */
#include "kit/rtp/rtcp_compound.h"

namespace webrtc::rtcp {
namespace {

enum class Outcome { kParsed, kIgnored, kMalformed };

// Constructs the variant holding a T and parses in place, so the callback runs only for contents
// that parsed. The packet is a local: a callback that wants to keep it must copy it.
template <typename T>
Outcome Deliver(const CommonHeader& header, const std::function<void(const Packet&)>& on_packet) {
    Packet packet(std::in_place_type<T>);
    if (!std::get<T>(packet).Parse(header)) return Outcome::kMalformed;
    on_packet(packet);
    return Outcome::kParsed;
}

Outcome ParseOne(const CommonHeader& header, const std::function<void(const Packet&)>& on_packet) {
    switch (header.type()) {
        case kSenderReportType:
            return Deliver<SenderReport>(header, on_packet);
        case kReceiverReportType:
            return Deliver<ReceiverReport>(header, on_packet);
        case kSdesType:
            return Deliver<Sdes>(header, on_packet);
        case kByeType:
            return Deliver<Bye>(header, on_packet);
        case kRtpFeedbackType:
            // The format is only unique within its packet type: 1 is Nack here but Pli under
            // payload feedback.
            switch (header.fmt()) {
                case Nack::kFeedbackMessageType:
                    return Deliver<Nack>(header, on_packet);
                case TransportFeedback::kFeedbackMessageType:
                    return Deliver<TransportFeedback>(header, on_packet);
                default:
                    return Outcome::kIgnored;
            }
        case kPayloadFeedbackType:
            switch (header.fmt()) {
                case Pli::kFeedbackMessageType:
                    return Deliver<Pli>(header, on_packet);
                case Fir::kFeedbackMessageType:
                    return Deliver<Fir>(header, on_packet);
                case Remb::kFeedbackMessageType:
                    // Checks the identifier first, so another application-layer message in format
                    // 15 counts as ignored, not malformed.
                    return Remb::IsRemb(header) ? Deliver<Remb>(header, on_packet)
                                                : Outcome::kIgnored;
                default:
                    return Outcome::kIgnored;
            }
        case kExtendedReportsType:
            return Deliver<ExtendedReports>(header, on_packet);
        default:
            return Outcome::kIgnored;
    }
}

}  // namespace

bool ParseCompoundPacket(std::span<const uint8_t> data,
                         const std::function<void(const Packet&)>& on_packet,
                         CompoundParseStats* stats) {
    // A separate pass up front: a framing error in the last packet is found before the first is
    // delivered. An empty buffer fails here too.
    if (!IsValidRtcpCompound(data.data(), data.size())) return false;
    CompoundParseStats counts;
    const uint8_t* const end = data.data() + data.size();
    CommonHeader header;
    for (const uint8_t* at = data.data(); at < end; at = header.NextPacket()) {
        // The result needs no check, as the same bytes at the same offsets passed in the
        // validation pass.
        header.Parse(at, static_cast<size_t>(end - at));
        switch (ParseOne(header, on_packet)) {
            case Outcome::kParsed:
                ++counts.parsed;
                break;
            case Outcome::kIgnored:
                ++counts.ignored;
                break;
            case Outcome::kMalformed:
                ++counts.malformed;
                break;
        }
    }
    // Reached only with valid framing; on a false return the caller's stats keep their old values.
    if (stats) *stats = counts;
    return true;
}

uint32_t SenderSsrcOf(const Packet& packet) {
    return std::visit([](const RtcpPacket& p) { return p.sender_ssrc(); }, packet);
}

}  // namespace webrtc::rtcp
