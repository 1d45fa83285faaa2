// A V4L2 video node in memory, for the camera tests: the unit tests hand it to the V4L2 backend as
// its device, and the preloaded fake node of the script tests answers a process's requests to
// /dev/video* with it.
#pragma once

#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/devices/v4l2_device.hpp"

namespace sonorix::media::devices::fake_v4l2 {

// A V4L2 node in memory: its formats, its current format, buffers the test fills, and the faults
// it is told to show.
struct FakeNode {
    struct Format {
        uint32_t pixelFormat;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;  // discrete
        std::optional<v4l2_frmsize_stepwise> stepwise;
        std::vector<v4l2_fract> intervals;  // discrete
        std::optional<v4l2_frmival_stepwise> intervalRange;
    };

    std::mutex mutex;
    int openError = 0;       // what opening the node fails with; 0: it opens
    bool unplugged = false;  // every wait and request fails, as a node whose camera is gone
    // The set-up requests (setting the format or rate, buffers, queueing, stream on) answered
    // before every later one fails with `setupError`, as when the camera goes or is taken by
    // another program meanwhile; none: all are answered.
    std::optional<size_t> setupAnswered;
    int setupError = ENODEV;
    size_t setupRequests = 0;              // made so far
    std::map<unsigned long, int> refused;  // requests that fail with the error given, alone
    std::string card = "Fake camera";
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<Format> formats;
    v4l2_pix_format current{};
    v4l2_fract interval{1, 30};
    uint32_t bytesPerLine = 0;  // 0: as packed as the format allows
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;
    std::deque<std::pair<uint32_t, uint32_t>> ready;  // index, bytes used
    bool streaming = false;
    int setFormats = 0;

    // Puts a captured picture into the next queued buffer; false when none is queued.
    bool capture(const std::vector<uint8_t>& bytes) {
        std::lock_guard lock(mutex);
        if (queued.empty() || !streaming) return false;
        const uint32_t index = queued.front();
        queued.pop_front();
        std::copy(bytes.begin(), bytes.end(), buffers[index].begin());
        ready.emplace_back(index, static_cast<uint32_t>(bytes.size()));
        return true;
    }
};

class FakeV4l2Device : public V4l2Device {
public:
    explicit FakeV4l2Device(FakeNode& node) : node_(node) {}

    int control(unsigned long request, void* argument) override {
        std::lock_guard lock(node_.mutex);
        const int result = node_.unplugged ? ENODEV : fault(request);
        const int answer = result != 0 ? result : handle(request, argument);
        if (answer != 0) errno = answer;
        return answer == 0 ? 0 : -1;
    }

    void* map(size_t, int64_t offset) override {
        std::lock_guard lock(node_.mutex);
        return node_.buffers.at(static_cast<size_t>(offset)).data();
    }
    void unmap(void*, size_t) override {}
    Wait wait(int stopFd, int timeoutMs) override {
        for (int waited = 0; waited < timeoutMs; waited += 5) {
            {
                std::lock_guard lock(node_.mutex);
                if (node_.unplugged) return Wait::FAILED;
                if (!node_.ready.empty()) return Wait::READY;
            }
            pollfd p{stopFd, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) return Wait::STOPPED;
        }
        return Wait::TIMEOUT;
    }

private:
    static bool is_setup(unsigned long request) {
        return request == VIDIOC_S_FMT || request == VIDIOC_S_PARM || request == VIDIOC_REQBUFS ||
               request == VIDIOC_QUERYBUF || request == VIDIOC_QBUF || request == VIDIOC_STREAMON;
    }

    // The error a request meets by the node's faults; 0: none.
    int fault(unsigned long request) {
        if (const auto found = node_.refused.find(request); found != node_.refused.end()) {
            return found->second;
        }
        if (is_setup(request) && node_.setupAnswered &&
            node_.setupRequests++ >= *node_.setupAnswered) {
            return node_.setupError;
        }
        return 0;
    }

    const FakeNode::Format* find(uint32_t pixelFormat) const {
        for (const auto& f : node_.formats) {
            if (f.pixelFormat == pixelFormat) return &f;
        }
        return nullptr;
    }

    int handle(unsigned long request, void* argument) {
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* cap = static_cast<v4l2_capability*>(argument);
                *cap = {};
                std::memcpy(cap->card, node_.card.data(),
                            std::min(node_.card.size(), sizeof(cap->card) - 1));
                cap->capabilities = node_.caps | V4L2_CAP_DEVICE_CAPS;
                cap->device_caps = node_.caps;
                return 0;
            }
            case VIDIOC_ENUM_FMT: {
                auto* description = static_cast<v4l2_fmtdesc*>(argument);
                if (description->index >= node_.formats.size()) return EINVAL;
                description->pixelformat = node_.formats[description->index].pixelFormat;
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* size = static_cast<v4l2_frmsizeenum*>(argument);
                const auto* f = find(size->pixel_format);
                if (f == nullptr) return EINVAL;
                if (f->stepwise) {
                    if (size->index > 0) return EINVAL;
                    size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                    size->stepwise = *f->stepwise;
                    return 0;
                }
                if (size->index >= f->sizes.size()) return EINVAL;
                size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                size->discrete = {f->sizes[size->index].first, f->sizes[size->index].second};
                return 0;
            }
            case VIDIOC_ENUM_FRAMEINTERVALS: {
                auto* interval = static_cast<v4l2_frmivalenum*>(argument);
                const auto* f = find(interval->pixel_format);
                if (f == nullptr) return EINVAL;
                if (f->intervalRange) {
                    if (interval->index > 0) return EINVAL;
                    interval->type = V4L2_FRMIVAL_TYPE_STEPWISE;
                    interval->stepwise = *f->intervalRange;
                    return 0;
                }
                if (interval->index >= f->intervals.size()) return EINVAL;
                interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                interval->discrete = f->intervals[interval->index];
                return 0;
            }
            case VIDIOC_G_FMT:
                static_cast<v4l2_format*>(argument)->fmt.pix = node_.current;
                return 0;
            case VIDIOC_S_FMT: {
                auto& pix = static_cast<v4l2_format*>(argument)->fmt.pix;
                pix.bytesperline = node_.bytesPerLine;
                node_.current = pix;
                ++node_.setFormats;
                return 0;
            }
            case VIDIOC_G_PARM:
                static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe = node_.interval;
                return 0;
            case VIDIOC_S_PARM:
                node_.interval = static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe;
                return 0;
            case VIDIOC_REQBUFS: {
                auto* request = static_cast<v4l2_requestbuffers*>(argument);
                node_.buffers.assign(
                    request->count,
                    std::vector<uint8_t>(node_.current.width * node_.current.height * 4));
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                if (buffer->index >= node_.buffers.size()) return EINVAL;
                buffer->length = static_cast<uint32_t>(node_.buffers[buffer->index].size());
                buffer->m.offset = buffer->index;
                return 0;
            }
            case VIDIOC_QBUF:
                node_.queued.push_back(static_cast<v4l2_buffer*>(argument)->index);
                return 0;
            case VIDIOC_DQBUF: {
                if (node_.ready.empty()) return EAGAIN;
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                buffer->index = node_.ready.front().first;
                buffer->bytesused = node_.ready.front().second;
                node_.ready.pop_front();
                return 0;
            }
            case VIDIOC_STREAMON:
                node_.streaming = true;
                return 0;
            case VIDIOC_STREAMOFF:
                node_.streaming = false;
                node_.queued.clear();
                node_.ready.clear();
                return 0;
            default:
                return ENOTTY;
        }
    }

    FakeNode& node_;
};

}  // namespace sonorix::media::devices::fake_v4l2
