/*
 * Names one concrete buffer class for each planar kind here, all built on the PlanarBuffer
 * template. Each passes its interface and itself as template arguments, and adds only the
 * inherited constructors and a destructor.
 */
#pragma once

#include "kit/video/planar_buffer.h"
#include "kit/video/video_frame_buffer.h"

namespace webrtc {

// Owned buffers of the other planar kinds that decoders produce.

class I422Buffer : public PlanarBuffer<I422BufferInterface, I422Buffer> {
protected:
    using PlanarBuffer::PlanarBuffer;
    // Protected, so outside code can neither delete such a buffer directly nor place one on the
    // stack.
    ~I422Buffer() override = default;
};

class I444Buffer : public PlanarBuffer<I444BufferInterface, I444Buffer> {
protected:
    using PlanarBuffer::PlanarBuffer;
    ~I444Buffer() override = default;
};

class I010Buffer : public PlanarBuffer<I010BufferInterface, I010Buffer> {
protected:
    using PlanarBuffer::PlanarBuffer;
    ~I010Buffer() override = default;
};

class I210Buffer : public PlanarBuffer<I210BufferInterface, I210Buffer> {
protected:
    using PlanarBuffer::PlanarBuffer;
    ~I210Buffer() override = default;
};

class I410Buffer : public PlanarBuffer<I410BufferInterface, I410Buffer> {
protected:
    using PlanarBuffer::PlanarBuffer;
    ~I410Buffer() override = default;
};

}  // namespace webrtc
