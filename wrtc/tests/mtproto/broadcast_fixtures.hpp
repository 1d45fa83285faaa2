// Broadcast parts for the stream's tests, made once per test program with the ffmpeg command line
// and the part writers: what the service sends for a group stream and for a single stream.
#pragma once

#include <cstdint>
#include <vector>

#include "part_fixtures.hpp"

namespace wrtc::interfaces::mtproto::testing {

struct BroadcastFixtures {
    // The frequency and source of `tone`.
    static constexpr double kToneHz = 440.0;
    static constexpr uint32_t kToneSsrc = 11;
    // Pictures per second and size of the video parts.
    static constexpr int kFps = 25;
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 48;
    // Samples of `shortGroup`: ten whole steps and 120 samples.
    static constexpr int kShortSamples = 4920;

    // Group audio part: 1 s of a mono Opus tone whose channel carries kToneSsrc throughout; its
    // endpoints are "cam" on bit 0 and "screen" on bit 2.
    Bytes tone;
    // Group audio part: kShortSamples exact samples (lossless), channel 0 carrying ssrc 21.
    Bytes shortGroup;
    std::vector<int16_t> shortSamples;
    // Group audio part: 1 s of two lossless channels whose samples are `twoSamples`,
    // interleaved; channel 0 carries kFirstSsrc and channel 1 kSecondSsrc throughout.
    static constexpr uint32_t kFirstSsrc = 31;
    static constexpr uint32_t kSecondSsrc = 32;
    Bytes twoSources;
    std::vector<int16_t> twoSamples;
    // 1 s of H.264 pictures in MP4, and as the video part of endpoint "cam".
    Bytes camMp4;
    Bytes camVideo;
    // Video part: half a second of "cam" then half a second of "screen".
    Bytes camThenScreen;
    // Single-stream part: 1 s of stereo Opus and H.264 in Matroska.
    Bytes unified;
    // Single-stream part: 1 s of three lossless channels whose samples are `threeSamples`,
    // interleaved.
    Bytes unifiedThree;
    std::vector<int16_t> threeSamples;

    static const BroadcastFixtures& get();
};

}  // namespace wrtc::interfaces::mtproto::testing
