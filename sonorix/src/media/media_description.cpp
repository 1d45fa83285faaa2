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

MediaDescription::MediaDescription(const std::optional<AudioDescription>& microphone,
                                   const std::optional<AudioDescription>& speaker,
                                   const std::optional<VideoDescription>& camera,
                                   const std::optional<VideoDescription>& screen)
    : microphone(microphone), speaker(speaker), camera(camera), screen(screen) {}

} // namespace sonorix::media
