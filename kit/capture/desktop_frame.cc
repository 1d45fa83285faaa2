/*
 * Sizes and zeroes the pixel buffer of a frame.
 */
#include "kit/capture/desktop_frame.h"

namespace webrtc {

// Relies on the members' declaration order: size_, then stride_, then data_. -1x5 becomes 0x0, so
// no negative reaches the allocation.
DesktopFrame::DesktopFrame(DesktopSize size)
    : size_(size.is_empty() ? DesktopSize() : size),
      stride_(size_.width() * kBytesPerPixel),
      data_(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(size_.height()), 0) {}

}  // namespace webrtc
