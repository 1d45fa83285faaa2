// Arbitrary payloads into each depacketizer: the first byte picks the format, then each payload
// is a length byte and that many bytes. Nothing may be read outside the input, and no frame may
// outgrow its input by more than the framing the format adds back (Annex B start codes for
// H.264, OBU size fields for AV1).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/rtp/rtp_format_opus.h"
#include "kit/rtp/video_rtp_depacketizer.h"

namespace {

constexpr webrtc::VideoCodecType kCodecs[] = {webrtc::kVideoCodecVP8, webrtc::kVideoCodecVP9,
                                              webrtc::kVideoCodecH264, webrtc::kVideoCodecAV1};

// The most a frame may exceed its packets' payload bytes by.
size_t Allowance(webrtc::VideoCodecType codec, size_t input, size_t packets) {
    switch (codec) {
        case webrtc::kVideoCodecH264:
            return input + 4 * packets;  // a start code for every unit of at least one byte
        case webrtc::kVideoCodecAV1:
            return 8 * packets;  // the size field of each packet's last element
        default:
            return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace webrtc;
    if (size < 1) return 0;
    const size_t selector = data[0] % (std::size(kCodecs) + 1);
    std::span<const uint8_t> rest(data + 1, size - 1);
    std::vector<std::span<const uint8_t>> payloads;
    while (!rest.empty()) {
        const size_t length = std::min<size_t>(rest[0], rest.size() - 1);
        payloads.push_back(rest.subspan(1, length));
        rest = rest.subspan(1 + length);
    }
    if (selector == std::size(kCodecs)) {
        for (const auto& payload : payloads) {
            const auto info = ParseOpusPacket(payload);
            if (info && (info->frames < 1 || info->duration() > 5760)) __builtin_trap();
        }
        return 0;
    }
    const VideoCodecType codec = kCodecs[selector];
    auto depacketizer = CreateVideoRtpDepacketizer(codec);
    std::vector<CopyOnWriteBuffer> parsed;
    size_t input = 0;
    for (const auto& payload : payloads) {
        auto result = depacketizer->Parse(CopyOnWriteBuffer(payload));
        if (!result) continue;
        const size_t out = result->video_payload.size();
        if (out > payload.size() + Allowance(codec, payload.size(), 1)) __builtin_trap();
        input += payload.size();
        parsed.push_back(std::move(result->video_payload));
    }
    std::vector<std::span<const uint8_t>> views;
    size_t parsed_size = 0;
    for (const auto& p : parsed) {
        views.push_back(p.view());
        parsed_size += p.size();
    }
    const auto frame = depacketizer->AssembleFrame(views);
    if (frame && frame->size() > parsed_size + (codec == kVideoCodecAV1 ? Allowance(codec, input, views.size()) : 0)) {
        __builtin_trap();
    }
    if (frame && frame->size() > input + Allowance(codec, input, views.size())) __builtin_trap();
    return 0;
}
