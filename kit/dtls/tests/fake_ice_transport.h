/*
 * Joins two transports by pointer: a datagram sent on one is copied into a task that delivers it
 * to the other on the thread they share. Sending is refused until the pair is connected and the
 * sender has been set writable. State changes are signalled before the setter returns, while
 * packets arrive later, so a test has to let the thread run before it checks what was received.
 */
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/base/pending_task_safety_flag.h"
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/p2p/ice_transport_internal.h"

namespace webrtc::testing {

// An ICE transport joined in memory to one peer on the same thread: what one sends is delivered
// to the other by a posted task. Writability is set by the test.
class FakeIceTransport : public IceTransportInternal {
public:
    FakeIceTransport(std::string name, Thread* thread) : name_(std::move(name)), thread_(thread) {}
    // The flag cancels deliveries still queued for this transport. Clearing the peer's pointer
    // makes its next send fail with ENOTCONN instead of reaching a destroyed object.
    ~FakeIceTransport() override {
        safety_->SetNotAlive();
        if (peer_) peer_->peer_ = nullptr;
    }

    // A transport connected anew leaves its former peer unconnected, which would otherwise keep
    // pointing at it after either is gone.
    static void Connect(FakeIceTransport* a, FakeIceTransport* b) {
        for (FakeIceTransport* side : {a, b}) {
            if (side->peer_) side->peer_->peer_ = nullptr;
        }
        a->peer_ = b;
        b->peer_ = a;
    }

    void SetWritable(bool writable) {
        // Setting the same value again signals nothing. The member changes before the signal goes
        // out, so a handler that calls writable() reads the new value.
        if (writable_ == writable) return;
        writable_ = writable;
        SignalWritableState.Send(this);
    }
    void SetReceiving(bool receiving) {
        if (receiving_ == receiving) return;
        receiving_ = receiving;
        SignalReceivingState.Send(this);
    }
    // Returns true to lose a datagram this transport sends.
    std::function<bool(std::span<const uint8_t>)> drop;
    // Includes datagrams lost through drop, but not sends refused for want of writability or a
    // peer.
    size_t packets_sent() const { return packets_sent_; }

    const std::string& transport_name() const override { return name_; }
    bool writable() const override { return writable_; }
    bool receiving() const override { return receiving_; }
    int SendPacket(const char* data, size_t size, const PacketOptions& options, int) override {
        if (!writable_ || !peer_) {
            error_ = ENOTCONN;
            return -1;
        }
        ++packets_sent_;
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        SignalSentPacket.Send(this, SentPacketInfo(options.packet_id, TimeMillis()));
        // To the sender a lost datagram looks like a delivered one: the sent signal has gone out
        // and the full size is returned.
        if (drop && drop(std::span<const uint8_t>(bytes, size))) return static_cast<int>(size);
        FakeIceTransport* peer = peer_;
        // The bytes are copied because the caller's buffer may be gone when the task runs. The
        // flag is the receiver's, so a datagram still arrives if its sender is destroyed first, as
        // with a close alert sent during teardown.
        thread_->PostTask(SafeTask(peer->safety_, [peer, packet = std::vector<uint8_t>(
                                                            bytes, bytes + size)] {
            peer->NotifyPacketReceived(ReceivedIpPacket(packet, SocketAddress(), CurrentTime()));
        }));
        return static_cast<int>(size);
    }
    int SetOption(Socket::Option, int) override { return 0; }
    bool GetOption(Socket::Option, int*) override { return false; }
    int GetError() override { return error_; }
    std::optional<NetworkRoute> network_route() const override { return std::nullopt; }

    IceTransportState GetIceTransportState() const override {
        return writable_ ? IceTransportState::kConnected : IceTransportState::kChecking;
    }
    int component() const override { return 1; }
    IceRole GetIceRole() const override { return ICEROLE_CONTROLLING; }
    void SetIceRole(IceRole) override {}
    void SetIceParameters(const IceParameters&) override {}
    void SetRemoteIceParameters(const IceParameters&) override {}
    void SetRemoteIceMode(IceMode) override {}
    void SetIceConfig(const IceConfig&) override {}
    void MaybeStartGathering() override {}
    void AddRemoteCandidate(const Candidate&) override {}
    void RemoveRemoteCandidate(const Candidate&) override {}
    IceGatheringState gathering_state() const override { return kIceGatheringComplete; }
    std::optional<const CandidatePair> GetSelectedCandidatePair() const override {
        return std::nullopt;
    }

private:
    std::string name_;
    Thread* thread_;
    FakeIceTransport* peer_ = nullptr;
    bool writable_ = false;
    bool receiving_ = false;
    int error_ = 0;
    size_t packets_sent_ = 0;
    scoped_refptr<PendingTaskSafetyFlag> safety_ = PendingTaskSafetyFlag::Create();
};

}  // namespace webrtc::testing
