/*
 * Recycles picture buffers without an explicit return call: the pool keeps a reference to each
 * buffer, and one that nobody else references is free again. A request looks for a free buffer of
 * the same kind and size, then makes room if the pool is full, and then allocates. The buffer list
 * has no lock, so calls into the pool must stay on one sequence even though holders may drop their
 * references elsewhere.
 */
#include "kit/video/video_frame_buffer_pool.h"

#include <algorithm>

namespace webrtc {
namespace {

// Buffers come from make_ref_counted, so their reference count is that of RefCountedObject.
template <class Buffer>
bool IsFree(VideoFrameBuffer* buffer) {
    // The casts are unchecked, so Buffer must be the kind that type() reports. A count of one
    // means only the pool holds the buffer, so no other holder can be reading it.
    return static_cast<RefCountedObject<Buffer>*>(static_cast<Buffer*>(buffer))->HasOneRef();
}

bool IsFreeOfAnyKind(VideoFrameBuffer* buffer) {
    switch (buffer->type()) {
        case VideoFrameBuffer::Type::kI420:
            return IsFree<I420Buffer>(buffer);
        case VideoFrameBuffer::Type::kI422:
            return IsFree<I422Buffer>(buffer);
        case VideoFrameBuffer::Type::kI444:
            return IsFree<I444Buffer>(buffer);
        case VideoFrameBuffer::Type::kI010:
            return IsFree<I010Buffer>(buffer);
        case VideoFrameBuffer::Type::kI210:
            return IsFree<I210Buffer>(buffer);
        case VideoFrameBuffer::Type::kI410:
            return IsFree<I410Buffer>(buffer);
        case VideoFrameBuffer::Type::kNative:
            break;
    }
    // A native buffer is never taken as free, because there is no concrete class to cast it to.
    return false;
}

}  // namespace

VideoFrameBufferPool::VideoFrameBufferPool() : VideoFrameBufferPool(false) {}

VideoFrameBufferPool::VideoFrameBufferPool(bool zero_initialize, size_t max_number_of_buffers)
    : zero_initialize_(zero_initialize), max_number_of_buffers_(max_number_of_buffers) {}

VideoFrameBufferPool::~VideoFrameBufferPool() = default;

template <class Buffer>
scoped_refptr<Buffer> VideoFrameBufferPool::GetOrCreate(int width, int height) {
    for (const auto& held : buffers_) {
        // The kind is compared first because IsFree may cast only a buffer of that kind.
        if (held->type() == Buffer::kBufferType && held->width() == width &&
            held->height() == height && IsFree<Buffer>(held.get())) {
            // A reused buffer still holds its previous picture; zeroing applies to new buffers
            // only.
            return scoped_refptr<Buffer>(static_cast<Buffer*>(held.get()));
        }
    }
    // With a limit of 2, a busy 640x480 and a free 320x240, a request for 640x480 drops the
    // smaller buffer and allocates. If all are busy, or the pool is empty with a limit of 0, the
    // result is null.
    if (buffers_.size() >= max_number_of_buffers_) {
        // Make room by dropping a free buffer of another size or kind.
        auto free = std::find_if(buffers_.begin(), buffers_.end(),
                                 [](const auto& held) { return IsFreeOfAnyKind(held.get()); });
        if (free == buffers_.end()) return nullptr;
        buffers_.erase(free);
    }
    scoped_refptr<Buffer> buffer = Buffer::Create(width, height);
    if (!buffer) return nullptr;
    if (zero_initialize_) buffer->InitializeData();
    // The pool's own reference is what later lets IsFree see that the caller has finished.
    buffers_.push_back(buffer);
    return buffer;
}

// GetOrCreate is defined in this source file, so these wrappers instantiate it for each kind that
// callers can request.
scoped_refptr<I420Buffer> VideoFrameBufferPool::CreateI420Buffer(int width, int height) {
    return GetOrCreate<I420Buffer>(width, height);
}
scoped_refptr<I422Buffer> VideoFrameBufferPool::CreateI422Buffer(int width, int height) {
    return GetOrCreate<I422Buffer>(width, height);
}
scoped_refptr<I444Buffer> VideoFrameBufferPool::CreateI444Buffer(int width, int height) {
    return GetOrCreate<I444Buffer>(width, height);
}
scoped_refptr<I010Buffer> VideoFrameBufferPool::CreateI010Buffer(int width, int height) {
    return GetOrCreate<I010Buffer>(width, height);
}
scoped_refptr<I210Buffer> VideoFrameBufferPool::CreateI210Buffer(int width, int height) {
    return GetOrCreate<I210Buffer>(width, height);
}
scoped_refptr<I410Buffer> VideoFrameBufferPool::CreateI410Buffer(int width, int height) {
    return GetOrCreate<I410Buffer>(width, height);
}

bool VideoFrameBufferPool::Resize(size_t max_number_of_buffers) {
    max_number_of_buffers_ = max_number_of_buffers;
    for (auto it = buffers_.begin();
         it != buffers_.end() && buffers_.size() > max_number_of_buffers;) {
        // erase already returns the next position, so the iterator advances only past a busy
        // buffer. With a limit of 1 and buffers busy, free, free, the last two go and the result
        // is true.
        it = IsFreeOfAnyKind(it->get()) ? buffers_.erase(it) : it + 1;
    }
    return buffers_.size() <= max_number_of_buffers;
}

void VideoFrameBufferPool::Release() {
    // Buffers still in use no longer count toward the limit and will not be recycled here. The
    // limit itself is kept.
    buffers_.clear();
}

}  // namespace webrtc
