// One audio part opened in memory: its first audio stream, the channel updates and endpoints of
// its metadata, and its PCM read lazily, one decoded frame at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <wrtc/interfaces/mtproto/audio_streaming_part_persistent_decoder.hpp>
#include <wrtc/interfaces/mtproto/avio_context_impl.hpp>
#include <wrtc/interfaces/mtproto/ffmpeg_handles.hpp>

namespace wrtc::interfaces::mtproto {

class AudioStreamingPartInternal {
public:
    // From the step with index `frameIndex` on, decoded channel `channelIndex` carries `ssrc`.
    struct ChannelUpdate {
        int32_t frameIndex = 0;
        int32_t channelIndex = 0;
        uint32_t ssrc = 0;

        bool operator==(const ChannelUpdate&) const = default;
    };

    AudioStreamingPartInternal(std::vector<uint8_t>&& data, const std::string& container);

    const std::vector<ChannelUpdate>& get_channel_updates() const { return channelUpdates; }
    const std::map<std::string, int32_t>& get_endpoint_mapping() const { return endpointMapping; }
    int32_t get_duration_in_milliseconds() const { return durationMs; }

    // Fills `output` with up to one step of interleaved samples: (samples per channel read,
    // channel count). Fewer than a full step only at the end of the part.
    std::pair<int32_t, int32_t> read_pcm(AudioStreamingPartPersistentDecoder& decoder,
                                         std::vector<int16_t>& output);

    static std::vector<ChannelUpdate> parse_channel_updates(const std::vector<uint8_t>& data,
                                                            size_t& offset);
    static std::optional<int32_t> read_int32(const std::vector<uint8_t>& data, size_t& offset);
    // Decimal text; 0 when it does not parse.
    static uint32_t string_to_uint32(const std::string& text);
    static void split_string(const std::string& text, char delimiter,
                             std::vector<std::string>& output);
    static int16_t sample_float_to_int16(float sample);

private:
    void read_metadata(const AVStream* stream);
    void fill_pcm_buffer(AudioStreamingPartPersistentDecoder& decoder);
    // False when the frame's sample format cannot be converted.
    bool convert_frame(const AVFrame* decoded, int32_t channels);
    // The same for a frame at another rate than the 48 kHz every step is handed out at.
    bool resample_frame(const AVFrame* decoded, int32_t channels);
    // What the resampler still holds once the packets are used up; false when it holds nothing.
    bool drain_resampler();

    std::unique_ptr<AVIOContextImpl> io;
    FormatContextPtr format;
    PacketPtr packet;
    FramePtr frame;
    CodecParametersPtr codecParameters;
    bool ended = false;
    int32_t durationMs = 0;
    int32_t streamIndex = -1;
    int32_t channelCount = 0;
    std::vector<ChannelUpdate> channelUpdates;
    std::map<std::string, int32_t> endpointMapping;
    std::vector<int16_t> pcmBuffer;
    int32_t pcmBufferPosition = 0;
    int32_t pcmBufferSamples = 0;
    int32_t readSamples = 0;
    // The rate of the first decoded frame, which every later frame must keep; the resampler
    // exists when it is not 48 kHz.
    int32_t sampleRate = 0;
    ResamplerPtr resampler;
};

}  // namespace wrtc::interfaces::mtproto
