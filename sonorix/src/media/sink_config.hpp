#pragma once

#include <mutex>
#include <optional>

#include "media/media_description.hpp"

namespace sonorix::media {

// Whether two descriptions name the same media: the same format and the same input.
bool same_media(const AudioDescription& a, const AudioDescription& b);
bool same_media(const VideoDescription& a, const VideoDescription& b);

// A sink's configuration: the description it was last given, under a lock of its own. The
// stream manager changes it while the playout, decoding or capture threads read the frame format
// from it.
template <typename Description>
class SinkConfig {
public:
    // Stores `next` unless it changes nothing: both absent, or both present with the new one
    // keeping its source open (keepOpen) on the same media. Returns whether it was stored.
    bool set(const std::optional<Description>& next) {
        std::lock_guard lock(mutex_);
        if (!next && !config_) {
            return false;
        }
        if (next && config_ && next->keepOpen && same_media(*config_, *next)) {
            return false;
        }
        config_ = next;
        return true;
    }

    std::optional<Description> get() const {
        std::lock_guard lock(mutex_);
        return config_;
    }

    // Calls read(const std::optional<Description>&) under the lock and returns its result.
    template <typename Read>
    auto read(Read&& read) const {
        std::lock_guard lock(mutex_);
        return read(config_);
    }

private:
    mutable std::mutex mutex_;
    std::optional<Description> config_;
};

} // namespace sonorix::media
