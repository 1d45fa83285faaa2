#pragma once

namespace webrtc {

// Clockwise rotation, in degrees, that a frame needs before it is shown. The underlying type is
// fixed so that any other degree value a caller passes through (a script's 45) stays defined.
enum VideoRotation : int {
    kVideoRotation_0 = 0,
    kVideoRotation_90 = 90,
    kVideoRotation_180 = 180,
    kVideoRotation_270 = 270,
};

}  // namespace webrtc
