// Two audio streams joined by the simulated network, for the stream tests: a send stream on
// endpoint a, a receive stream on endpoint b played through the mixer and the device transport,
// and the RTCP between them, on the kit's fake clock.
#ifndef KIT_CALL_TESTS_AUDIO_STREAM_TEST_SUPPORT_H_
#define KIT_CALL_TESTS_AUDIO_STREAM_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/audio/audio_mixer.h"
#include "kit/audio/audio_sink.h"
#include "kit/audio/audio_state.h"
#include "kit/base/fake_clock.h"
#include "kit/call/audio_receive_stream.h"
#include "kit/call/audio_send_stream.h"
#include "kit/call/testing/simulated_network.h"
#include "kit/call/transport.h"
#include "kit/rtp/rtp_header_extension_map.h"

namespace webrtc::test {

inline constexpr uint32_t kSenderSsrc = 0x5eed0001;
inline constexpr uint32_t kReceiverSsrc = 0x5eed0002;

inline bool IsRtcp(std::span<const uint8_t> packet) {
    // RFC 5761: RTCP packet types 192-223 sit where RTP has payload types 64-95 with a marker.
    return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223;
}

// Sends whatever a stream sends into one endpoint of the network.
class EndpointTransport : public Transport {
public:
    explicit EndpointTransport(SimulatedNetwork::Endpoint& endpoint) : endpoint_(endpoint) {}
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override {
        rtp_options.push_back(options);
        sent_rtp.emplace_back(packet.begin(), packet.end());
        endpoint_.Send({packet.begin(), packet.end()});
        return true;
    }
    bool SendRtcp(std::span<const uint8_t> packet) override {
        ++rtcp_sent;
        endpoint_.Send({packet.begin(), packet.end()});
        return true;
    }
    std::vector<RtpPacketOptions> rtp_options;
    std::vector<std::vector<uint8_t>> sent_rtp;
    int rtcp_sent = 0;

private:
    SimulatedNetwork::Endpoint& endpoint_;
};

// The raw sink: every frame the receive stream played.
class RecordingSink : public AudioSinkInterface {
public:
    void OnData(const Data& audio) override {
        ++frames;
        EXPECT_EQ(audio.samples_per_channel, 480u);
        EXPECT_EQ(audio.sample_rate, 48000);
        for (size_t i = 0; i < audio.samples_per_channel; ++i) {
            samples.push_back(audio.data[i * audio.channels]);
        }
    }
    int frames = 0;
    std::vector<int16_t> samples;  // first channel
};

struct AudioLink {
    AudioLink(const LinkConfig& forward, const LinkConfig& backward, uint64_t seed,
              AudioSendStream::Config send_config, AudioReceiveStream::Config receive_config)
        : network(clock, forward, backward, seed),
          to_b(network.a()),
          to_a(network.b()),
          extensions(send_config.extensions),
          mixer(AudioMixerImpl::Create()),
          device(mixer.get()) {
        send_config.ssrc = kSenderSsrc;
        send_config.transport = &to_b;
        send_config.transport_sequence_numbers = &transport_sequence_numbers;
        send_config.rtcp_random_seed = 1;
        send = std::make_unique<AudioSendStream>(std::move(send_config));
        receive_config.remote_ssrc = kSenderSsrc;
        receive_config.local_ssrc = kReceiverSsrc;
        receive_config.rtcp_send_transport = &to_a;
        receive_config.rtcp_random_seed = 2;
        receive = std::make_unique<AudioReceiveStream>(std::move(receive_config));
        receive->SetSink(&sink);
        mixer->AddSource(receive.get());
        network.b().SetReceiver([this](std::vector<uint8_t> packet, Timestamp arrival) {
            if (IsRtcp(packet)) {
                receive->DeliverRtcp(packet);
                return;
            }
            RtpPacketReceived parsed(&extensions, arrival);
            if (parsed.Parse(packet.data(), packet.size())) receive->OnRtpPacket(parsed);
        });
        network.a().SetReceiver([this](std::vector<uint8_t> packet, Timestamp) {
            if (IsRtcp(packet)) send->DeliverRtcp(packet);
        });
        // RTCP timers, looked at every 10 ms.
        network.AddPeriodic(TimeDelta::Millis(10), [this] {
            const Timestamp now = network.Now();
            if (now >= send->NextRtcpDeadline()) send->OnRtcpTimer(now);
            if (now >= receive->NextRtcpDeadline()) receive->OnRtcpTimer(now);
        });
    }

    ~AudioLink() { mixer->RemoveSource(receive.get()); }

    // One playout pull as the device makes it: 10 ms at 96 kHz stereo.
    void Pull() {
        size_t written = 0;
        ASSERT_EQ(device.NeedMorePlayData(960, 4, 2, 96000, played_buffer.data(), written,
                                          nullptr, nullptr),
                  0);
        ASSERT_EQ(written, 1920u);
        ++pulls;
    }

    ScopedFakeClock clock;
    SimulatedNetwork network;
    EndpointTransport to_b;
    EndpointTransport to_a;
    RtpHeaderExtensionMap extensions;
    TransportSequenceNumberAllocator transport_sequence_numbers;
    std::unique_ptr<AudioSendStream> send;
    std::unique_ptr<AudioReceiveStream> receive;
    scoped_refptr<AudioMixerImpl> mixer;
    AudioTransportImpl device;
    RecordingSink sink;
    std::vector<int16_t> played_buffer = std::vector<int16_t>(1920);
    int pulls = 0;
};

}  // namespace webrtc::test

#endif  // KIT_CALL_TESTS_AUDIO_STREAM_TEST_SUPPORT_H_
