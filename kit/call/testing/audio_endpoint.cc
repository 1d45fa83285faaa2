/*
 * Runs an audio send stream and a receive stream over one SRTP transport. Start has to come first,
 * as it fills in the local parameters the other side needs; Connect then takes the remote ones and
 * creates both streams. From there Tick drives capture and RTCP timing, while incoming packets
 * arrive through the transport's callbacks.
 */
#include "kit/call/testing/audio_endpoint.h"

#include <utility>

#include "kit/base/time_utils.h"

namespace webrtc::test {

AudioEndpoint::AudioEndpoint(Thread* thread, Config config)
    : config_(std::move(config)), transport_(thread, config_.dtls_role, config_.ice_role) {}

AudioEndpoint::~AudioEndpoint() {
    // The transport holds `this` as a packet sink, so it is detached before the streams go.
    transport_.StopReceiving(this);
    send_.reset();
    receive_.reset();
}

void AudioEndpoint::Start() {
    transport_.OnRtcp([this](std::span<const uint8_t> packet) {
        // RTCP can arrive before Connect has made the streams. Both are offered the packet, as
        // nothing here sorts it by SSRC.
        if (send_) send_->DeliverRtcp(packet);
        if (receive_) receive_->DeliverRtcp(packet);
    });
    transport_.Start();
    const SrtpEndpoint::Parameters& local = transport_.local();
    local_ = {local.ufrag, local.pwd, local.fingerprint, config_.ssrc};
}

bool AudioEndpoint::Connect(const Local& remote, const RemoteAudio& audio) {
    if (!transport_.SetRemote({remote.ufrag, remote.pwd, remote.fingerprint})) return false;

    AudioSendStream::Config send;
    send.ssrc = config_.ssrc;
    send.extensions = audio.extensions;
    send.cname = "kit";
    send.payload_type = audio.payload_type;
    send.codec = config_.codec;
    send.transport = &transport_;
    send.transport_sequence_numbers = &transport_numbers_;
    send_ = std::make_unique<AudioSendStream>(send);
    send_->Start();

    AudioReceiveStream::Config receive;
    receive.remote_ssrc = audio.ssrc;
    receive.local_ssrc = config_.ssrc;
    receive.cname = "kit";
    receive.payload_type = audio.payload_type;
    receive.jitter_buffer_min_delay_ms = config_.jitter_buffer_min_delay_ms;
    receive.jitter_buffer_fast_accelerate = true;
    receive.rtcp_send_transport = &transport_;
    receive_ = std::make_unique<AudioReceiveStream>(receive);
    // Registered once the receive stream exists, so the first packet already finds it.
    transport_.ReceiveRtp({audio.ssrc}, audio.extensions, this);
    return true;
}

void AudioEndpoint::Tick() {
    // Connect makes both streams together, so this check also covers the use of receive_ below.
    if (!send_) return;
    if (config_.capture) {
        const std::span<const int16_t> pcm = config_.capture();
        auto frame = std::make_unique<AudioFrame>();
        // At 48000 Hz and one channel, 480 samples make up the 10 ms step.
        frame->UpdateFrame(0, pcm.data(), pcm.size(), 48000, 1);
        send_->SendAudioData(std::move(frame));
    }
    const Timestamp now = CurrentTime();
    if (now >= send_->NextRtcpDeadline()) send_->OnRtcpTimer(now);
    if (now >= receive_->NextRtcpDeadline()) receive_->OnRtcpTimer(now);
}

void AudioEndpoint::OnRtpPacket(const RtpPacketReceived& packet) {
    if (receive_) receive_->OnRtpPacket(packet);
}

}  // namespace webrtc::test
