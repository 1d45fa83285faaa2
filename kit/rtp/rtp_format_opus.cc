/*
 * Checks that an audio frame is one well-formed Opus packet and hands it over whole as a single
 * RTP payload. ParseOpusPacket walks the framing bytes without decoding audio, shrinking a view of
 * the unread bytes as it goes, and gives up as soon as a length does not add up. The packetizer
 * runs this check and the size check once, in its constructor, and keeps the result in a flag that
 * a successful NextPacket clears.
 */
#include "kit/rtp/rtp_format_opus.h"

#include <algorithm>

namespace webrtc {
namespace {

constexpr size_t kMaxFrameSize = 1275;
constexpr int kMaxPacketDuration = 5760;  // 120 ms at 48 kHz

// Samples per frame at 48 kHz for each TOC configuration (RFC 6716 table 2).
int SamplesPerFrame(uint8_t toc) {
    // The top five bits are the configuration; the low three hold the stereo flag and the frame
    // count code. Configuration 9 gives 9 & 3 = 1, so 960 samples or 20 ms.
    const int config = toc >> 3;
    if (config < 12) {  // SILK: 10, 20, 40, 60 ms
        constexpr int kSilk[] = {480, 960, 1920, 2880};
        return kSilk[config & 3];
    }
    if (config < 16) return (config & 1) ? 960 : 480;  // hybrid: 10, 20 ms
    constexpr int kCelt[] = {120, 240, 480, 960};     // CELT: 2.5, 5, 10, 20 ms
    return kCelt[config & 3];
}

// A frame length of one or two bytes (RFC 6716 3.2.1); false when the bytes run out.
bool ReadFrameLength(std::span<const uint8_t>& data, size_t* length) {
    if (data.empty()) return false;
    if (data[0] < 252) {
        *length = data[0];
        data = data.subspan(1);
        return true;
    }
    // First bytes from 252 up need a second one: 252 and 1 give 4 + 252 = 256, and the largest
    // pair, 255 and 255, gives 1275, exactly kMaxFrameSize.
    if (data.size() < 2) return false;
    *length = data[1] * size_t{4} + data[0];
    data = data.subspan(2);
    return true;
}

}  // namespace

std::optional<OpusPacketInfo> ParseOpusPacket(std::span<const uint8_t> packet) {
    if (packet.empty()) return std::nullopt;  // R1
    OpusPacketInfo info;
    info.samples_per_frame = SamplesPerFrame(packet[0]);
    std::span<const uint8_t> data = packet.subspan(1);
    switch (packet[0] & 0x03) {
        case 0:  // one frame
            if (data.size() > kMaxFrameSize) return std::nullopt;  // R2
            info.frames = 1;
            return info;
        case 1:  // two frames of equal size
            if (data.size() % 2 != 0 || data.size() / 2 > kMaxFrameSize) return std::nullopt;  // R3
            info.frames = 2;
            return info;
        case 2: {  // two frames, the first with its length
            size_t first;
            // The first length cannot exceed kMaxFrameSize by its coding, so only the second
            // frame, which is whatever follows, is checked against it.
            if (!ReadFrameLength(data, &first) || first > data.size() ||
                data.size() - first > kMaxFrameSize) {
                return std::nullopt;  // R4
            }
            info.frames = 2;
            return info;
        }
        default:
            break;
    }
    // Code 3: a frame count byte, optional padding, constant or variable frame sizes.
    if (data.empty()) return std::nullopt;
    const bool variable = data[0] & 0x80;
    const bool padded = data[0] & 0x40;
    info.frames = data[0] & 0x3f;
    data = data.subspan(1);
    // A count of zero has to be refused before the divisions below. With 2.5 ms frames, 48 of them
    // just reach the limit: 48 * 120 = 5760.
    if (info.frames == 0 || info.duration() > kMaxPacketDuration) return std::nullopt;  // R5
    size_t padding = 0;
    while (padded) {
        if (data.empty()) return std::nullopt;
        const uint8_t byte = data[0];
        data = data.subspan(1);
        // A byte of 255 stands for 254 padding bytes and says another length byte follows: 255,
        // 255, 10 adds up to 518.
        padding += byte == 255 ? 254 : byte;
        if (byte != 255) break;
    }
    if (padding > data.size()) return std::nullopt;
    data = data.first(data.size() - padding);
    if (!variable) {
        if (data.size() % static_cast<size_t>(info.frames) != 0 ||
            data.size() / static_cast<size_t>(info.frames) > kMaxFrameSize) {
            return std::nullopt;  // R6
        }
        return info;
    }
    size_t total = 0;
    // The last frame has no written length; it takes the bytes left after the others.
    for (int i = 0; i + 1 < info.frames; ++i) {
        size_t length;
        if (!ReadFrameLength(data, &length) || length > kMaxFrameSize) return std::nullopt;
        total += length;
    }
    if (total > data.size() || data.size() - total > kMaxFrameSize) return std::nullopt;  // R7
    return info;
}

RtpPacketizerOpus::RtpPacketizerOpus(std::span<const uint8_t> frame,
                                     const PayloadSizeLimits& limits)
    : frame_(frame) {
    const size_t room = limits.max_payload_len > limits.single_packet_reduction_len
                            ? limits.max_payload_len - limits.single_packet_reduction_len
                            : 0;
    pending_ = frame.size() <= room && ParseOpusPacket(frame).has_value();
}

bool RtpPacketizerOpus::NextPacket(RtpPacketToSend* packet) {
    // If SetPayload fails the flag stays set, so the packet still counts as unsent.
    if (!pending_ || !packet->SetPayload(frame_)) return false;
    pending_ = false;
    return true;
}

}  // namespace webrtc
