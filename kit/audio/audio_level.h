// Two measures of loudness.
// RmsLevel: the RFC 6464 level of a stretch of audio (one packet), in -dBov from 0 (a full-scale
// square wave) to 127 (silence), from the RMS of all its samples.
// AudioLevel: the level of played audio as receive statistics report it, the peak amplitude
// (0..32767) over the last ten frames, with the total energy and duration played.
#ifndef KIT_AUDIO_AUDIO_LEVEL_H_
#define KIT_AUDIO_AUDIO_LEVEL_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace webrtc {

class RmsLevel {
public:
    static constexpr int kMinLevelDb = 127;

    void Analyze(std::span<const int16_t> samples);
    // Counts `samples` of silence.
    void AnalyzeMuted(size_t samples);
    // The level of everything analyzed since the last call (127 when nothing was), then starts
    // over.
    int Average();

private:
    double sum_square_ = 0;
    size_t count_ = 0;
};

class AudioLevel {
public:
    // One played frame of `duration_seconds`.
    void ComputeLevel(std::span<const int16_t> samples, double duration_seconds);

    int LevelFullRange() const { return level_; }
    double TotalEnergy() const { return total_energy_; }
    double TotalDuration() const { return total_duration_; }

private:
    static constexpr int kUpdateFrames = 10;

    int level_ = 0;
    int peak_ = 0;
    int frames_ = 0;
    double total_energy_ = 0;
    double total_duration_ = 0;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_LEVEL_H_
