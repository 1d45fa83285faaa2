/*
 * Lets FFmpeg read a part from memory: the object owns the bytes, and the callbacks copy from a
 * moving position in them. The context keeps a raw pointer to the object, which must therefore
 * stay at its address and outlive every reader.
 */
#include <algorithm>
#include <cstring>
#include <wrtc/interfaces/mtproto/avio_context_impl.hpp>

#include "ffmpeg.hpp"

namespace wrtc::interfaces::mtproto {

namespace {
constexpr int kIoBufferSize = 4096;
}  // namespace

AVIOContextImpl::AVIOContextImpl(std::vector<uint8_t>&& data) : data(std::move(data)) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!buffer) return;
    context = avio_alloc_context(buffer, kIoBufferSize, 0, this, &AVIOContextImpl::read, nullptr,
                                 &AVIOContextImpl::seek);
    // The context takes over the buffer only on success.
    if (!context) av_free(buffer);
}

AVIOContextImpl::~AVIOContextImpl() {
    if (!context) return;
    // FFmpeg may have replaced the buffer while reading: free the one the context holds now.
    av_freep(&context->buffer);
    avio_context_free(&context);
}

int AVIOContextImpl::read(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<AVIOContextImpl*>(opaque);
    // Cannot wrap: seek clamps the position to the size, and read advances by no more than what is
    // left.
    const size_t left = self->data.size() - self->position;
    if (left == 0 || size <= 0) return AVERROR_EOF;
    const size_t count = std::min(left, static_cast<size_t>(size));
    std::memcpy(buffer, self->data.data() + self->position, count);
    self->position += count;
    return static_cast<int>(count);
}

int64_t AVIOContextImpl::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<AVIOContextImpl*>(opaque);
    const auto size = static_cast<int64_t>(self->data.size());
    // A question about the length only, so the position stays where it is.
    if (whence & AVSEEK_SIZE) return size;
    self->position = static_cast<size_t>(std::clamp<int64_t>(offset, 0, size));
    return static_cast<int64_t>(self->position);
}

}  // namespace wrtc::interfaces::mtproto
