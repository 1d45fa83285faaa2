// Codec names, codec parameters and RTCP feedback names as they appear in session descriptions.
#pragma once

// The video codec names (kVp8CodecName, kVp9CodecName, kAv1CodecName, kH264CodecName).
#include "kit/video/video_codec_type.h"

namespace webrtc {

inline constexpr char kRtxCodecName[] = "rtx";
inline constexpr char kRedCodecName[] = "red";
inline constexpr char kUlpfecCodecName[] = "ulpfec";
inline constexpr char kFlexfecCodecName[] = "flexfec-03";
inline constexpr char kOpusCodecName[] = "opus";

// The payload type that a retransmission codec repairs (RFC 4588).
inline constexpr char kCodecParamAssociatedPayloadType[] = "apt";

inline constexpr int kVideoCodecClockrate = 90000;

// RTCP feedback (RFC 4585, RFC 5104 and the receiver-estimated and transport-wide extensions).
inline constexpr char kRtcpFbParamRemb[] = "goog-remb";
inline constexpr char kRtcpFbParamTransportCc[] = "transport-cc";
inline constexpr char kRtcpFbParamCcm[] = "ccm";
inline constexpr char kRtcpFbCcmParamFir[] = "fir";
inline constexpr char kRtcpFbParamNack[] = "nack";
inline constexpr char kRtcpFbNackParamPli[] = "pli";

}  // namespace webrtc
