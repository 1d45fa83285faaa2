/*
 * Describes one encoder configuration as plain data: common sizes and rates, up to three simulcast
 * streams, and an options block for each of three codecs. The layer limits set here also size the
 * bitrate table of VideoBitrateAllocation. Nothing in these types checks that the fields agree
 * with each other, so whoever fills them in has to keep them consistent.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "kit/video/scalability_mode.h"
#include "kit/video/video_codec_type.h"

namespace webrtc {

inline constexpr int kMaxSimulcastStreams = 3;
// These two are the dimensions of the bitrate table, so valid indexes run from 0 to 4 for spatial
// and from 0 to 3 for temporal layers.
inline constexpr int kMaxSpatialLayers = 5;
inline constexpr int kMaxTemporalStreams = 4;

enum class VideoCodecMode { kRealtimeVideo, kScreensharing };

// One simulcast stream, bitrates in kilobits per second.
struct SimulcastStream {
    int width = 0;
    int height = 0;
    float maxFramerate = 0;
    unsigned char numberOfTemporalLayers = 1;
    unsigned int maxBitrate = 0;
    unsigned int targetBitrate = 0;
    unsigned int minBitrate = 0;
    unsigned int qpMax = 0;
    bool active = true;
};

struct VideoCodecVP8 {
    unsigned char numberOfTemporalLayers = 1;
    bool denoisingOn = false;
    bool automaticResizeOn = false;
    int keyFrameInterval = 3000;
};

struct VideoCodecVP9 {
    unsigned char numberOfTemporalLayers = 1;
    bool denoisingOn = false;
    int keyFrameInterval = 3000;
    bool adaptiveQpMode = true;
    bool automaticResizeOn = false;
    unsigned char numberOfSpatialLayers = 1;
    bool flexibleMode = false;
};

struct VideoCodecH264 {
    // The default is 0 here, unlike the 3000 of the VP8 and VP9 blocks.
    int keyFrameInterval = 0;
    unsigned char numberOfTemporalLayers = 1;
};

// Settings of one video encoder: the stream sizes, rates and codec-specific options that the
// send pipeline hands to InitEncode. Bitrates in kilobits per second.
class VideoCodec {
public:
    VideoCodecType codecType = kVideoCodecGeneric;
    // Width and height are 16-bit here but int in SimulcastStream, so a value above 65535 would be
    // cut when copied over.
    uint16_t width = 0;
    uint16_t height = 0;
    unsigned int startBitrate = 0;
    unsigned int maxBitrate = 0;
    unsigned int minBitrate = 0;
    uint32_t maxFramerate = 0;
    bool active = true;
    unsigned int qpMax = 0;
    // Must not exceed kMaxSimulcastStreams, the fixed length of the array below. Entries past this
    // count still exist with their default values.
    unsigned char numberOfSimulcastStreams = 0;
    SimulcastStream simulcastStream[kMaxSimulcastStreams];
    VideoCodecMode mode = VideoCodecMode::kRealtimeVideo;

    // The three option blocks are separate members and exist whatever codecType says, so these
    // accessors do not check it. The non-const form gives a pointer for editing, the const form a
    // reference for reading.
    VideoCodecVP8* VP8() { return &vp8_; }
    const VideoCodecVP8& VP8() const { return vp8_; }
    VideoCodecVP9* VP9() { return &vp9_; }
    const VideoCodecVP9& VP9() const { return vp9_; }
    VideoCodecH264* H264() { return &h264_; }
    const VideoCodecH264& H264() const { return h264_; }

    bool GetFrameDropEnabled() const { return frame_drop_enabled_; }
    void SetFrameDropEnabled(bool enabled) { frame_drop_enabled_ = enabled; }

    // Empty until a mode has been set, and the setter offers no way back to empty.
    std::optional<ScalabilityMode> GetScalabilityMode() const { return scalability_mode_; }
    void SetScalabilityMode(ScalabilityMode mode) { scalability_mode_ = mode; }

private:
    VideoCodecVP8 vp8_;
    VideoCodecVP9 vp9_;
    VideoCodecH264 h264_;
    bool frame_drop_enabled_ = false;
    std::optional<ScalabilityMode> scalability_mode_;
};

}  // namespace webrtc
