// One captured picture of a screen or window: 32-bit pixels, B, G, R, A in memory (libyuv's
// "ARGB"), rows `stride()` bytes apart.
#ifndef KIT_CAPTURE_DESKTOP_FRAME_H_
#define KIT_CAPTURE_DESKTOP_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc {

class DesktopSize {
public:
    DesktopSize() = default;
    DesktopSize(int width, int height) : width_(width), height_(height) {}

    int width() const { return width_; }
    int height() const { return height_; }
    bool is_empty() const { return width_ <= 0 || height_ <= 0; }
    bool equals(const DesktopSize& other) const {
        return width_ == other.width_ && height_ == other.height_;
    }

private:
    int width_ = 0;
    int height_ = 0;
};

class DesktopFrame {
public:
    static constexpr int kBytesPerPixel = 4;

    // A zeroed frame of `size` with tightly packed rows; an empty size gives no pixels.
    explicit DesktopFrame(DesktopSize size);

    const DesktopSize& size() const { return size_; }
    int stride() const { return stride_; }
    uint8_t* data() { return data_.data(); }
    const uint8_t* data() const { return data_.data(); }

private:
    DesktopSize size_;
    int stride_;
    std::vector<uint8_t> data_;
};

}  // namespace webrtc

#endif  // KIT_CAPTURE_DESKTOP_FRAME_H_
