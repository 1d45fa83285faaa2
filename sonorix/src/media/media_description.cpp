/*
 * Builds the media descriptions and decides which formats and picture sizes a call accepts. The
 * constructors store what they are given unchecked, so a description is only known to be in range
 * after within_limits has passed it. Pushed pictures have their own test, within_send_limits,
 * which looks at the size alone.
 */
#include "media/media_description.hpp"

#include <utility>

namespace sonorix::media {

BaseMediaDescription::BaseMediaDescription(std::string input, MediaSource mediaSource,
                                           bool keepOpen)
    : input(std::move(input)), mediaSource(mediaSource), keepOpen(keepOpen) {}

AudioDescription::AudioDescription(MediaSource mediaSource, std::string input,
                                   uint32_t sampleRate, uint8_t channelCount, bool keepOpen)
    : BaseMediaDescription(std::move(input), mediaSource, keepOpen),
      sampleRate(sampleRate),
      channelCount(channelCount) {}

VideoDescription::VideoDescription(MediaSource mediaSource, std::string input, int16_t width,
                                   int16_t height, uint8_t fps, bool keepOpen)
    : BaseMediaDescription(std::move(input), mediaSource, keepOpen),
      width(width),
      height(height),
      fps(fps) {}

namespace {
constexpr uint32_t kMinSampleRate = 8000;
constexpr uint32_t kMaxSampleRate = 192000;
constexpr uint8_t kMaxChannels = 8;
constexpr uint8_t kMaxFps = 120;
} // namespace

bool within_limits(const AudioDescription& description) {
    // Both ends are inclusive. A default-constructed description, with rate and channels at 0, is
    // refused.
    return description.sampleRate >= kMinSampleRate && description.sampleRate <= kMaxSampleRate &&
           description.channelCount >= 1 && description.channelCount <= kMaxChannels;
}

bool within_limits(const VideoDescription& description) {
    // Only upper bounds are tested here: a size below 1 or an fps of 0 passes, so a caller that
    // needs a real size must check for it, as MediaSourceFactory::from_input does.
    if (description.width > kMaxVideoExtent || description.height > kMaxVideoExtent ||
        description.fps > kMaxFps) {
        return false;
    }
    // Each factor is below 2^14, 2^14 and 2^8: the product fits in 64 bits with room to spare.
    const uint64_t width = description.width > 0 ? static_cast<uint64_t>(description.width) : 0;
    const uint64_t height = description.height > 0 ? static_cast<uint64_t>(description.height) : 0;
    // The sides and the rate can each be in range and still fail together: 8192 × 8192 passes at
    // 15 fps (1,006,632,960 pixels a second) but not at 16 (1,073,741,824), the limit being
    // 1,061,683,200.
    return width * height * description.fps <= kMaxVideoPixelRate;
}

bool within_send_limits(int width, int height) {
    return width >= kMinSentVideoExtent && width <= kMaxVideoExtent &&
           height >= kMinSentVideoExtent && height <= kMaxVideoExtent;
}

MediaDescription::MediaDescription(const std::optional<AudioDescription>& microphone,
                                   const std::optional<AudioDescription>& speaker,
                                   const std::optional<VideoDescription>& camera,
                                   const std::optional<VideoDescription>& screen)
    : microphone(microphone), speaker(speaker), camera(camera), screen(screen) {}

} // namespace sonorix::media
