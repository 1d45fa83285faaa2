// Whatever bytes a camera hands over, in any of the pixel formats taken from cameras and at any
// size, converting them reads nothing outside the buffer and writes nothing outside the picture.
#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/video/i420_buffer.h"
#include "media/devices/v4l2_camera_backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint32_t kFormats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_NV12,
                                     V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_MJPEG};
    if (size < 4) return 0;
    const uint32_t pixelFormat = kFormats[data[0] % 5];
    const int width = 1 + data[1] % 64;
    const int height = 1 + data[2] % 64;
    const uint32_t bytesPerLine = data[3] % 4 == 0 ? 0 : static_cast<uint32_t>(width * 2 + data[3] % 16);
    // An exact copy, so that a read past the end is caught.
    const std::vector<uint8_t> picture(data + 4, data + size);
    auto out = webrtc::I420Buffer::Create(width, height);
    sonorix::media::devices::V4l2CameraBackend::convert(pixelFormat, picture.data(), picture.size(),
                                                        bytesPerLine, *out);
    return 0;
}
