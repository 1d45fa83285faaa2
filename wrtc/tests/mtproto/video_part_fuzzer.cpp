// Video parts from arbitrary bytes: the container header, every slice's pictures picked by time,
// and the same bytes read as the audio of a single-stream part.
#include <cstddef>
#include <cstdint>
#include <map>
#include <wrtc/interfaces/mtproto/video_streaming_part.hpp>

#include "ffmpeg.hpp"

using namespace wrtc::interfaces::mtproto;

namespace {
constexpr int kVideoStepMs = 8;
constexpr int kPartMs = 1000;
constexpr int kMaxAudioSteps = 2000;
constexpr size_t kMaxEvents = 64;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::vector<uint8_t> header = bytes;
    if (const auto info = VideoStreamingPartState::consume_stream_info(header)) {
        if (info->events.size() > kMaxEvents) __builtin_trap();
        // Slices follow each other: no byte is copied and demuxed twice.
        size_t taken = 0;
        for (const auto& slice : VideoStreamingPartState::slices(info->events, header.size())) {
            if (slice.begin < taken || slice.begin >= slice.end || slice.end > header.size()) {
                __builtin_trap();
            }
            taken = slice.end;
        }
    }

    VideoStreamingPart video{std::vector<uint8_t>(bytes)};
    std::map<std::string, VideoStreamingSharedState> states;
    for (int ms = 0; ms <= kPartMs; ms += kVideoStepMs) {
        const auto endpoint = video.get_active_endpoint_id();
        if (!endpoint) break;
        const auto frame = video.get_frame_at_relative_timestamp(states[*endpoint], ms / 1000.0);
        if (frame && !frame->frame.video_frame_buffer()) __builtin_trap();
    }

    VideoStreamingPart audio{std::vector<uint8_t>(bytes), webrtc::MediaType::AUDIO};
    AudioStreamingPartPersistentDecoder decoder;
    for (int step = 0; step < kMaxAudioSteps; ++step) {
        if (audio.get_audio10ms_per_channel(decoder).empty()) break;
    }
    return 0;
}
