/*
 * Decodes one in-memory audio part into interleaved 16-bit PCM and hands it out in steps of 10 ms.
 * The constructor opens the container, selects the first audio stream and reads its metadata. Each
 * read copies from a PCM buffer that is refilled one decoded frame at a time, through either the
 * resampler or a plain format conversion. The decoder is passed in by the caller, while the
 * demuxer, resampler and buffer position belong to the part. The ended flag is final: once the
 * data runs out or an error occurs, reads return nothing more.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <wrtc/interfaces/mtproto/audio_streaming_part_internal.hpp>

#include "base64.hpp"
#include "demuxer.hpp"
#include "ffmpeg.hpp"
#include "kit/base/logging.h"

namespace wrtc::interfaces::mtproto {

namespace {

// 10 ms at 48 kHz, the rate every step is handed out at (and the rate of Opus, which group parts
// carry); audio at other rates is resampled to it.
constexpr int32_t kSampleRate = 48000;
constexpr int32_t kSamplesPerStep = 480;
// Rates a part may have. Beyond them a broken part could make one frame resample into millions
// of samples.
constexpr int32_t kMinSampleRate = 8000;
constexpr int32_t kMaxSampleRate = 192000;
constexpr int32_t kMaxChannels = 8;

// Returns null when the key is missing. The text belongs to the dictionary and is not to be freed.
const char* metadata_value(const AVDictionary* metadata, const char* key) {
    const AVDictionaryEntry* entry = av_dict_get(metadata, key, nullptr, 0);
    return entry ? entry->value : nullptr;
}

}  // namespace

AudioStreamingPartInternal::AudioStreamingPartInternal(std::vector<uint8_t>&& data,
                                                       const std::string& container)
    : io(std::make_unique<AVIOContextImpl>(std::move(data))),
      packet(av_packet_alloc()),
      frame(av_frame_alloc()) {
    // If the packet or the frame could not be allocated, the container is not opened and the part
    // starts out ended.
    if (packet && frame) format = open_demuxer(*io, container, LargePictures::Ignore);
    if (!format) {
        ended = true;
        return;
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        codecParameters = copy_codec_parameters(stream->codecpar);
        streamIndex = static_cast<int32_t>(i);
        durationMs = stream_duration_ms(stream->time_base, stream->duration);
        read_metadata(stream);
        // Later audio streams are ignored; their packets are skipped while reading.
        break;
    }
    if (streamIndex < 0 || !codecParameters) ended = true;
}

// Each tag is optional, and one that is missing or unreadable leaves its default in place.
void AudioStreamingPartInternal::read_metadata(const AVStream* stream) {
    if (!stream->metadata) return;
    if (const char* meta = metadata_value(stream->metadata, "TG_META")) {
        if (const auto bytes = decode_base64_lenient(meta)) {
            size_t offset = 0;
            channelUpdates = parse_channel_updates(*bytes, offset);
        }
    }
    uint32_t activeMask = 0;
    if (const char* mask = metadata_value(stream->metadata, "ACTIVE_MASK")) {
        activeMask = string_to_uint32(mask);
    }
    std::vector<std::string> endpoints;
    if (const char* text = metadata_value(stream->metadata, "ENDPOINTS")) {
        split_string(text, ' ', endpoints);
    }
    // There must be one name per set bit. A mask of 5 has bits 0 and 2, so the names "a b" map a
    // to 0 and b to 2; with three names the mapping stays empty.
    if (endpoints.size() != static_cast<size_t>(std::popcount(activeMask))) return;
    size_t next = 0;
    for (int32_t bit = 0; bit < 32; ++bit) {
        if ((activeMask & (1u << bit)) == 0) continue;
        // A repeated name keeps its first bit but still uses up its turn, so the names after it
        // stay aligned.
        endpointMapping.try_emplace(endpoints[next++], bit);
    }
}

// Reads one integer that is skipped, a count, and then three integers per update. The offset moves
// on with each successful read.
std::vector<AudioStreamingPartInternal::ChannelUpdate>
AudioStreamingPartInternal::parse_channel_updates(const std::vector<uint8_t>& data,
                                                  size_t& offset) {
    if (!read_int32(data, offset)) return {};
    const auto count = read_int32(data, offset);
    if (!count) return {};
    std::vector<ChannelUpdate> updates;
    // The count is not used to reserve memory: an overstated one simply fails at the first missing
    // integer. A negative one gives an empty list.
    for (int32_t i = 0; i < *count; ++i) {
        const auto frameIndex = read_int32(data, offset);
        const auto channelIndex = read_int32(data, offset);
        const auto ssrc = read_int32(data, offset);
        // Truncated data discards the updates already read, so callers get the full list or none.
        if (!frameIndex || !channelIndex || !ssrc) return {};
        updates.push_back({*frameIndex, *channelIndex, static_cast<uint32_t>(*ssrc)});
    }
    return updates;
}

std::optional<int32_t> AudioStreamingPartInternal::read_int32(const std::vector<uint8_t>& data,
                                                              size_t& offset) {
    // The offset is compared first because the unsigned subtraction would wrap if it lay past the
    // end.
    if (offset > data.size() || data.size() - offset < 4) return std::nullopt;
    uint32_t value = 0;
    // Little-endian, read from the highest byte down: the bytes 1, 2, 0, 0 give 2 * 256 + 1 = 513.
    for (int i = 3; i >= 0; --i) value = (value << 8) | data[offset + i];
    offset += 4;
    return static_cast<int32_t>(value);
}

// Text that does not start with a number, or whose number is too large, gives 0. Trailing text is
// ignored, so "12ab" gives 12.
uint32_t AudioStreamingPartInternal::string_to_uint32(const std::string& text) {
    std::istringstream stream(text);
    uint32_t value = 0;
    if (!(stream >> value)) return 0;
    return value;
}

// Two delimiters in a row produce an empty item, which counts as a name when the metadata is
// matched against the mask. Empty text produces no items.
void AudioStreamingPartInternal::split_string(const std::string& text, char delimiter,
                                              std::vector<std::string>& output) {
    std::istringstream stream(text);
    std::string item;
    while (std::getline(stream, item, delimiter)) output.push_back(item);
}

// Scales by 32767, so 1.0 becomes 32767 and -1.0 becomes -32767; anything beyond the 16-bit range
// is clamped.
int16_t AudioStreamingPartInternal::sample_float_to_int16(float sample) {
    const double scaled = std::nearbyint(static_cast<double>(sample) * 32767.0);
    // NaN would pass both comparisons below, and converting it to an integer is undefined.
    if (std::isnan(scaled)) return 0;
    if (scaled >= std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
    if (scaled <= std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
    return static_cast<int16_t>(scaled);
}

// Returns the samples read per channel and the channel count. A step may span several decoded
// frames: after a frame of 1024 samples has served two full steps, the third takes the remaining
// 64 and 416 from the next frame.
std::pair<int32_t, int32_t> AudioStreamingPartInternal::read_pcm(
    AudioStreamingPartPersistentDecoder& decoder, std::vector<int16_t>& output) {
    int32_t read = 0;
    while (!ended && read < kSamplesPerStep) {
        if (pcmBufferPosition >= pcmBufferSamples) {
            // A refill may yield no samples or end the part, so the loop conditions are checked
            // again before copying.
            fill_pcm_buffer(decoder);
            continue;
        }
        // Sized only now because the channel count is unknown until a frame has been decoded. The
        // zeros pad a short last step with silence.
        if (read == 0) output.assign(static_cast<size_t>(channelCount) * kSamplesPerStep, 0);
        const int32_t count =
            std::min(kSamplesPerStep - read, pcmBufferSamples - pcmBufferPosition);
        std::memcpy(output.data() + static_cast<size_t>(read) * channelCount,
                    pcmBuffer.data() + static_cast<size_t>(pcmBufferPosition) * channelCount,
                    static_cast<size_t>(count) * channelCount * sizeof(int16_t));
        read += count;
        pcmBufferPosition += count;
    }
    if (read == 0) output.clear();
    readSamples += read;
    return {read, channelCount};
}

// Replaces the buffer's content with the next decoded frame, or sets the ended flag. It is called
// only once the buffer is used up, since it drops whatever is left.
void AudioStreamingPartInternal::fill_pcm_buffer(AudioStreamingPartPersistentDecoder& decoder) {
    pcmBufferPosition = 0;
    pcmBufferSamples = 0;
    const AVStream* stream = format->streams[streamIndex];
    while (!ended) {
        if (av_read_frame(format.get(), packet.get()) < 0) {
            // A failed read counts as the end of the data. The resampler may still hold samples,
            // so the part ends only when draining yields nothing.
            if (!drain_resampler()) ended = true;
            return;
        }
        if (packet->stream_index != streamIndex) {
            av_packet_unref(packet.get());
            continue;
        }
        const int result =
            decoder.decode(codecParameters.get(), stream->time_base, packet.get(), frame.get());
        // Released before the result is examined, so the early exits below cannot leak the packet.
        av_packet_unref(packet.get());
        // The decoder needs more input before it can return a frame.
        if (result == AVERROR(EAGAIN)) continue;
        if (result != 0) {
            ended = true;
            return;
        }
        const int32_t channels = frame->ch_layout.nb_channels;
        // The first frame fixes the channel count and the rate. A later change ends the part,
        // because the output size and the resampler depend on them.
        if (channels <= 0 || channels > kMaxChannels ||
            (channelCount != 0 && channels != channelCount) ||
            (sampleRate != 0 && frame->sample_rate != sampleRate)) {
            ended = true;
            return;
        }
        channelCount = channels;
        sampleRate = frame->sample_rate;
        const bool resample = sampleRate > 0 && sampleRate != kSampleRate;
        if (resample && (sampleRate < kMinSampleRate || sampleRate > kMaxSampleRate)) {
            ended = true;
            return;
        }
        if (!(resample ? resample_frame(frame.get(), channels)
                       : convert_frame(frame.get(), channels))) {
            RTC_LOG(LS_ERROR) << "Unexpected sample_fmt";
            ended = true;
        }
        return;
    }
}

namespace {

// The two converters handle only these formats, interleaved or planar.
bool is_convertible(AVSampleFormat format) {
    return format == AV_SAMPLE_FMT_S16 || format == AV_SAMPLE_FMT_S16P ||
           format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP;
}

}  // namespace

bool AudioStreamingPartInternal::resample_frame(const AVFrame* decoded, int32_t channels) {
    const auto format = static_cast<AVSampleFormat>(decoded->format);
    if (!is_convertible(format)) return false;
    // Created from the first frame and kept, as it carries samples over from one frame to the
    // next.
    if (!resampler) {
        AVChannelLayout layout;
        av_channel_layout_default(&layout, channels);
        SwrContext* made = nullptr;
        const bool ok = swr_alloc_set_opts2(&made, &layout, AV_SAMPLE_FMT_S16, kSampleRate, &layout,
                                            format, decoded->sample_rate, 0, nullptr) >= 0 &&
                        swr_init(made) >= 0;
        // Ownership is taken before the check, so a context that failed to initialise is freed
        // too.
        resampler.reset(made);
        if (!ok) return false;
    }
    // An upper bound that includes samples held back earlier. For 1024 samples at 44.1 kHz the
    // output is about 1115, and the count actually converted is what gets stored.
    const int capacity = swr_get_out_samples(resampler.get(), std::max(decoded->nb_samples, 0));
    if (capacity < 0) return false;
    const size_t total = static_cast<size_t>(capacity) * channels;
    if (pcmBuffer.size() < total) pcmBuffer.resize(total);
    auto* out = reinterpret_cast<uint8_t*>(pcmBuffer.data());
    const int converted =
        swr_convert(resampler.get(), &out, capacity,
                    const_cast<const uint8_t**>(decoded->extended_data), decoded->nb_samples);
    if (converted < 0) return false;
    pcmBufferSamples = converted;
    return true;
}

// Fetches what the resampler still holds after the last packet. False means there is nothing left,
// or that no resampling took place.
bool AudioStreamingPartInternal::drain_resampler() {
    if (!resampler) return false;
    const int capacity = swr_get_out_samples(resampler.get(), 0);
    if (capacity <= 0) return false;
    const size_t total = static_cast<size_t>(capacity) * channelCount;
    if (pcmBuffer.size() < total) pcmBuffer.resize(total);
    auto* out = reinterpret_cast<uint8_t*>(pcmBuffer.data());
    // Null input tells the resampler to flush.
    const int converted = swr_convert(resampler.get(), &out, capacity, nullptr, 0);
    if (converted <= 0) return false;
    pcmBufferSamples = converted;
    return true;
}

// Converts a frame that needs no resampling to interleaved 16-bit samples.
bool AudioStreamingPartInternal::convert_frame(const AVFrame* decoded, int32_t channels) {
    const int32_t samples = std::max(decoded->nb_samples, 0);
    const size_t total = static_cast<size_t>(samples) * channels;
    const auto format = static_cast<AVSampleFormat>(decoded->format);
    if (!is_convertible(format)) return false;
    // The buffer only grows, so it may hold old samples past the end; the stored sample count
    // marks the valid part.
    if (pcmBuffer.size() < total) pcmBuffer.resize(total);
    int16_t* out = pcmBuffer.data();
    switch (format) {
        case AV_SAMPLE_FMT_S16:
            std::memcpy(out, decoded->extended_data[0], total * sizeof(int16_t));
            break;
        case AV_SAMPLE_FMT_S16P:
            for (int32_t c = 0; c < channels; ++c) {
                const auto* plane = reinterpret_cast<const int16_t*>(decoded->extended_data[c]);
                // Interleaves the planes: in stereo, sample 3 of channel 1 lands at 3 * 2 + 1 = 7.
                for (int32_t i = 0; i < samples; ++i) out[i * channels + c] = plane[i];
            }
            break;
        case AV_SAMPLE_FMT_FLT: {
            const auto* in = reinterpret_cast<const float*>(decoded->extended_data[0]);
            for (size_t i = 0; i < total; ++i) out[i] = sample_float_to_int16(in[i]);
            break;
        }
        // Only planar float is left here, as the check above rejects other formats.
        default:
            for (int32_t c = 0; c < channels; ++c) {
                const auto* plane = reinterpret_cast<const float*>(decoded->extended_data[c]);
                for (int32_t i = 0; i < samples; ++i) {
                    out[i * channels + c] = sample_float_to_int16(plane[i]);
                }
            }
            break;
    }
    pcmBufferSamples = samples;
    return true;
}

}  // namespace wrtc::interfaces::mtproto
