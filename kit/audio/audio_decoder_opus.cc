/*
 * Wraps a libopus decoder so that decoding, concealment and FEC recovery share one checked call.
 * Create validates the format and hands the native decoder to the object, which owns it until
 * destruction. Decode, DecodePlc and DecodeFec differ in the arguments they give Run, and each
 * moves the same native state forward, so they must be called in playout order. PacketDuration and
 * PacketHasFec read only the packet bytes and leave that state alone.
 */
#include "kit/audio/audio_decoder_opus.h"

#include <opus/opus.h>

#include <limits>

#include "kit/base/logging.h"

namespace webrtc {
namespace {

bool IsOpusRate(int rate) {
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

}  // namespace

std::unique_ptr<AudioDecoderOpus> AudioDecoderOpus::Create(int num_channels, int sample_rate_hz) {
    // Bad formats are turned away before libopus is called and without a log line; 44100 Hz, for
    // example, gives null.
    if ((num_channels != 1 && num_channels != 2) || !IsOpusRate(sample_rate_hz)) return nullptr;
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(sample_rate_hz, num_channels, &error);
    if (decoder == nullptr || error != OPUS_OK) {
        RTC_LOG(LS_ERROR) << "opus_decoder_create failed: " << opus_strerror(error);
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<AudioDecoderOpus>(
        new AudioDecoderOpus(num_channels, sample_rate_hz, decoder));
}

AudioDecoderOpus::AudioDecoderOpus(int num_channels, int sample_rate_hz, OpusDecoder* decoder)
    : num_channels_(num_channels), sample_rate_hz_(sample_rate_hz), decoder_(decoder) {}

AudioDecoderOpus::~AudioDecoderOpus() { opus_decoder_destroy(decoder_); }

// Null data with size 0 asks libopus for concealment; fec set decodes the redundant copy of the
// frame before the packet.
int AudioDecoderOpus::Run(const uint8_t* data, size_t size, size_t samples_per_channel, bool fec,
                          std::span<int16_t> out) {
    // The room needed counts both channels: 960 samples of stereo need 1920 entries in out. The
    // size limit keeps the cast to opus_int32 from turning negative.
    if (samples_per_channel == 0 ||
        samples_per_channel * static_cast<size_t>(num_channels_) > out.size() ||
        size > static_cast<size_t>(std::numeric_limits<opus_int32>::max())) {
        return -1;
    }
    const int decoded =
        opus_decode(decoder_, data, static_cast<opus_int32>(size), out.data(),
                    static_cast<int>(samples_per_channel), fec ? 1 : 0);
    return decoded < 0 ? -1 : decoded;
}

int AudioDecoderOpus::Decode(std::span<const uint8_t> packet, std::span<int16_t> out) {
    if (packet.empty()) return -1;
    // The packet's own duration becomes the frame size, so an out that is too short fails in Run
    // before the decoder state changes.
    const int duration = PacketDuration(packet);
    if (duration <= 0) return -1;
    return Run(packet.data(), packet.size(), static_cast<size_t>(duration), false, out);
}

int AudioDecoderOpus::DecodePlc(size_t samples_per_channel, std::span<int16_t> out) {
    return Run(nullptr, 0, samples_per_channel, false, out);
}

int AudioDecoderOpus::DecodeFec(std::span<const uint8_t> next_packet, size_t samples_per_channel,
                                std::span<int16_t> out) {
    // A packet that does not parse cannot supply FEC, but the lost time still has to be filled.
    if (next_packet.empty() || PacketDuration(next_packet) <= 0) {
        return DecodePlc(samples_per_channel, out);
    }
    // The packet itself is not used up: it still has to go through Decode for its own audio.
    return Run(next_packet.data(), next_packet.size(), samples_per_channel, true, out);
}

int AudioDecoderOpus::PacketDuration(std::span<const uint8_t> packet) const {
    if (packet.empty() || packet.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return -1;
    }
    // opus_packet_get_nb_samples only reads the frame count; parsing checks the whole framing.
    const unsigned char* frames[48];
    // Opus allows at most 48 frames in a packet, 120 ms of 2.5 ms frames.
    opus_int16 sizes[48];
    if (opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()), nullptr, frames,
                          sizes, nullptr) <= 0) {
        return -1;
    }
    const int samples = opus_packet_get_nb_samples(
        packet.data(), static_cast<opus_int32>(packet.size()), sample_rate_hz_);
    // Scaled to 48 kHz to compare with the limit: 1920 samples at 16000 Hz become 5760, which just
    // passes.
    if (samples <= 0 || static_cast<size_t>(samples) * 48000 / sample_rate_hz_ >
                            kMaxSamplesPerChannel) {
        return -1;
    }
    return samples;
}

bool AudioDecoderOpus::PacketHasFec(std::span<const uint8_t> packet) {
    if (packet.empty() || packet.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    // The top five bits of the first byte are the configuration: 0x78 gives 15, the last one with
    // a SILK layer.
    const int config = packet[0] >> 3;
    // Configurations 16-31 are CELT only and carry no SILK layer.
    if (config >= 16) return false;
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    const int count = opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()),
                                        nullptr, frames, sizes, nullptr);
    // An empty first frame has no byte to read the flags from.
    if (count <= 0 || sizes[0] <= 0) return false;
    // SILK frames in one Opus frame: 1 for 10 and 20 ms, 2 for 40 ms, 3 for 60 ms (hybrid
    // configurations are 10 or 20 ms).
    int silk_frames = 1;
    if (config < 12) {
        // Each group of four configurations below 12 runs 10, 20, 40, 60 ms, so 11 & 3 = 3 means
        // 60 ms and three SILK frames.
        const int size_index = config & 3;
        silk_frames = size_index == 2 ? 2 : size_index == 3 ? 3 : 1;
    }
    // The first symbols of the SILK layer are the VAD flags of each SILK frame and then the LBRR
    // flag, each coded with probability one half, so they are the leading bits of the frame.
    const uint8_t first = frames[0][0];
    const bool stereo = (packet[0] & 0x04) != 0;
    // The mid or mono LBRR flag follows one VAD bit per SILK frame: bit 6 for one frame, bit 4 for
    // three.
    if ((first >> (7 - silk_frames)) & 1) return true;
    // The side channel repeats the layout after the mid channel's flags, so with three SILK frames
    // its LBRR flag is bit 0 and still fits in this byte.
    return stereo && ((first >> (6 - 2 * silk_frames)) & 1);
}

}  // namespace webrtc
