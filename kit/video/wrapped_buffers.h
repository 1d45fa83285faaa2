#pragma once

#include <cstdint>
#include <functional>

#include "kit/base/ref_count.h"
#include "kit/video/video_frame_buffer.h"

namespace webrtc {

// Views of planes that someone else owns. `no_longer_used` runs once, when the last reference to
// the view goes, so the owner can keep the memory alive until then. Null (and `no_longer_used`
// runs at once) when the geometry is invalid: sizes not positive, a plane missing or a stride
// narrower than its plane.
scoped_refptr<I420BufferInterface> WrapI420Buffer(int width, int height, const uint8_t* y_plane,
                                                  int y_stride, const uint8_t* u_plane,
                                                  int u_stride, const uint8_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used);
scoped_refptr<I422BufferInterface> WrapI422Buffer(int width, int height, const uint8_t* y_plane,
                                                  int y_stride, const uint8_t* u_plane,
                                                  int u_stride, const uint8_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used);
scoped_refptr<I444BufferInterface> WrapI444Buffer(int width, int height, const uint8_t* y_plane,
                                                  int y_stride, const uint8_t* u_plane,
                                                  int u_stride, const uint8_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used);
scoped_refptr<I010BufferInterface> WrapI010Buffer(int width, int height, const uint16_t* y_plane,
                                                  int y_stride, const uint16_t* u_plane,
                                                  int u_stride, const uint16_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used);
scoped_refptr<I210BufferInterface> WrapI210Buffer(int width, int height, const uint16_t* y_plane,
                                                  int y_stride, const uint16_t* u_plane,
                                                  int u_stride, const uint16_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used);
scoped_refptr<I410BufferInterface> WrapI410Buffer(int width, int height, const uint16_t* y_plane,
                                                  int y_stride, const uint16_t* u_plane,
                                                  int u_stride, const uint16_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used);

}  // namespace webrtc
