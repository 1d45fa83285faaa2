// Opus decoder (RFC 6716): packets to 16-bit interleaved PCM at any Opus rate, packet loss
// concealment, and recovery of a lost frame from the in-band FEC of the packet after it.
//
//   auto decoder = AudioDecoderOpus::Create(1, 48000);
//   std::vector<int16_t> pcm(AudioDecoderOpus::kMaxSamplesPerChannel);
//   int n = decoder->Decode(packet, pcm);              // samples per channel, -1 on error
//   n = decoder->DecodeFec(next_packet, 2880, pcm);    // the lost 60 ms before next_packet
//   n = decoder->DecodePlc(480, pcm);                  // 10 ms of concealment
#ifndef KIT_AUDIO_AUDIO_DECODER_OPUS_H_
#define KIT_AUDIO_AUDIO_DECODER_OPUS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct OpusDecoder;

namespace webrtc {

class AudioDecoderOpus {
public:
    // 120 ms at 48 kHz, the longest packet Opus makes.
    static constexpr size_t kMaxSamplesPerChannel = 5760;

    // Channels 1 or 2; a rate of 8000, 12000, 16000, 24000 or 48000 Hz. Null otherwise.
    static std::unique_ptr<AudioDecoderOpus> Create(int num_channels, int sample_rate_hz);
    ~AudioDecoderOpus();
    AudioDecoderOpus(const AudioDecoderOpus&) = delete;
    AudioDecoderOpus& operator=(const AudioDecoderOpus&) = delete;

    int num_channels() const { return num_channels_; }
    int sample_rate_hz() const { return sample_rate_hz_; }

    // Each returns the samples per channel written to `out` (interleaved), or -1. `out` must
    // hold the packet's duration (or the requested one) times the channel count.
    int Decode(std::span<const uint8_t> packet, std::span<int16_t> out);
    // Concealment for `samples_per_channel` samples (a multiple of 2.5 ms).
    int DecodePlc(size_t samples_per_channel, std::span<int16_t> out);
    // The `samples_per_channel` samples that preceded `next_packet`, from its FEC data when it
    // carries some, otherwise concealment.
    int DecodeFec(std::span<const uint8_t> next_packet, size_t samples_per_channel,
                  std::span<int16_t> out);

    // The duration of a packet in samples per channel at this decoder's rate; -1 when it is
    // not a valid Opus packet.
    int PacketDuration(std::span<const uint8_t> packet) const;
    // Whether the packet carries FEC data for the frame before it (the LBRR flag of its first
    // SILK frame, RFC 6716 section 4.2.3).
    static bool PacketHasFec(std::span<const uint8_t> packet);

private:
    AudioDecoderOpus(int num_channels, int sample_rate_hz, OpusDecoder* decoder);
    int Run(const uint8_t* data, size_t size, size_t samples_per_channel, bool fec,
            std::span<int16_t> out);

    const int num_channels_;
    const int sample_rate_hz_;
    OpusDecoder* decoder_;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_DECODER_OPUS_H_
