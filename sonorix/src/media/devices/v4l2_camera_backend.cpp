/*
 * Finds cameras among the video nodes, reports what they offer and captures from one by
 * memory-mapped streaming. The queries open a node for the length of one call, while a capturer
 * keeps its own handle from start to stop. Starting sets the format and rate, maps and queues
 * buffers, turns streaming on and then spawns a thread. That thread waits for a filled buffer,
 * converts it to I420 for the delegate and gives the buffer back to the driver. Stopping signals
 * an event, joins the thread and only then frees what it used.
 */
#include "media/devices/v4l2_camera_backend.hpp"

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include "io/unique_fd.hpp"
#include "kit/base/logging.h"
#include "kit/base/platform_thread.h"

namespace sonorix::media::devices {

namespace {

// Must agree with the cases of convert: a format listed here without a case there would be offered
// and started, but its pictures would be dropped.
constexpr uint32_t kConvertible[] = {V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_UYVY,  V4L2_PIX_FMT_NV12,
                                     V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG};
// Sizes offered from a driver's continuous or stepwise range, where they fit in it.
constexpr std::pair<uint32_t, uint32_t> kCommonSizes[] = {
    {320, 240}, {640, 360}, {640, 480}, {800, 600}, {1280, 720}, {1920, 1080}, {3840, 2160}};
// A request only; the driver may grant another number, which prepare reads back.
constexpr uint32_t kBufferCount = 4;
constexpr int kWaitMs = 1000;
constexpr const char* kNodePrefix = "video";

bool convertible(uint32_t pixelFormat) {
    return std::find(std::begin(kConvertible), std::end(kConvertible), pixelFormat) !=
           std::end(kConvertible);
}

// Takes the sequence length from the lead byte, then checks that the following bytes are
// continuations. For 0xC3 0xA9 the lead gives 0xC3 >> 5 = 6, so length 2, and 0xA9 >> 6 = 2
// passes. Text that ends right after 0xC3 is refused.
bool valid_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
        }
        i += length;
    }
    return true;
}

// Turns seconds per frame into frames per second: 1/30 gives 30 and 1001/30000 gives about 29.97.
// A zero numerator gives 0, which callers reading a single interval take as no rate.
double rate_of(const v4l2_fract& interval) {
    return interval.numerator == 0 ? 0 : static_cast<double>(interval.denominator) / interval.numerator;
}

// The name of a node that captures single-planar pictures by streaming; none otherwise.
std::optional<std::string> capture_card(V4l2Device& device) {
    v4l2_capability capability{};
    if (device.control(VIDIOC_QUERYCAP, &capability) != 0) {
        return std::nullopt;
    }
    // One camera can have several nodes. The capabilities field covers the whole device, while
    // device_caps, where present, covers only the opened node, so a metadata node is not mistaken
    // for a capture node.
    const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                              ? capability.device_caps
                              : capability.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) {
        return std::nullopt;
    }
    const auto* card = reinterpret_cast<const char*>(capability.card);
    // The card field is a fixed-size array, so the search for its terminator is bounded by that
    // size.
    std::string name(card, strnlen(card, sizeof(capability.card)));
    if (!valid_utf8(name)) {
        return std::nullopt;
    }
    return name;
}

// Folds the listed frame intervals into a single range: discrete rates of 15 and 30 become 15 to
// 30. The result is empty when the driver lists no usable interval.
std::vector<FrameRateRange> rates_of(V4l2Device& device, uint32_t pixelFormat, uint32_t width,
                                     uint32_t height) {
    v4l2_frmivalenum interval{};
    interval.pixel_format = pixelFormat;
    interval.width = width;
    interval.height = height;
    double lowest = std::numeric_limits<double>::max();
    double highest = 0;
    for (interval.index = 0; device.control(VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0;
         ++interval.index) {
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            const double rate = rate_of(interval.discrete);
            if (rate > 0) {
                lowest = std::min(lowest, rate);
                highest = std::max(highest, rate);
            }
            continue;
        }
        // A continuous or stepwise range is the only entry: the longest interval is the lowest
        // rate.
        lowest = std::min(lowest, rate_of(interval.stepwise.max));
        highest = std::max(highest, rate_of(interval.stepwise.min));
        break;
    }
    if (highest <= 0) {
        return {};
    }
    return {{lowest, highest}};
}

// The device, buffers and format fields are written before the thread starts and released after it
// is joined, so they need no lock. The delegate is called on that thread and must outlive this
// object.
class V4l2Capturer final : public CameraCapturer {
public:
    V4l2Capturer(std::string path, V4l2CameraBackend::OpenNode open,
                 CameraCaptureDelegate& delegate)
        : path_(std::move(path)), open_(std::move(open)), delegate_(delegate) {}
    ~V4l2Capturer() override { stop(); }

    std::optional<std::string> start(const CameraFormat& format, int fps) override {
        stop();
        // A failure can leave the node open, buffers mapped or streaming on, and release undoes
        // whichever part was done. The message is already built by then, so the clean-up cannot
        // change its errno.
        if (auto failed = prepare(format, fps)) {
            release();
            return failed;
        }
        thread_ = webrtc::PlatformThread::SpawnJoinable(
            [this] { run(); }, "V4l2Camera",
            webrtc::ThreadAttributes().SetPriority(webrtc::ThreadPriority::kHigh));
        return std::nullopt;
    }

    // The event wakes a thread blocked in its wait. Joining comes before release because the
    // thread may still be reading a mapped buffer. A thread that ended by itself after a failure
    // is joined here too.
    void stop() override {
        if (!thread_.empty()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof(one));
            thread_.Finalize();
        }
        release();
    }

private:
    // One mapped driver buffer. Its position in buffers_ equals the driver's buffer index, which
    // deliver relies on; the length is needed again to unmap it.
    struct Buffer {
        void* address = nullptr;
        size_t length = 0;
    };

    // What failed, with the reason errno gives.
    static std::string failure(const char* what) {
        // Copied first, since building the string may itself change errno.
        const int error = errno;
        return std::string(what) + ": " + std::strerror(error);
    }

    // Opens the node and sets it streaming in the format; what failed, if anything.
    std::optional<std::string> prepare(const CameraFormat& format, int fps) {
        // A fresh handle for each start; release closes it.
        device_ = open_(path_);
        if (device_ == nullptr) {
            return failure("cannot open it");
        }
        v4l2_format wanted{};
        wanted.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        wanted.fmt.pix.width = static_cast<uint32_t>(format.width);
        wanted.fmt.pix.height = static_cast<uint32_t>(format.height);
        wanted.fmt.pix.pixelformat = format.pixelFormat;
        wanted.fmt.pix.field = V4L2_FIELD_ANY;
        if (device_->control(VIDIOC_S_FMT, &wanted) != 0) {
            return failure("cannot set the format");
        }
        // The driver may have adjusted the format; pictures are taken as it says.
        pixelFormat_ = wanted.fmt.pix.pixelformat;
        width_ = static_cast<int>(wanted.fmt.pix.width);
        height_ = static_cast<int>(wanted.fmt.pix.height);
        bytesPerLine_ = wanted.fmt.pix.bytesperline;
        if (!convertible(pixelFormat_) || width_ <= 0 || height_ <= 0) {
            return "the driver set a format that cannot be converted";
        }
        v4l2_streamparm parameters{};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The rate is given as seconds per frame, so 30 fps becomes 1/30. The lower bound of 1
        // keeps the denominator from being zero.
        parameters.parm.capture.timeperframe = {1, static_cast<uint32_t>(std::max(fps, 1))};
        // A driver without a settable rate keeps its own and says so (ENOTTY, or EINVAL from
        // older kernels); any other refusal is the camera failing.
        if (device_->control(VIDIOC_S_PARM, &parameters) != 0 && errno != ENOTTY &&
            errno != EINVAL) {
            return failure("cannot set the frame rate");
        }

        v4l2_requestbuffers request{};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (device_->control(VIDIOC_REQBUFS, &request) != 0) {
            return failure("cannot get buffers");
        }
        if (request.count == 0) {
            return "the driver gave no buffers";
        }
        // The query supplies the length and offset that the mapping needs. Buffers are queued
        // before streaming starts, so the driver has somewhere to put the first pictures.
        for (uint32_t index = 0; index < request.count; ++index) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = index;
            if (device_->control(VIDIOC_QUERYBUF, &buffer) != 0) {
                return failure("cannot query a buffer");
            }
            void* address = device_->map(buffer.length, buffer.m.offset);
            if (address == nullptr) {
                return failure("cannot map a buffer");
            }
            // Recorded before it is queued, so that release unmaps it even if queueing fails.
            buffers_.push_back({address, buffer.length});
            if (device_->control(VIDIOC_QBUF, &buffer) != 0) {
                return failure("cannot queue a buffer");
            }
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (device_->control(VIDIOC_STREAMON, &type) != 0) {
            return failure("cannot start streaming");
        }
        // Set at once, so that a failure to make the event below still turns streaming off in
        // release.
        streaming_ = true;
        // A new event for each start, so an earlier stop signal cannot end this capture.
        stop_ = io::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stop_.valid()) {
            return failure("cannot make its stop event");
        }
        return std::nullopt;
    }

    // Copes with any stage prepare reached, including nothing opened. Streaming ends before the
    // buffers are unmapped, and the device goes after them because it does the unmapping.
    void release() {
        if (device_ != nullptr && streaming_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            device_->control(VIDIOC_STREAMOFF, &type);
        }
        streaming_ = false;
        for (const Buffer& buffer : buffers_) {
            device_->unmap(buffer.address, buffer.length);
        }
        buffers_.clear();
        device_.reset();
        stop_.reset();
    }

    void run() {
        // Unplugged, the node fails every wait and request (ENODEV): the camera is gone.
        if (const char* failed = capture()) {
            const std::string why = failure(failed);
            RTC_LOG(LS_ERROR) << "Camera " << path_ << ": " << why;
            delegate_.on_end();
        }
    }

    // Captures until stopped (null) or until the camera fails (what failed).
    const char* capture() {
        while (true) {
            const V4l2Device::Wait waited = device_->wait(stop_.get(), kWaitMs);
            if (waited == V4l2Device::Wait::STOPPED) {
                return nullptr;
            }
            // A camera that is silent for a while has not failed, so the wait simply starts again.
            if (waited == V4l2Device::Wait::TIMEOUT) {
                continue;
            }
            if (waited == V4l2Device::Wait::FAILED) {
                return "wait";
            }
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (device_->control(VIDIOC_DQBUF, &buffer) != 0) {
                // No filled buffer was ready after all. None was taken from the driver, so there
                // is none to give back.
                if (errno == EAGAIN) {
                    continue;
                }
                return "capture";
            }
            deliver(buffer);
            // Given back only after deliver has finished reading, because the driver may then
            // overwrite it. This also covers pictures that deliver skipped; otherwise the driver
            // would run out of buffers.
            if (device_->control(VIDIOC_QBUF, &buffer) != 0) {
                return "queue";
            }
        }
    }

    // Drops a picture that is marked as damaged or cannot be converted, and capture goes on with
    // the next one.
    void deliver(const v4l2_buffer& buffer) {
        if (buffer.index >= buffers_.size() || (buffer.flags & V4L2_BUF_FLAG_ERROR) != 0) {
            return;
        }
        const auto picture = webrtc::I420Buffer::Create(width_, height_);
        // Limited to the mapped length, so the size checks in convert never count bytes beyond the
        // mapping.
        const size_t used = std::min<size_t>(buffer.bytesused, buffers_[buffer.index].length);
        if (picture == nullptr ||
            !V4l2CameraBackend::convert(pixelFormat_,
                                        static_cast<const uint8_t*>(buffers_[buffer.index].address),
                                        used, bytesPerLine_, *picture)) {
            return;
        }
        delegate_.on_frame(*picture, webrtc::kVideoRotation_0);
    }

    const std::string path_;
    const V4l2CameraBackend::OpenNode open_;
    CameraCaptureDelegate& delegate_;
    std::unique_ptr<V4l2Device> device_;
    std::vector<Buffer> buffers_;
    bool streaming_ = false;
    io::UniqueFd stop_;
    uint32_t pixelFormat_ = 0;
    int width_ = 0;
    int height_ = 0;
    uint32_t bytesPerLine_ = 0;
    webrtc::PlatformThread thread_;
};

// Sorts by the node's number rather than its text, so video2 comes before video10. If the
// directory cannot be opened the list is empty.
std::vector<std::string> list_video_nodes() {
    std::vector<std::pair<unsigned long, std::string>> nodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
        const std::string name = entry.path().filename().string();
        // Accepts the prefix followed by digits only: video0 passes, while video and video1a are
        // skipped. This leaves a numeric suffix for the conversion below.
        if (name.rfind(kNodePrefix, 0) != 0 || name.size() == std::strlen(kNodePrefix) ||
            name.find_first_not_of("0123456789", std::strlen(kNodePrefix)) != std::string::npos) {
            continue;
        }
        nodes.emplace_back(std::stoul(name.substr(std::strlen(kNodePrefix))), entry.path().string());
    }
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> paths;
    for (auto& node : nodes) paths.push_back(std::move(node.second));
    return paths;
}

} // namespace

V4l2CameraBackend::V4l2CameraBackend() : V4l2CameraBackend(&list_video_nodes, &open_v4l2_device) {}

// The queries and the capturers reach the system through these two functions, so replacing them
// replaces the devices seen.
V4l2CameraBackend::V4l2CameraBackend(ListNodes list, OpenNode open)
    : list_(std::move(list)), open_(std::move(open)) {}

// Opens each node in turn and closes it before the next. The path becomes the camera's id, which
// the other methods open again. A node without a convertible format is left out.
std::vector<CameraDevice> V4l2CameraBackend::devices() {
    std::vector<CameraDevice> cameras;
    for (const std::string& path : list_()) {
        const auto device = open_(path);
        if (device == nullptr) {
            continue;
        }
        if (const auto card = capture_card(*device); card && !read_formats(*device).empty()) {
            cameras.push_back({path, *card});
        }
    }
    return cameras;
}

std::vector<CameraFormat> V4l2CameraBackend::supported_formats(const std::string& uniqueId) {
    const auto device = open_(uniqueId);
    return device != nullptr ? read_formats(*device) : std::vector<CameraFormat>{};
}

// Reads the format the driver has set now without changing it. A known rate becomes a range with
// equal ends; without one the format is still returned, with no ranges.
std::optional<CameraFormat> V4l2CameraBackend::active_format(const std::string& uniqueId) {
    const auto device = open_(uniqueId);
    if (device == nullptr) {
        return std::nullopt;
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (device->control(VIDIOC_G_FMT, &format) != 0 || !convertible(format.fmt.pix.pixelformat)) {
        return std::nullopt;
    }
    CameraFormat active{static_cast<int32_t>(format.fmt.pix.width),
                        static_cast<int32_t>(format.fmt.pix.height), format.fmt.pix.pixelformat,
                        {}};
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (device->control(VIDIOC_G_PARM, &parameters) == 0) {
        if (const double rate = rate_of(parameters.parm.capture.timeperframe); rate > 0) {
            active.frameRateRanges.push_back({rate, rate});
        }
    }
    return active;
}

std::unique_ptr<CameraCapturer> V4l2CameraBackend::make_capturer(
    const std::string& uniqueId, CameraCaptureDelegate& delegate,
    const wrtc::utils::PacingClock& /*clock*/) {
    // The driver sets the pace, so the clock is not used. The node is opened only by start, so an
    // id that cannot be opened is reported there and not here. The capturer holds its own copy of
    // the open function.
    return std::make_unique<V4l2Capturer>(uniqueId, open_, delegate);
}

// Walks three nested driver lists: pixel formats, the sizes of each, and through rates_of the
// intervals of each size. Each list ends when the driver refuses the next index.
std::vector<CameraFormat> V4l2CameraBackend::read_formats(V4l2Device& device) {
    std::vector<CameraFormat> formats;
    const auto add = [&](uint32_t pixelFormat, uint32_t width, uint32_t height) {
        formats.push_back({static_cast<int32_t>(width), static_cast<int32_t>(height), pixelFormat,
                           rates_of(device, pixelFormat, width, height)});
    };
    v4l2_fmtdesc description{};
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (description.index = 0; device.control(VIDIOC_ENUM_FMT, &description) == 0;
         ++description.index) {
        const uint32_t pixelFormat = description.pixelformat;
        if (!convertible(pixelFormat)) {
            continue;
        }
        v4l2_frmsizeenum size{};
        size.pixel_format = pixelFormat;
        for (size.index = 0; device.control(VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                add(pixelFormat, size.discrete.width, size.discrete.height);
                continue;
            }
            const v4l2_frmsize_stepwise& range = size.stepwise;
            // Whether the range can reach a value in whole steps. From 128 in steps of 16, 640
            // fits because 512 is a multiple of 16, but 360 does not, as 232 leaves 8. Testing the
            // lower bound first keeps the unsigned subtraction from wrapping.
            const auto fits = [&](uint32_t value, uint32_t low, uint32_t high, uint32_t step) {
                return value >= low && value <= high && (step <= 1 || (value - low) % step == 0);
            };
            // The largest size is skipped here because it is added after the loop; otherwise a
            // range ending at 1920 by 1080 would list it twice.
            for (const auto& [width, height] : kCommonSizes) {
                if (fits(width, range.min_width, range.max_width, range.step_width) &&
                    fits(height, range.min_height, range.max_height, range.step_height) &&
                    !(width == range.max_width && height == range.max_height)) {
                    add(pixelFormat, width, height);
                }
            }
            add(pixelFormat, range.max_width, range.max_height);
            // A continuous or stepwise range is the driver's only size entry for the format.
            break;
        }
    }
    return formats;
}

// The picture must already have the source's width and height. Returns false when the stride or
// the data is too short for them, before libyuv reads anything, or when libyuv reports an error.
bool V4l2CameraBackend::convert(uint32_t pixelFormat, const uint8_t* data, size_t size,
                                uint32_t bytesPerLine, webrtc::I420Buffer& picture) {
    const int width = picture.width();
    const int height = picture.height();
    uint8_t* y = picture.MutableDataY();
    uint8_t* u = picture.MutableDataU();
    uint8_t* v = picture.MutableDataV();
    const int sy = picture.StrideY();
    const int su = picture.StrideU();
    const int sv = picture.StrideV();
    const size_t rows = static_cast<size_t>(height);
    const size_t chromaRows = (rows + 1) / 2;
    switch (pixelFormat) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY: {
            // Two bytes per pixel; a stride of zero is taken as rows without padding. The last row
            // needs no padding, so 640 by 480 with a stride of 1280 needs 1280 * 479 + 1280 =
            // 614,400 bytes.
            const size_t stride = bytesPerLine != 0 ? bytesPerLine : 2 * static_cast<size_t>(width);
            if (stride < 2 * static_cast<size_t>(width) || size < stride * (rows - 1) + 2 * width) {
                return false;
            }
            const auto s = static_cast<int>(stride);
            return (pixelFormat == V4L2_PIX_FMT_YUYV
                        ? libyuv::YUY2ToI420(data, s, y, sy, u, su, v, sv, width, height)
                        : libyuv::UYVYToI420(data, s, y, sy, u, su, v, sv, width, height)) == 0;
        }
        case V4L2_PIX_FMT_NV12: {
            const size_t stride = bytesPerLine != 0 ? bytesPerLine : static_cast<size_t>(width);
            // Bytes in a row of interleaved U and V pairs, rounded up for odd widths: width 5 has
            // 3 pairs, so 6 bytes, more than its luma row.
            const size_t chromaWidth = 2 * ((static_cast<size_t>(width) + 1) / 2);
            if (stride < static_cast<size_t>(width) || stride < chromaWidth ||
                size < stride * rows + stride * (chromaRows - 1) + chromaWidth) {
                return false;
            }
            const auto s = static_cast<int>(stride);
            return libyuv::NV12ToI420(data, s, data + stride * rows, s, y, sy, u, su, v, sv, width,
                                      height) == 0;
        }
        case V4L2_PIX_FMT_YUV420: {
            const size_t stride = bytesPerLine != 0 ? bytesPerLine : static_cast<size_t>(width);
            const size_t chromaWidth = (static_cast<size_t>(width) + 1) / 2;
            // The luma plane is followed by U and then V, each with half the luma stride. At 640
            // by 480 without padding, U starts at 307,200, V at 384,000, and the data ends at
            // 460,800.
            const size_t chromaStride = bytesPerLine != 0 ? bytesPerLine / 2 : chromaWidth;
            if (stride < static_cast<size_t>(width) || chromaStride < chromaWidth ||
                size < stride * rows + 2 * chromaStride * chromaRows) {
                return false;
            }
            const uint8_t* du = data + stride * rows;
            const uint8_t* dv = du + chromaStride * chromaRows;
            const auto cs = static_cast<int>(chromaStride);
            return libyuv::I420Copy(data, static_cast<int>(stride), du, cs, dv, cs, y, sy, u, su, v,
                                    sv, width, height) == 0;
        }
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
            // The length of compressed data does not follow from the picture size, so only empty
            // data is refused here and the decoder judges the rest.
            return size > 0 &&
                   libyuv::MJPGToI420(data, size, y, sy, u, su, v, sv, width, height, width,
                                      height) == 0;
        default:
            return false;
    }
}

} // namespace sonorix::media::devices
