#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "kit/base/ref_count.h"
#include "kit/video/i420_buffer.h"
#include "kit/video/video_frame_buffer.h"
#include "kit/video/yuv_buffers.h"

namespace webrtc {

// Recycles picture buffers: a buffer goes back into use as soon as the pool holds its only
// reference. Used from one sequence; the buffers it hands out may be released on any thread.
class VideoFrameBufferPool {
public:
    VideoFrameBufferPool();
    explicit VideoFrameBufferPool(
        bool zero_initialize, size_t max_number_of_buffers = std::numeric_limits<size_t>::max());
    ~VideoFrameBufferPool();

    VideoFrameBufferPool(const VideoFrameBufferPool&) = delete;
    VideoFrameBufferPool& operator=(const VideoFrameBufferPool&) = delete;

    // A free buffer of that kind and size, or a new one; null when all `max_number_of_buffers` are
    // in use or the size is invalid.
    scoped_refptr<I420Buffer> CreateI420Buffer(int width, int height);
    scoped_refptr<I422Buffer> CreateI422Buffer(int width, int height);
    scoped_refptr<I444Buffer> CreateI444Buffer(int width, int height);
    scoped_refptr<I010Buffer> CreateI010Buffer(int width, int height);
    scoped_refptr<I210Buffer> CreateI210Buffer(int width, int height);
    scoped_refptr<I410Buffer> CreateI410Buffer(int width, int height);

    // Sets the largest number of buffers and drops free buffers above it. False when more buffers
    // than that are still in use (the limit applies as they come back).
    bool Resize(size_t max_number_of_buffers);

    // Forgets every buffer; buffers still in use stay valid with their holders.
    void Release();

    size_t buffer_count() const { return buffers_.size(); }

private:
    template <class Buffer>
    scoped_refptr<Buffer> GetOrCreate(int width, int height);

    const bool zero_initialize_;
    size_t max_number_of_buffers_;
    std::vector<scoped_refptr<VideoFrameBuffer>> buffers_;
};

}  // namespace webrtc
