/*
 * Gives typed access to frame buffers and converts the planar kinds to 8-bit 4:2:0. The getters
 * compare type() before they downcast, and the converting ToI420 methods hand their libyuv
 * function to one shared template. An I420 buffer returns itself while the other kinds return a
 * new buffer, so a caller cannot assume that the result is separate from the source.
 */
#include "kit/video/video_frame_buffer.h"

#include <libyuv/convert.h>

#include "kit/video/i420_buffer.h"

namespace webrtc {
namespace {

// The cast itself is unchecked and relies on type() being truthful: a class that reports kI422
// must derive from I422BufferInterface. YuvBufferKind makes type() final, which keeps tag and
// class together for the planar kinds.
template <class Interface>
const Interface* AsKind(const VideoFrameBuffer* buffer) {
    return buffer->type() == Interface::kBufferType ? static_cast<const Interface*>(buffer)
                                                    : nullptr;
}

// Runs one libyuv "to I420" conversion from any planar buffer into a new I420 buffer.
template <class Source, class Convert>
scoped_refptr<I420BufferInterface> ConvertToI420(const Source& source, Convert convert) {
    scoped_refptr<I420Buffer> i420 = I420Buffer::Create(source.width(), source.height());
    if (!i420) return nullptr;
    // Strides are counted in samples on both sides, as libyuv expects for 16-bit planes too, so
    // one call shape serves 8-bit and 10-bit sources.
    const int result = convert(
        source.DataY(), source.StrideY(), source.DataU(), source.StrideU(), source.DataV(),
        source.StrideV(), i420->MutableDataY(), i420->StrideY(), i420->MutableDataU(),
        i420->StrideU(), i420->MutableDataV(), i420->StrideV(), source.width(), source.height());
    // libyuv returns 0 on success. On failure the new buffer is released here, so no partly
    // written picture gets out.
    if (result != 0) return nullptr;
    return i420;
}

}  // namespace

const I420BufferInterface* VideoFrameBuffer::GetI420() const {
    return AsKind<I420BufferInterface>(this);
}
const I422BufferInterface* VideoFrameBuffer::GetI422() const {
    return AsKind<I422BufferInterface>(this);
}
const I444BufferInterface* VideoFrameBuffer::GetI444() const {
    return AsKind<I444BufferInterface>(this);
}
const I010BufferInterface* VideoFrameBuffer::GetI010() const {
    return AsKind<I010BufferInterface>(this);
}
const I210BufferInterface* VideoFrameBuffer::GetI210() const {
    return AsKind<I210BufferInterface>(this);
}
const I410BufferInterface* VideoFrameBuffer::GetI410() const {
    return AsKind<I410BufferInterface>(this);
}

const char* VideoFrameBufferTypeToString(VideoFrameBuffer::Type type) {
    switch (type) {
        case VideoFrameBuffer::Type::kNative:
            return "kNative";
        case VideoFrameBuffer::Type::kI420:
            return "kI420";
        case VideoFrameBuffer::Type::kI422:
            return "kI422";
        case VideoFrameBuffer::Type::kI444:
            return "kI444";
        case VideoFrameBuffer::Type::kI010:
            return "kI010";
        case VideoFrameBuffer::Type::kI210:
            return "kI210";
        case VideoFrameBuffer::Type::kI410:
            return "kI410";
    }
    // Reached only by a value outside the enum. With no default case, compilers can warn when a
    // new kind is not handled.
    return "kUnknown";
}

scoped_refptr<I420BufferInterface> I420BufferInterface::ToI420() {
    // Adds a reference without copying pixels, so the result must be treated as read-only like the
    // source.
    return scoped_refptr<I420BufferInterface>(this);
}

scoped_refptr<I420BufferInterface> I422BufferInterface::ToI420() {
    // Only the chroma height shrinks: a 5x3 picture goes from 3x3 to 3x2 chroma planes.
    return ConvertToI420(*this, libyuv::I422ToI420);
}

scoped_refptr<I420BufferInterface> I444BufferInterface::ToI420() {
    return ConvertToI420(*this, libyuv::I444ToI420);
}

scoped_refptr<I420BufferInterface> I010BufferInterface::ToI420() {
    // The chroma size already fits, so only the sample depth is reduced.
    return ConvertToI420(*this, libyuv::I010ToI420);
}

scoped_refptr<I420BufferInterface> I210BufferInterface::ToI420() {
    return ConvertToI420(*this, libyuv::I210ToI420);
}

scoped_refptr<I420BufferInterface> I410BufferInterface::ToI420() {
    // Reduces the sample depth and halves the chroma in both directions.
    return ConvertToI420(*this, libyuv::I410ToI420);
}

}  // namespace webrtc
