// Arbitrary packet streams into the frame assembler and the NACK generator of one codec (the
// first byte picks it). Each packet is: sequence number (2 bytes), timestamp step, flags (bit 0
// marker, bit 1 "give up up to here" instead of a packet, bit 2 "resent"), payload length,
// payload. The buffer must stay within its bounds, frames must come out in sequence order and
// no larger than the payloads they were made of (plus the format's framing), and the NACK list
// within its bound.
#include <cstddef>
#include <cstdint>

#include "kit/rtp/nack_generator.h"
#include "kit/rtp/rtp_packet_to_send.h"
#include "kit/rtp/rtp_video_frame_assembler.h"
#include "kit/rtp/sequence_number_unwrapper.h"

namespace {

constexpr webrtc::VideoCodecType kCodecs[] = {webrtc::kVideoCodecVP8, webrtc::kVideoCodecVP9,
                                              webrtc::kVideoCodecH264, webrtc::kVideoCodecAV1};
constexpr size_t kMaxPackets = 64;
constexpr size_t kMaxBytes = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace webrtc;
    if (size < 1) return 0;
    const VideoCodecType codec = kCodecs[data[0] % std::size(kCodecs)];
    RtpVideoFrameAssembler assembler(codec, kMaxPackets, kMaxBytes);
    NackGenerator::Config config;
    config.max_list_size = 50;
    NackGenerator nack(config);
    SeqNumUnwrapper unwrapper;
    std::optional<int64_t> last_emitted;
    // Since the last frame: the buffer overflowed or restarted (numbers that jumped), after
    // which the numbers may begin anew.
    bool restarted = false;
    uint32_t timestamp = 0;
    Timestamp now = Timestamp::Millis(1000);
    size_t input_total = 0;
    size_t at = 1;
    while (at + 5 <= size) {
        const uint16_t seq = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
        timestamp += data[at + 2] * 1000u;
        const uint8_t flags = data[at + 3];
        const size_t length = std::min<size_t>(data[at + 4], size - at - 5);
        const uint8_t* payload = data + at + 5;
        at += 5 + length;
        now += TimeDelta::Millis(flags >> 4);
        if (flags & 0x02) {
            assembler.ClearTo(seq);
            nack.ClearUpTo(seq);
            continue;
        }
        RtpPacketToSend builder(nullptr);
        builder.SetSequenceNumber(seq);
        builder.SetTimestamp(timestamp);
        builder.SetMarker(flags & 0x01);
        builder.SetPayload({payload, length});
        RtpPacket packet;
        if (!packet.Parse(builder.data())) __builtin_trap();
        input_total += length;
        const auto result = assembler.InsertPacket(packet);
        restarted |= result.key_frame_needed;
        for (const auto& frame : result.frames) {
            const int64_t first = unwrapper.Unwrap(frame.first_seq_num);
            const int64_t last = unwrapper.Unwrap(frame.last_seq_num);
            // In order, and a frame's packets in order.
            if (last < first) __builtin_trap();
            if (last_emitted && first <= *last_emitted && !restarted) __builtin_trap();
            last_emitted = last;
            restarted = false;
            const size_t packets = static_cast<size_t>(last - first + 1);
            if (packets > kMaxPackets || frame.image.size() > 2 * kMaxBytes + 8 * packets) __builtin_trap();
            if (frame.image.size() > 2 * input_total + 8 * packets) __builtin_trap();
        }
        const auto nacked = nack.OnReceivedPacket(seq, data[at % size] & 1, flags & 0x04, now);
        if (nacked.nack_list.size() > config.max_list_size || nack.missing_count() > config.max_list_size) {
            __builtin_trap();
        }
        const auto due = nack.OnTimeout(now);
        if (due.nack_list.size() > config.max_list_size) __builtin_trap();
        if (const auto deadline = nack.NextDeadline(); deadline && *deadline < now - TimeDelta::Seconds(2)) {
            __builtin_trap();
        }
    }
    return 0;
}
