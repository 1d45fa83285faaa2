/*
 * Supplies the default encoder info, in which quality scaling is off.
 */
#include "kit/video/video_encoder.h"

namespace webrtc {

VideoEncoder::EncoderInfo::EncoderInfo() : scaling_settings(ScalingSettings::kOff) {}

VideoEncoder::EncoderInfo VideoEncoder::GetEncoderInfo() const {
    return EncoderInfo();
}

}  // namespace webrtc
