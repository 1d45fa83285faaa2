#pragma once

#include <atomic>
#include <cstdint>

namespace sonorix::media {

// The stream manager's endpoint for one mode and device: it defines the raw frame format that
// the device's reader or writer uses and counts the frames that pass.
class BaseSink {
public:
    virtual ~BaseSink() = default;

    virtual uint64_t frame_size() const = 0; // bytes per frame
    virtual uint64_t frame_rate() const = 0; // frames per second
    virtual uint64_t frame_time() const = 0; // nanoseconds per frame

    // Whole seconds of media passed, truncated.
    uint64_t time() const;
    // Nanoseconds of media passed.
    uint64_t nano_time() const;
    void clear();

protected:
    // Counted on the thread that passes frames, read by the stream manager's queries.
    std::atomic<uint64_t> frames{0};
};

} // namespace sonorix::media
