// Opus encoder at 48 kHz (RFC 6716, RFC 7587): mono or stereo, one packet per frame of 10, 20,
// 40 or 60 ms, with bitrate, complexity, in-band FEC, DTX and the expected loss rate adjustable
// while it runs.
//
//   auto encoder = AudioEncoderOpus::Create({.num_channels = 1, .frame_size_ms = 60,
//                                            .fec_enabled = true});
//   std::vector<uint8_t> packet;
//   encoder->Encode(pcm_60ms, &packet);   // samples_per_frame() x channels samples
#ifndef KIT_AUDIO_AUDIO_ENCODER_OPUS_H_
#define KIT_AUDIO_AUDIO_ENCODER_OPUS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct OpusEncoder;

namespace webrtc {

struct AudioEncoderOpusConfig {
    enum class Application { kVoip, kAudio };

    static constexpr int kMinBitrateBps = 6000;
    static constexpr int kMaxBitrateBps = 510000;
    static constexpr int kDefaultBitrateBps = 32000;

    int num_channels = 1;
    int frame_size_ms = 20;
    int bitrate_bps = kDefaultBitrateBps;
    int complexity = 9;
    bool fec_enabled = false;
    bool dtx_enabled = false;
    int packet_loss_percent = 0;
    Application application = Application::kVoip;

    // Channels 1 or 2, a frame size of 10, 20, 40 or 60 ms, bitrate and complexity in range.
    bool IsOk() const;
};

class AudioEncoderOpus {
public:
    static constexpr int kSampleRateHz = 48000;
    static constexpr int kRtpTimestampRateHz = 48000;

    // Null for an invalid configuration.
    static std::unique_ptr<AudioEncoderOpus> Create(const AudioEncoderOpusConfig& config);
    ~AudioEncoderOpus();
    AudioEncoderOpus(const AudioEncoderOpus&) = delete;
    AudioEncoderOpus& operator=(const AudioEncoderOpus&) = delete;

    // The supported frame size nearest to a negotiated ptime (the shorter on a tie).
    static int FrameSizeForPtime(int ptime_ms);

    size_t samples_per_frame() const { return samples_per_frame_; }
    int num_channels() const { return config_.num_channels; }
    const AudioEncoderOpusConfig& config() const { return config_; }

    // Encodes exactly one frame (samples_per_frame() x channels interleaved samples) into
    // `packet`. False on a wrong size or an encoder error. With DTX, a frame of silence may give
    // a packet of one or two bytes, which need not be sent.
    bool Encode(std::span<const int16_t> pcm, std::vector<uint8_t>* packet);

    // Clamped into the supported range.
    void SetBitrate(int bitrate_bps);
    void SetComplexity(int complexity);
    void SetFec(bool enabled);
    void SetDtx(bool enabled);
    // The loss the receiver reports (0..100 %), which makes FEC spend bits where it helps.
    void SetPacketLossPercent(int percent);

private:
    AudioEncoderOpus(const AudioEncoderOpusConfig& config, OpusEncoder* encoder);

    AudioEncoderOpusConfig config_;
    OpusEncoder* encoder_;
    size_t samples_per_frame_;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_ENCODER_OPUS_H_
