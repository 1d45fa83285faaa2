#pragma once

#include "kit/base/scoped_refptr.h"
#include "kit/video/i420_buffer.h"

namespace webrtc {
namespace test {

// A deterministic moving picture: drifting smooth waves, a sliding bright box and slow colour
// gradients, so encoders have motion and detail to work on and decoders can be checked against
// the exact source.
scoped_refptr<I420Buffer> MovingPicture(int width, int height, int index);

// Peak signal-to-noise ratio over all three planes, in dB (100 for identical pictures).
double I420Psnr(const I420BufferInterface& reference, const I420BufferInterface& test);

}  // namespace test
}  // namespace webrtc
