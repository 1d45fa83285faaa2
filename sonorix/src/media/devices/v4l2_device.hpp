#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sonorix::media::devices {

// One opened V4L2 video node: what the camera backend asks of it. Tests put a fake device in
// its place.
class V4l2Device {
public:
    enum class Wait { READY, STOPPED, TIMEOUT, FAILED };

    virtual ~V4l2Device() = default;

    // ioctl(2) on the node, repeated on EINTR; -1 with errno set on failure.
    virtual int control(unsigned long request, void* argument) = 0;
    // Maps a driver buffer; null on failure.
    virtual void* map(size_t length, int64_t offset) = 0;
    virtual void unmap(void* address, size_t length) = 0;
    // Waits until a filled buffer can be dequeued, or until `stopFd` becomes readable.
    virtual Wait wait(int stopFd, int timeoutMs) = 0;
};

// Opens a node such as /dev/video0 for capture, non-blocking; null with errno set when it cannot
// be opened.
std::unique_ptr<V4l2Device> open_v4l2_device(const std::string& path);

} // namespace sonorix::media::devices
