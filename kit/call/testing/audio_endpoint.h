// A kit endpoint for audio calls over a real network: ICE (controlled or controlling), DTLS,
// DTLS-SRTP, an audio send stream and an audio receive stream. The interop test pairs one with
// another WebRTC implementation, the call benchmark pairs them with each other. Lives on one
// kit thread with a socket server: every call below is made on it.
//
//   AudioEndpoint a(thread, {.dtls_role = SSL_CLIENT, .ice_role = ICEROLE_CONTROLLING,
//                            .ssrc = 1, .capture = [&] { return tone.Next(); }});
//   a.OnCandidate([&](std::string line) { b.AddRemoteCandidate(line); });
//   a.Start();                                   // gathers; a.local() has ufrag, pwd, ...
//   a.Connect(b.local(), remote_audio);          // remote parameters, streams made
//   a.Tick(); every 10 ms                        // capture a frame, RTCP when due
#ifndef KIT_CALL_TESTING_AUDIO_ENDPOINT_H_
#define KIT_CALL_TESTING_AUDIO_ENDPOINT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/base/thread.h"
#include "kit/call/audio_receive_stream.h"
#include "kit/call/audio_send_stream.h"
#include "kit/call/testing/srtp_endpoint.h"
#include "kit/call/transport_sequence_number.h"
#include "kit/rtp/rtp_extension.h"

namespace webrtc::test {

class AudioEndpoint : public RtpPacketSinkInterface {
public:
    struct Config {
        SSLRole dtls_role = SSL_CLIENT;
        IceRole ice_role = ICEROLE_CONTROLLED;
        uint32_t ssrc = 0;
        // What this endpoint sends: one 10 ms frame of 48 kHz mono per Tick.
        std::function<std::span<const int16_t>()> capture;
        OpusSendSettings codec = {.num_channels = 1, .frame_size_ms = 60, .fec = true};
        int jitter_buffer_min_delay_ms = 50;
    };
    // This side's ICE and DTLS parameters.
    struct Local {
        std::string ufrag;
        std::string pwd;
        std::string fingerprint;  // SHA-256, colon-separated hex
        uint32_t ssrc = 0;
    };
    // The other side's audio: its SSRC, the Opus payload type and the header extensions.
    struct RemoteAudio {
        uint32_t ssrc = 0;
        int payload_type = 111;
        std::vector<RtpExtension> extensions;
    };

    AudioEndpoint(Thread* thread, Config config);
    ~AudioEndpoint() override;

    void OnCandidate(std::function<void(const std::string&)> callback) {
        transport_.OnCandidate(std::move(callback));
    }
    void OnDtlsState(std::function<void(DtlsTransportState)> callback) {
        transport_.OnDtlsState(std::move(callback));
    }
    void Start();
    const Local& local() const { return local_; }
    // False when the fingerprint cannot be read.
    bool Connect(const Local& remote, const RemoteAudio& audio);
    // Candidates that come before Start are kept until then.
    void AddRemoteCandidate(const std::string& candidate_line) {
        transport_.AddRemoteCandidate(candidate_line);
    }

    // One 10 ms step: a captured frame to the send stream, RTCP of both streams when due.
    void Tick();

    AudioSendStream* send_stream() { return send_.get(); }
    AudioReceiveStream* receive_stream() { return receive_.get(); }

    void OnRtpPacket(const RtpPacketReceived& packet) override;

private:
    Config config_;
    SrtpEndpoint transport_;
    Local local_;
    TransportSequenceNumberAllocator transport_numbers_;
    std::unique_ptr<AudioSendStream> send_;
    std::unique_ptr<AudioReceiveStream> receive_;
};

}  // namespace webrtc::test

#endif  // KIT_CALL_TESTING_AUDIO_ENDPOINT_H_
