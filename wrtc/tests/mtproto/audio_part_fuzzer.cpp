// Audio parts from arbitrary bytes: the first byte picks the group or the unified reading (bit 0)
// and the container named (the bits above it); only the service's containers may open.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <wrtc/interfaces/mtproto/audio_streaming_part.hpp>

#include "ffmpeg.hpp"

using wrtc::interfaces::mtproto::AudioStreamingPart;
using wrtc::interfaces::mtproto::AudioStreamingPartPersistentDecoder;

namespace {
// More steps than any part the fuzzer can grow within its input limit holds.
constexpr int kMaxSteps = 2000;
// The service's containers, then demuxers that name further inputs.
constexpr const char* kContainers[] = {"ogg", "mp4",    "matroska", "concat",
                                       "hls", "image2", "subfile",  "mpegts"};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool unified = data[0] & 1;
    const char* container = kContainers[(data[0] >> 1) % std::size(kContainers)];
    AudioStreamingPart part(std::vector<uint8_t>(data + 1, data + size), container, unified);
    (void)part.get_endpoint_mapping();
    AudioStreamingPartPersistentDecoder decoder;
    for (int step = 0; step < kMaxSteps; ++step) {
        const auto chunks = part.get_10ms_per_channel(decoder);
        if (chunks.empty()) break;
        for (const auto& chunk : chunks) {
            if (chunk.pcm.empty() || chunk.pcm.size() > 480) __builtin_trap();
        }
        if (part.get_remaining_milliseconds() < 0) __builtin_trap();
    }
    return 0;
}
