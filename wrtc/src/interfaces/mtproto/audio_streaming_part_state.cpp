/*
 * Turns one audio part into successive slices of 16-bit PCM per source, each counted as 10 ms. The
 * constructor reads the part's channel updates and picks the sources to play. Each
 * get_10ms_per_channel call then applies the updates due at the current frame, reads interleaved
 * samples through the caller's decoder and splits them by source. A unified stream has no such
 * choice: its channels are handed out by number. A read without samples ends the part for good.
 */
#include <algorithm>
#include <wrtc/interfaces/mtproto/audio_streaming_part_state.hpp>

#include "kit/base/logging.h"

namespace wrtc::interfaces::mtproto {

namespace {
constexpr int32_t kStepMs = 10;
}  // namespace

AudioStreamingPartState::AudioStreamingPartState(std::vector<uint8_t>&& data,
                                                 const std::string& container, bool isUnifiedStream)
    : isUnifiedStream(isUnifiedStream),
      internal(std::make_unique<AudioStreamingPartInternal>(std::move(data), container)) {
    const auto& updates = internal->get_channel_updates();
    // A group part without updates names no source to play, so it ends before the first read.
    if (!isUnifiedStream && updates.empty()) {
        ended = true;
        return;
    }
    remainingMs = internal->get_duration_in_milliseconds();
    // The first sources the updates name, in their order.
    std::set<uint32_t> named;
    for (const auto& update : updates) {
        // Counts distinct sources, so repeated updates for one source do not set off the warning
        // below.
        named.insert(update.ssrc);
        if (ssrcs.size() < kMaxSources) ssrcs.insert(update.ssrc);
    }
    if (named.size() > ssrcs.size()) {
        RTC_LOG(LS_WARNING) << "Broadcast audio part names " << named.size()
                            << " sources, only the first " << kMaxSources << " are played";
    }
}

std::map<std::string, int32_t> AudioStreamingPartState::get_endpoint_mapping() const {
    return internal->get_endpoint_mapping();
}

// Removes the source's old channel and the channel's old source, so the mapping stays one to one.
// With 7 on channel 0 and 9 on channel 1, moving 7 to channel 1 leaves only that entry, and 9 is
// silent.
void AudioStreamingPartState::update_current_mapping(uint32_t ssrc, int32_t channelIndex) {
    std::erase_if(currentMapping, [&](const ChannelMapping& entry) {
        return entry.ssrc == ssrc || entry.channelIndex == channelIndex;
    });
    currentMapping.push_back({ssrc, channelIndex});
}

std::optional<int32_t> AudioStreamingPartState::get_current_mapped_channel_index(
    uint32_t ssrc) const {
    for (const auto& entry : currentMapping) {
        if (entry.ssrc == ssrc) return entry.channelIndex;
    }
    return std::nullopt;
}

std::vector<AudioStreamingPartState::Channel> AudioStreamingPartState::get_10ms_per_channel(
    AudioStreamingPartPersistentDecoder& decoder) {
    if (ended) return {};
    // Updates come before the read because they describe the very samples it returns.
    for (const auto& update : internal->get_channel_updates()) {
        if (update.frameIndex != frameIndex) continue;
        if (ssrcs.contains(update.ssrc)) {
            update_current_mapping(update.ssrc, update.channelIndex);
        } else {
            // The channel now carries a source that is not played: whoever had it goes silent.
            std::erase_if(currentMapping, [&](const ChannelMapping& entry) {
                return entry.channelIndex == update.channelIndex;
            });
        }
    }
    const auto read = internal->read_pcm(decoder, pcm);
    const int32_t samples = read.first;
    const int32_t channels = read.second;
    if (samples < 1) {
        ended = true;
        return {};
    }
    const auto channelSamples = [&](int32_t channel) {
        std::vector<int16_t> out(static_cast<size_t>(samples));
        for (int32_t i = 0; i < samples; ++i) {
            // Samples are interleaved: with 2 channels, sample 3 of channel 1 is at 3 * 2 + 1 = 7.
            out[i] = pcm[static_cast<size_t>(i) * channels + channel];
        }
        return out;
    };
    std::vector<Channel> result;
    if (isUnifiedStream) {
        for (int32_t c = 0; c < channels; ++c) {
            result.push_back({static_cast<uint32_t>(c + 1), channelSamples(c)});
        }
    } else {
        for (const uint32_t ssrc : ssrcs) {
            const auto index = get_current_mapped_channel_index(ssrc);
            if (index && *index >= 0 && *index < channels) {
                result.push_back({ssrc, channelSamples(*index)});
            } else {
                // A played source without a valid channel gets silence of the same length, so each
                // slice has an entry for every played source.
                result.push_back({ssrc, std::vector<int16_t>(static_cast<size_t>(samples), 0)});
            }
        }
    }
    // Only a count for callers, held at 0; the part ends through an empty read, not through this.
    remainingMs = std::max(remainingMs - kStepMs, 0);
    ++frameIndex;
    return result;
}

}  // namespace wrtc::interfaces::mtproto
