/*
 * Computes the byte size of a tightly packed I420 picture.
 */
#include "kit/video/video_common.h"

#include "kit/video/video_frame_buffer.h"

namespace webrtc {

size_t CalcBufferSize(VideoType type, int width, int height) {
    if (type != VideoType::kI420 || width <= 0 || height <= 0) return 0;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Odd sides round up: 5x3 has 15 luma bytes and 3x2 = 6 per chroma plane, 27 in all.
    const size_t chroma = static_cast<size_t>(ChromaHalfBoth::Width(width)) *
                          static_cast<size_t>(ChromaHalfBoth::Height(height));
    return luma + 2 * chroma;
}

}  // namespace webrtc
