#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "media/media_source.hpp"

namespace sonorix::media {

// What one device of a call sends or plays. Plain copyable values; the sinks keep one each as
// their configuration.
class BaseMediaDescription {
public:
    std::string input; // a path, a command line or device metadata, by media source kind
    MediaSource mediaSource = MediaSource::UNKNOWN;
    bool keepOpen = false;

    BaseMediaDescription() = default;
    BaseMediaDescription(std::string input, MediaSource mediaSource, bool keepOpen);
    BaseMediaDescription(const BaseMediaDescription&) = default;
    BaseMediaDescription(BaseMediaDescription&&) = default;
    BaseMediaDescription& operator=(const BaseMediaDescription&) = default;
    BaseMediaDescription& operator=(BaseMediaDescription&&) = default;
    virtual ~BaseMediaDescription() = default;
};

class AudioDescription : public BaseMediaDescription {
public:
    uint32_t sampleRate = 0; // samples per second per channel
    uint8_t channelCount = 0;

    AudioDescription() = default;
    AudioDescription(MediaSource mediaSource, std::string input, uint32_t sampleRate,
                     uint8_t channelCount, bool keepOpen = false);
};

class VideoDescription : public BaseMediaDescription {
public:
    // In a playback description a width or height below 1 means "as received".
    int16_t width = 0;
    int16_t height = 0;
    uint8_t fps = 0;

    VideoDescription() = default;
    VideoDescription(MediaSource mediaSource, std::string input, int16_t width, int16_t height,
                     uint8_t fps, bool keepOpen = false);
};

// What one mode of a call uses; an absent part means the device has no media in that mode.
class MediaDescription {
public:
    std::optional<AudioDescription> microphone;
    std::optional<AudioDescription> speaker;
    std::optional<VideoDescription> camera;
    std::optional<VideoDescription> screen;

    MediaDescription() = default;
    MediaDescription(const std::optional<AudioDescription>& microphone,
                     const std::optional<AudioDescription>& speaker,
                     const std::optional<VideoDescription>& camera,
                     const std::optional<VideoDescription>& screen);
};

} // namespace sonorix::media
