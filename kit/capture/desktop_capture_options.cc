/*
 * Hands out options at their defaults, with every switch false.
 */
#include "kit/capture/desktop_capture_options.h"

namespace webrtc {

DesktopCaptureOptions DesktopCaptureOptions::CreateDefault() {
    return DesktopCaptureOptions();
}

}  // namespace webrtc
