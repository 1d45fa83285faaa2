/*
 * Wraps an outgoing media packet as a retransmission and turns a received one back into the media
 * packet. The two directions mirror each other: Wrap writes the original sequence number into the
 * first two payload bytes and replaces payload type, SSRC and sequence number, while Unwrap moves
 * those two bytes back into the header and takes the other two fields from its configuration. The
 * sender's changing state is its RTX sequence counter; the receiver has none.
 */
#include "kit/rtp/rtx.h"

#include <algorithm>
#include <vector>

namespace webrtc {
namespace {

constexpr size_t kOsnSize = 2;

}  // namespace

RtxSender::RtxSender(uint32_t rtx_ssrc, std::map<uint8_t, uint8_t> rtx_payload_types,
                     uint16_t first_sequence_number)
    : ssrc_(rtx_ssrc), rtx_payload_types_(std::move(rtx_payload_types)),
      sequence_number_(first_sequence_number) {}

std::optional<RtpPacketToSend> RtxSender::Wrap(const RtpPacketToSend& original,
                                               size_t max_packet_size) {
    const auto it = rtx_payload_types_.find(original.PayloadType());
    if (it == rtx_payload_types_.end()) return std::nullopt;
    // A 12-byte header with 1000 payload bytes needs 12 + 2 + 1000 = 1014.
    const size_t size = original.headers_size() + kOsnSize + original.payload_size();
    if (size > max_packet_size) return std::nullopt;
    RtpPacketToSend rtx = original;
    rtx.SetCapacity(size);
    rtx.SetPayloadType(it->second);
    rtx.SetSsrc(ssrc_);
    rtx.SetSequenceNumber(sequence_number_);
    const std::span<const uint8_t> payload = original.payload();
    uint8_t* out = rtx.AllocatePayload(kOsnSize + payload.size());
    if (!out) return std::nullopt;
    out[0] = static_cast<uint8_t>(original.SequenceNumber() >> 8);
    out[1] = static_cast<uint8_t>(original.SequenceNumber());
    std::copy(payload.begin(), payload.end(), out + kOsnSize);
    // Reached after the last early return, so a refused packet leaves no gap in the RTX numbering.
    ++sequence_number_;
    return rtx;
}

RtxReceiver::RtxReceiver(uint32_t media_ssrc, std::map<uint8_t, uint8_t> associated_payload_types)
    : media_ssrc_(media_ssrc), associated_payload_types_(std::move(associated_payload_types)) {}

std::optional<RtpPacketReceived> RtxReceiver::Unwrap(const RtpPacketReceived& rtx) const {
    const auto it = associated_payload_types_.find(rtx.PayloadType());
    // The size check also protects the subtraction and the two payload reads below.
    if (it == associated_payload_types_.end() || rtx.payload_size() < kOsnSize) return std::nullopt;
    const std::span<const uint8_t> header = rtx.data().first(rtx.headers_size());
    const std::span<const uint8_t> payload = rtx.payload();
    std::vector<uint8_t> bytes;
    bytes.reserve(header.size() + payload.size() - kOsnSize);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin() + kOsnSize, payload.end());
    bytes[0] &= static_cast<uint8_t>(~0x20);  // the RTX packet's padding is not the original's
    // Keeps the marker in the top bit: with it set, media payload type 96 gives 0xE0.
    bytes[1] = static_cast<uint8_t>((bytes[1] & 0x80) | it->second);
    bytes[2] = payload[0];
    bytes[3] = payload[1];
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(media_ssrc_ >> (24 - 8 * i));
    RtpPacketReceived original(rtx.extension_map(), rtx.arrival_time());
    if (!original.Parse(bytes.data(), bytes.size())) return std::nullopt;
    original.set_ecn(rtx.ecn());
    original.set_payload_type_frequency(rtx.payload_type_frequency());
    return original;
}

}  // namespace webrtc
