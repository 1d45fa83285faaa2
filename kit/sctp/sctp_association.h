#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/sctp/data_channel_types.h"

struct socket;

namespace webrtc {

// One SCTP association over usrsctp in AF_CONN mode (RFC 8261: its packets travel as opaque
// datagrams over whatever carries them). The owner feeds it packets on one thread of its choice,
// and every callback but `wakeup` fires synchronously on that thread from the call that caused
// it. Messages are WebRTC data-channel messages: PPIDs of RFC 8831, empty messages sent as one
// byte, reassembly up to the maximum message size.
//
// usrsctp runs its timers (retransmissions, heartbeats) on a thread of its own. What they
// produce waits in the association until the owner calls Poll; `wakeup` tells the owner, from
// that thread, that a Poll is due.
//
// Destroying a started association aborts it: the ABORT leaves through `send_packet` from the
// destructor, so whatever that callback uses must outlive the association.
class SctpAssociation {
public:
    enum class SendResult { kSuccess, kWouldBlock, kTooLarge, kNotConnected, kError };

    struct Callbacks {
        // Called from any thread, possibly with usrsctp's locks held: it may only arrange for
        // Poll to be called on the owner's thread.
        std::function<void()> wakeup;
        std::function<void(const uint8_t* data, size_t size)> send_packet;
        std::function<void(int sid, DataMessageType type, std::vector<uint8_t> message)> message;
        std::function<void()> connected;
        // The association can take messages again after a send returned kWouldBlock.
        std::function<void()> ready_to_send;
        std::function<void(std::string reason)> closed;
        // The peer reset its side of a stream; ours is being reset in answer.
        std::function<void(int sid)> stream_closing;
        // Both directions of a stream are reset: the stream id can be used again.
        std::function<void(int sid)> stream_closed;
        // The peer has acknowledged everything sent so far.
        std::function<void()> sender_dry;
    };

    struct Options {
        int local_port = 5000;
        int remote_port = 5000;
        size_t max_message_size = 262144;
        // What INIT announces; usrsctp sets up every announced stream at the start.
        int max_outbound_streams = 65535;
        int max_inbound_streams = 65535;
    };

    explicit SctpAssociation(Callbacks callbacks);
    ~SctpAssociation();
    SctpAssociation(const SctpAssociation&) = delete;
    SctpAssociation& operator=(const SctpAssociation&) = delete;

    // Creates the socket and sends INIT. Both ends may start at once. False on failure.
    bool Start(const Options& options);
    bool started() const { return socket_ != nullptr; }
    bool connected() const { return connected_; }

    // One SCTP packet from the peer.
    void HandlePacket(const uint8_t* data, size_t size);
    SendResult Send(int sid, const SendDataParams& params, const uint8_t* data, size_t size);
    // Resets our outgoing side of a stream (RFC 6525); the peer answers by resetting its side.
    bool ResetStream(int sid);
    // Flushes packets queued by timers and picks up events they caused.
    void Poll();
    // Starts usrsctp once per process; Start does it too.
    static void InitializeStack();

    size_t max_message_size() const { return options_.max_message_size; }
    int announced_outbound_streams() const { return options_.max_outbound_streams; }
    // The stream counts both ends agreed on in INIT and INIT-ACK; none before the association is
    // up.
    std::optional<int> outbound_streams() const { return outbound_streams_; }
    std::optional<int> inbound_streams() const { return inbound_streams_; }

private:
    friend struct UsrsctpCallbacks;
    void QueueOutgoing(const void* data, size_t size);
    void RequestWakeup();
    void FlushOutgoing();
    void DrainSocket();
    void HandleNotification(const uint8_t* data, size_t size);
    void HandleStreamReset(const uint8_t* data, size_t size);
    bool SendStreamReset(int sid);
    void CheckWritable();
    bool ConfigureSocket();
    void Close(const std::string& reason);

    Callbacks callbacks_;
    Options options_;
    uintptr_t id_ = 0;
    struct socket* socket_ = nullptr;
    bool connected_ = false;
    bool closed_ = false;
    bool blocked_ = false;
    std::optional<int> outbound_streams_;
    std::optional<int> inbound_streams_;

    std::atomic<bool> wakeup_requested_{false};
    std::mutex outgoing_mutex_;
    std::vector<std::vector<uint8_t>> outgoing_;

    // A message being reassembled from partial reads.
    std::vector<uint8_t> partial_;
    bool partial_too_large_ = false;

    // Streams whose outgoing side we reset and whose incoming side the peer has not reset yet,
    // and streams the peer reset first whose outgoing side we are still resetting.
    std::set<int> local_reset_pending_;
    std::set<int> remote_closing_;
};

}  // namespace webrtc
