/*
 * Derives a frame's size, rate and duration from the stored video description. The getters read it
 * afresh on each call and give 0 when there is none. set_config stores a description and calls
 * clear() only when the stored value changed.
 */
#include "media/video_sink.hpp"

#include "kit/base/logging.h"
#include "media/raw_format.hpp"

namespace sonorix::media {

namespace {
constexpr double kMicrosPerSecond = 1'000'000.0;
constexpr uint64_t kNanosPerMicro = 1000;
} // namespace

// Two descriptions of equal size and rate still differ when their input or media source does.
bool same_media(const VideoDescription& a, const VideoDescription& b) {
    return a.width == b.width && a.height == b.height && a.fps == b.fps && a.input == b.input &&
           a.mediaSource == b.mediaSource;
}

uint64_t VideoSink::frame_size() const {
    return config.read([](const std::optional<VideoDescription>& c) -> uint64_t {
        return c ? i420_frame_bytes(c->width, c->height) : 0;
    });
}

uint64_t VideoSink::frame_rate() const {
    return config.read(
        [](const std::optional<VideoDescription>& c) -> uint64_t { return c ? c->fps : 0; });
}

uint64_t VideoSink::frame_time() const {
    return config.read([](const std::optional<VideoDescription>& c) -> uint64_t {
        // Dividing by 0 fps would give infinity, and converting that to an integer is undefined.
        if (!c || c->fps == 0) {
            return 0;
        }
        // The cast drops the fraction before the scaling to nanoseconds: 30 fps gives 33,333 µs
        // and so 33,333,000 ns, not 33,333,333.
        return static_cast<uint64_t>(kMicrosPerSecond / c->fps) * kNanosPerMicro;
    });
}

bool VideoSink::set_config(const std::optional<VideoDescription>& description) {
    if (!config.set(description)) {
        return false;
    }
    clear();
    if (description) {
        if (description->width < 1 && description->height < 1 && description->fps == 0) {
            RTC_LOG(LS_INFO) << "VideoSink configured with auto resolution";
        } else {
            RTC_LOG(LS_INFO) << "VideoSink configured with " << description->width << "x"
                             << description->height << "@" << static_cast<int>(description->fps)
                             << "fps";
        }
    }
    return true;
}

std::optional<VideoDescription> VideoSink::get_config() const {
    return config.get();
}

} // namespace sonorix::media
