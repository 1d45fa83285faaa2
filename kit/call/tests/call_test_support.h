// Two Calls joined back to back by the simulated network, each on a task queue run by the
// network's event loop, for the Call and congestion control tests. A stand-in video sender
// plugs into a Call the way a video send stream does (packet sender, bitrate share, routes) and
// produces frames of exactly its share, so that what the estimator measures is the network.
#ifndef KIT_CALL_TESTS_CALL_TEST_SUPPORT_H_
#define KIT_CALL_TESTS_CALL_TEST_SUPPORT_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/fake_clock.h"
#include "kit/call/bitrate_allocator.h"
#include "kit/call/call.h"
#include "kit/call/rtp_packet_sender.h"
#include "kit/call/testing/simulated_network.h"
#include "kit/call/testing/simulated_task_queue.h"
#include "kit/call/transport.h"
#include "kit/rtp/rtp_extension.h"
#include "kit/rtp/rtp_header_extension_map.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/rtp/rtp_packet_received.h"

namespace webrtc::test {

// Carries packets between two Calls under a fake clock and counts them on the way. A Call sends
// through its NetworkTransport into an endpoint, and the far endpoint's receiver hands the bytes
// to CallPair::Deliver, which tells RTCP from RTP by the second byte and passes them to the other
// Call. FakeVideoSender and CountingReceiver register routes on a Call and withdraw them when
// destroyed, so the Call must outlive them. All of it refers to its neighbours by reference or
// captured pointer, so nothing here may move once built.
inline bool IsRtcpPacket(std::span<const uint8_t> packet) {
    // RFC 5761: RTCP packet types 192-223 sit where RTP has payload types 64-95 with a marker.
    return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223;
}

// Senders and the parser in CallPair both use this list, because an extension is known on the wire
// only by its number: a mismatch would make one end misread the other's headers.
inline std::vector<RtpExtension> TestExtensions() {
    return {{RtpExtension::kAudioLevelUri, 1},
            {RtpExtension::kAbsSendTimeUri, 2},
            {RtpExtension::kTransportSequenceNumberUri, 3}};
}

// Sends into one endpoint of the network and tells the Call when each packet left.
class NetworkTransport : public Transport {
public:
    explicit NetworkTransport(SimulatedNetwork::Endpoint& endpoint) : endpoint_(endpoint) {}
    // Calls are created after their transports, so the pointer is filled in later. Until then
    // packets are still sent and counted, but no Call is told.
    void set_call(Call* call) { call_ = call; }

    // A negative packet_id marks a packet without a transport-wide number; it is sent but neither
    // counted as numbered nor reported to the Call. The bytes are copied for the endpoint, since
    // the span only borrows them and delivery comes later.
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override {
        ++rtp_sent;
        rtp_bytes_sent += packet.size();
        if (options.packet_id >= 0) ++rtp_with_transport_sequence;
        endpoint_.Send({packet.begin(), packet.end()});
        if (call_ != nullptr && options.packet_id >= 0) {
            // Reported within the send itself, so the Call has the send time before any feedback
            // about the packet can arrive.
            call_->OnSentPacket(SentPacketInfo(options.packet_id, TimeMillis()));
        }
        return true;
    }
    bool SendRtcp(std::span<const uint8_t> packet) override {
        ++rtcp_sent;
        endpoint_.Send({packet.begin(), packet.end()});
        return true;
    }

    int rtp_sent = 0;
    int rtp_with_transport_sequence = 0;
    int rtcp_sent = 0;
    uint64_t rtp_bytes_sent = 0;

private:
    SimulatedNetwork::Endpoint& endpoint_;
    Call* call_ = nullptr;
};

// Frames of exactly the allocated rate at 30 per second, cut into packets of at most 1200
// bytes, through the Call's pacer as video.
class FakeVideoSender : public BitrateAllocatorObserver {
public:
    static constexpr int kFramesPerSecond = 30;
    static constexpr size_t kMaxPayload = 1200;

    // The sender and the routes are set up before the observer is added, because the allocator
    // calls OnBitrateUpdated at once, from inside AddObserver. The null callbacks mean that RTCP
    // for this SSRC goes nowhere and no timer runs for it.
    FakeVideoSender(Call& call, Transport& transport, uint32_t ssrc, DataRate min, DataRate max)
        : call_(call), ssrc_(ssrc), extensions_(TestExtensions()) {
        sender_ = call.GetTransportControllerSend()->CreatePacketSender(&transport,
                                                                        RtpPacketMediaType::kVideo);
        call.RegisterSendStream(this, {.ssrcs = {ssrc},
                                       .local_ssrc = ssrc,
                                       .deliver_rtcp = nullptr,
                                       .deliver_rtp = nullptr,
                                       .next_rtcp_deadline = nullptr,
                                       .on_rtcp_timer = nullptr,
                                       .rtt = nullptr,
                                       .rtcp_transport = &transport});
        call.bitrate_allocator()->AddObserver(this, {.min_bitrate = min, .max_bitrate = max});
    }
    // Leaves the allocator and the routes while the object is still whole, so that neither is left
    // with a pointer to it.
    ~FakeVideoSender() override {
        call_.bitrate_allocator()->RemoveObserver(this);
        call_.UnregisterStream(this);
    }

    // Only stores the share. It takes effect with the next SendFrame, and a share of zero stops
    // the frames.
    void OnBitrateUpdated(const BitrateAllocationUpdate& update) override {
        rate_ = update.target_bitrate;
    }

    // One frame's packets.
    void SendFrame() {
        // At 500 kbps this is 500000 / 8 / 30 = 2083 bytes, sent as packets of 1200 and 883. Only
        // payload counts towards the rate, so headers come on top.
        int64_t frame_bytes = rate_.bps() / 8 / kFramesPerSecond;
        // Reached when paused, and also below 240 bps, where the division gives zero. The RTP
        // timestamp then does not advance.
        if (frame_bytes <= 0) return;
        std::vector<RtpPacketSender::Packet> packets;
        // 3000 ticks of the 90 kHz video clock per frame, shared by all packets of the frame.
        timestamp_ += 90'000 / kFramesPerSecond;
        while (frame_bytes > 0) {
            const size_t payload = std::min<size_t>(kMaxPayload, static_cast<size_t>(frame_bytes));
            frame_bytes -= static_cast<int64_t>(payload);
            auto packet = std::make_unique<RtpPacketToSend>(&extensions_);
            packet->SetPayloadType(96);
            // Wraps from 65535 to 0, as RTP sequence numbers do.
            packet->SetSequenceNumber(sequence_number_++);
            packet->SetTimestamp(timestamp_);
            packet->SetSsrc(ssrc_);
            // The payload has already been subtracted, so zero is left only at the last packet,
            // and the marker ends the frame.
            packet->SetMarker(frame_bytes == 0);
            // Only the room is made here, ahead of the payload; the values depend on when the
            // packet leaves and are not known yet.
            packet->ReserveExtension<TransportSequenceNumber>();
            packet->ReserveExtension<AbsoluteSendTime>();
            packet->AllocatePayload(payload);
            packets.push_back({.packet = std::move(packet), .retransmission = false});
        }
        // The whole frame is queued in one go, and spreading it over time is left to the pacer.
        sender_->EnqueuePackets(std::move(packets));
    }

    DataRate rate() const { return rate_; }

private:
    Call& call_;
    const uint32_t ssrc_;
    const RtpHeaderExtensionMap extensions_;
    std::unique_ptr<RtpTransportControllerSend::StreamSender> sender_;
    DataRate rate_;
    uint16_t sequence_number_ = 0;
    uint32_t timestamp_ = 0;
};

// Takes the RTP of one remote SSRC and counts it.
class CountingReceiver {
public:
    CountingReceiver(Call& call, Transport& rtcp_transport, uint32_t remote_ssrc,
                     uint32_t local_ssrc)
        : call_(call) {
        // The callback captures this, so the receiver must stay in place until its destructor
        // unregisters it. The RTCP transport gives the Call a way to send feedback about these
        // packets.
        call.RegisterReceiveStream(this, {.ssrcs = {remote_ssrc},
                                          .local_ssrc = local_ssrc,
                                          .deliver_rtcp = nullptr,
                                          .deliver_rtp =
                                              [this](const RtpPacketReceived& p) {
                                                  ++packets;
                                                  bytes += p.size();
                                              },
                                          .next_rtcp_deadline = nullptr,
                                          .on_rtcp_timer = nullptr,
                                          .rtt = nullptr,
                                          .rtcp_transport = &rtcp_transport});
    }
    ~CountingReceiver() { call_.UnregisterStream(this); }

    int packets = 0;
    uint64_t bytes = 0;

private:
    Call& call_;
};

// Two Calls, a on endpoint a and b on endpoint b, each on its own task queue.
struct CallPair {
    // The workers, transports and receivers are all in place before the network first runs, so no
    // packet meets a half-built pair. Both Calls get the same bitrate limits, while each direction
    // has a link of its own.
    CallPair(const LinkConfig& a_to_b, const LinkConfig& b_to_a, uint64_t seed,
             const BitrateConstraints& bitrate = {})
        : env(CreateEnvironment()),
          network(clock, a_to_b, b_to_a, seed),
          worker_a(network),
          worker_b(network),
          transport_a(network.a()),
          transport_b(network.b()),
          extensions(TestExtensions()) {
        CallConfig config_a(env, &worker_a);
        config_a.bitrate_config = bitrate;
        CallConfig config_b(env, &worker_b);
        config_b.bitrate_config = bitrate;
        call_a = Call::Create(config_a);
        call_b = Call::Create(config_b);
        transport_a.set_call(call_a.get());
        transport_b.set_call(call_b.get());
        network.a().SetReceiver([this](std::vector<uint8_t> packet, Timestamp arrival) {
            Deliver(*call_a, std::move(packet), arrival);
        });
        network.b().SetReceiver([this](std::vector<uint8_t> packet, Timestamp arrival) {
            Deliver(*call_b, std::move(packet), arrival);
        });
    }

    // RTP keeps the arrival time the network gave it. A packet that does not parse is dropped
    // without a trace. No callback for unknown SSRCs is passed, so a stream must be registered
    // before its packets arrive.
    void Deliver(Call& call, std::vector<uint8_t> packet, Timestamp arrival) {
        if (IsRtcpPacket(packet)) {
            call.Receiver()->DeliverRtcpPacket(CopyOnWriteBuffer(std::span<const uint8_t>(packet)));
            return;
        }
        RtpPacketReceived parsed(&extensions, arrival);
        if (parsed.Parse(packet.data(), packet.size())) {
            call.Receiver()->DeliverRtpPacket(MediaType::ANY, std::move(parsed), nullptr);
        }
    }

    DataRate TargetOfA() const {
        return call_a->GetTransportControllerSend()->GetStats().target_rate;
    }

    // Declaration order matters from here on. The clock is built first, so that the rest starts on
    // fake time, and the network precedes the queues and transports that use it. The Calls come
    // last and are therefore destroyed first, while the queues and transports they point to still
    // exist.
    ScopedFakeClock clock;
    Environment env;
    SimulatedNetwork network;
    SimulatedTaskQueue worker_a;
    SimulatedTaskQueue worker_b;
    NetworkTransport transport_a;
    NetworkTransport transport_b;
    RtpHeaderExtensionMap extensions;
    std::unique_ptr<Call> call_a;
    std::unique_ptr<Call> call_b;
};

}  // namespace webrtc::test

#endif  // KIT_CALL_TESTS_CALL_TEST_SUPPORT_H_
