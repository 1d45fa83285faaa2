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

// What a call can carry, so that no description makes a reader, writer or receiver allocate
// without bound: audio from 8 to 192 kHz with 1 to 8 channels; pictures up to 8192 pixels a
// side at up to 120 fps, and at most kMaxVideoPixelRate pixels a second over all. A width or
// height below 1 (a playback size taken from the source) counts as 0.
bool within_limits(const AudioDescription& description);
bool within_limits(const VideoDescription& description);

// The widest and tallest picture a description may ask for, and so the largest a pushed frame
// may carry.
inline constexpr int kMaxVideoExtent = 8192;
// The narrowest and lowest picture that every encoder of a call sends whole: H.264 encodes
// nothing below 16 pixels a side, VP8 and VP9 drop many of the pictures with a side of 2, and no
// encoder gets a picture with a side of 1 (sides are sent cut to even).
inline constexpr int kMinSentVideoExtent = 16;

// Whether a pushed picture of this size is one a call sends: each side from
// kMinSentVideoExtent to kMaxVideoExtent.
bool within_send_limits(int width, int height);

// 8192 × 4320 pictures 30 times a second, 8K at the rate it is filmed: every size at the rates
// it is used at fits (4K up to 120 fps, 1080p at any rate), and it is already more than a
// call's encoders send in real time. A file or command reader reads a tenth of a second at a
// time, so one read holds at most about 160 MB, where 8192 × 8192 at 120 fps needed 1.2 GB.
inline constexpr uint64_t kMaxVideoPixelRate = uint64_t{8192} * 4320 * 30;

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
