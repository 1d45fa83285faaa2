#pragma once

#include <cstdint>

#include "kit/base/ref_count.h"

namespace webrtc {

class I420BufferInterface;
class I422BufferInterface;
class I444BufferInterface;
class I010BufferInterface;
class I210BufferInterface;
class I410BufferInterface;

// The pixels of one picture. Shared by reference count between frames, so a buffer is never
// written once it has been handed on.
class VideoFrameBuffer : public RefCountInterface {
public:
    enum class Type {
        kNative,
        kI420,
        kI422,
        kI444,
        kI010,
        kI210,
        kI410,
    };

    virtual Type type() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;

    // An 8-bit 4:2:0 view of the picture, converted when needed; null when the buffer cannot be
    // converted (a native buffer of a kind the kit does not know).
    virtual scoped_refptr<I420BufferInterface> ToI420() = 0;

    // These return this buffer when it is of that kind, else null.
    const I420BufferInterface* GetI420() const;
    const I422BufferInterface* GetI422() const;
    const I444BufferInterface* GetI444() const;
    const I010BufferInterface* GetI010() const;
    const I210BufferInterface* GetI210() const;
    const I410BufferInterface* GetI410() const;

protected:
    ~VideoFrameBuffer() override = default;
};

const char* VideoFrameBufferTypeToString(VideoFrameBuffer::Type type);

// Three planes: full-resolution luma, and two chroma planes whose size depends on the kind.
class PlanarYuvBuffer : public VideoFrameBuffer {
public:
    virtual int ChromaWidth() const = 0;
    virtual int ChromaHeight() const = 0;
    // Strides in samples (bytes for 8-bit buffers, 16-bit words for the 10-bit ones).
    virtual int StrideY() const = 0;
    virtual int StrideU() const = 0;
    virtual int StrideV() const = 0;

protected:
    ~PlanarYuvBuffer() override = default;
};

class PlanarYuv8Buffer : public PlanarYuvBuffer {
public:
    using Sample = uint8_t;
    virtual const uint8_t* DataY() const = 0;
    virtual const uint8_t* DataU() const = 0;
    virtual const uint8_t* DataV() const = 0;

protected:
    ~PlanarYuv8Buffer() override = default;
};

class PlanarYuv16BBuffer : public PlanarYuvBuffer {
public:
    using Sample = uint16_t;
    virtual const uint16_t* DataY() const = 0;
    virtual const uint16_t* DataU() const = 0;
    virtual const uint16_t* DataV() const = 0;

protected:
    ~PlanarYuv16BBuffer() override = default;
};

// Half of a dimension, rounded up without overflowing at INT_MAX.
constexpr int HalfRoundedUp(int n) {
    return n / 2 + n % 2;
}

// Chroma geometry of each kind: subsampled dimensions round up, so odd sizes keep their last
// column and row of chroma.
struct ChromaHalfBoth {
    static constexpr int Width(int w) { return HalfRoundedUp(w); }
    static constexpr int Height(int h) { return HalfRoundedUp(h); }
};
struct ChromaHalfWidth {
    static constexpr int Width(int w) { return HalfRoundedUp(w); }
    static constexpr int Height(int h) { return h; }
};
struct ChromaFull {
    static constexpr int Width(int w) { return w; }
    static constexpr int Height(int h) { return h; }
};

template <class Planes, class Chroma, VideoFrameBuffer::Type kType>
class YuvBufferKind : public Planes {
public:
    using ChromaRule = Chroma;
    static constexpr VideoFrameBuffer::Type kBufferType = kType;
    VideoFrameBuffer::Type type() const final { return kType; }
    int ChromaWidth() const final { return Chroma::Width(this->width()); }
    int ChromaHeight() const final { return Chroma::Height(this->height()); }

protected:
    ~YuvBufferKind() override = default;
};

class I420BufferInterface
    : public YuvBufferKind<PlanarYuv8Buffer, ChromaHalfBoth, VideoFrameBuffer::Type::kI420> {
public:
    scoped_refptr<I420BufferInterface> ToI420() final;

protected:
    ~I420BufferInterface() override = default;
};

class I422BufferInterface
    : public YuvBufferKind<PlanarYuv8Buffer, ChromaHalfWidth, VideoFrameBuffer::Type::kI422> {
public:
    scoped_refptr<I420BufferInterface> ToI420() override;

protected:
    ~I422BufferInterface() override = default;
};

class I444BufferInterface
    : public YuvBufferKind<PlanarYuv8Buffer, ChromaFull, VideoFrameBuffer::Type::kI444> {
public:
    scoped_refptr<I420BufferInterface> ToI420() override;

protected:
    ~I444BufferInterface() override = default;
};

class I010BufferInterface
    : public YuvBufferKind<PlanarYuv16BBuffer, ChromaHalfBoth, VideoFrameBuffer::Type::kI010> {
public:
    scoped_refptr<I420BufferInterface> ToI420() override;

protected:
    ~I010BufferInterface() override = default;
};

class I210BufferInterface
    : public YuvBufferKind<PlanarYuv16BBuffer, ChromaHalfWidth, VideoFrameBuffer::Type::kI210> {
public:
    scoped_refptr<I420BufferInterface> ToI420() override;

protected:
    ~I210BufferInterface() override = default;
};

class I410BufferInterface
    : public YuvBufferKind<PlanarYuv16BBuffer, ChromaFull, VideoFrameBuffer::Type::kI410> {
public:
    scoped_refptr<I420BufferInterface> ToI420() override;

protected:
    ~I410BufferInterface() override = default;
};

}  // namespace webrtc
