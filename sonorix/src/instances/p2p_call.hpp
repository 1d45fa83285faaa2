// One private (one-to-one) call: the Diffie-Hellman key exchange with its emoji fingerprint (or a
// key the script supplies), then the media connection and the encrypted signaling channel whose
// packets the script relays to and from the peer, and the signaling messages both sides send
// over it (ICE credentials and DTLS fingerprint, candidates, content negotiation, media state).
//
//   auto call = std::make_shared<P2PCall>(updateThread, makeConnection);   // always shared
//   call->init();
//   auto gAHash = caller->init_exchange(config, std::nullopt);            // callee: with gAHash
//   auto params = call->exchange_keys(peerValue, peerFingerprint);
//   call->on_signaling_data([](const bytes::binary& packet) { relay(packet); });
//   call->connect(servers, versions, p2pAllowed, std::nullopt);
//   call->send_signaling_data(packetFromPeer);                            // any time
//   call->stop();
//
// Threads: the public operations run on any thread, several at once; the key-exchange state has
// its own lock. Received messages are dispatched on the connection's signaling thread, in order.
// Packets the script hands over before connect are kept (at most kMaxPendingPackets, the oldest
// dropped first, none larger than kMaxPendingPacketSize) and replayed in order once the
// signaling channel exists.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/interfaces/private_call_link.hpp>
#include <wrtc/models/ice_candidate.hpp>
#include <wrtc/models/rtc_server.hpp>
#include <wrtc/utils/json.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "instances/call_interface.hpp"
#include "instances/e2e_interface.hpp"
#include "media/media_state.hpp"
#include "p2p/auth_params.hpp"
#include "p2p/dh_config.hpp"
#include "p2p/rtc_server.hpp"
#include "signaling/crypto/signaling_encryption.hpp"
#include "signaling/signaling.hpp"
#include "signaling/signaling_interface.hpp"

namespace sonorix::instances {

class P2PCall final : public CallInterface, public E2EInterface {
public:
    // Makes the call's media connection (not yet open) from the converted servers, whether direct
    // paths are allowed, whether this side is the caller, and the custom switches. What it makes
    // must also be a wrtc::interfaces::PrivateCallLink.
    using ConnectionMaker = std::function<std::shared_ptr<NetworkInterface>(
        std::vector<wrtc::models::RTCServer> servers, bool p2pAllowed, bool outgoing,
        const wrtc::utils::json& customParameters)>;

    static constexpr size_t kKeySize = 256;
    // Packets kept before connect; the script relays what the peer sends, so this is bounded:
    // in count, and in size by the largest packet a signaling channel reads (a larger one is
    // dropped), 32 MiB in all.
    static constexpr size_t kMaxPendingPackets = 256;
    static constexpr size_t kMaxPendingPacketSize =
        signaling::crypto::SignalingEncryption::kMaxIncomingPacketSize;
    // Candidates kept until the peer's setup comes: as many as its media channel takes.
    static constexpr size_t kMaxPendingCandidates = 64;

    P2PCall(wrtc::utils::SafeThread& updateThread, ConnectionMaker makeConnection);
    ~P2PCall() override;

    // Video from one source at a time, and no sources yet.
    void init();

    // Starts this side's half of the exchange: the caller gives no hash and gets the SHA-256 of
    // its g_a to send; the callee gives the caller's hash and gets its g_b. Throws ConnectionError
    // "Exchange already initialized" on a second start, InvalidParams for a prime or generator
    // that is not a safe group, CryptoError "Invalid modexp" when no public value comes out.
    bytes::binary init_exchange(const p2p::DhConfig& config,
                                const std::optional<bytes::binary>& gAHash);
    // Agrees the key from the peer's public value. The callee checks the value against the hash
    // it was given and the peer's key fingerprint against its own; the caller ignores the
    // fingerprint. Fires the emoji listener with the key's emoji fingerprint.
    p2p::AuthParams exchange_keys(const bytes::binary& gAOrB, int64_t fingerprint);
    // Uses a key agreed elsewhere (exactly kKeySize bytes, else InvalidParams "Invalid key
    // size"); it takes precedence over an agreed key.
    void skip_exchange(const bytes::binary& key, bool isOutgoing);
    // Builds the connection and the signaling channel of the chosen version and, on the caller,
    // sends the first messages. A failure before the connection is made leaves the call as it
    // was, so connect may be tried again. A stop, or a conference call taking the stream manager
    // over, while it runs: ConnectionError "Call already stopped", with the connection and the
    // signaling channel closed and no device attached.
    void connect(const std::vector<p2p::RTCServer>& servers,
                 const std::vector<std::string>& versions, bool p2pAllowed,
                 const std::optional<std::string>& customParameters);
    // A packet of the peer's signaling. Throws ConnectionError "Connection not initialized" once
    // the call has no signaling channel after connect (or after stop).
    void send_signaling_data(const bytes::binary& packet);
    // Receives every outgoing signaling packet, for the script to relay.
    void on_signaling_data(const std::function<void(const bytes::binary&)>& callback);

    // A conference call takes this call over: the peer's call is moving too, and must not take
    // this side's stop for a hang-up, so the connection lets its transport go quietly.
    void hand_over();

    void on_update_emojis(const std::function<void(std::string)>& callback) override;
    std::string get_fingerprint_emojis() const override;
    Type type() const override;
    void stop() override;

private:
    struct Link {
        std::shared_ptr<NetworkInterface> connection;
        wrtc::interfaces::PrivateCallLink* link = nullptr;
    };

    // The key-exchange state, under keyMutex.
    std::optional<bool> outgoing_locked() const;
    std::optional<bool> outgoing() const;
    Type type_locked() const;

    // The connection guard: throws std::runtime_error "Null pointer exception" without a
    // connection and "Invalid NetworkInterface type" for one that is no PrivateCallLink.
    Link link() const;
    std::shared_ptr<signaling::SignalingInterface> signaling_channel() const;
    // Closes the signaling channel and `made` when a stop raced connect and missed them.
    void abandon(const std::shared_ptr<NetworkInterface>& made);

    void send_initial_setup();
    void send_offer_if_needed();
    void send_media_state(const media::MediaState& state);
    void send_message(const char* prefix, const bytes::binary& message);
    void process_signaling_data(const bytes::binary& data);
    void process_message(const bytes::binary& data);
    void apply_initial_setup(const bytes::binary& data);
    void apply_candidates(const bytes::binary& data);
    void apply_negotiation(const bytes::binary& data);
    void apply_media_state(const bytes::binary& data);
    void apply_pending_ice_candidates();
    void flush_pending_packets();

    const ConnectionMaker makeConnection;

    // Key exchange. Only the operations of the exchange, type and the emojis take it.
    mutable std::mutex keyMutex;
    bytes::secret_binary secretExponent;
    bytes::binary prime;
    std::optional<bytes::secret_array<kKeySize>> authKey;
    bytes::secret_binary suppliedKey;
    bool suppliedDirection = false;
    std::string emojis;
    std::optional<bytes::binary> gAHash;
    std::optional<bytes::binary> ownPublicValue;

    // One connect at a time, so that two cannot both find the call without a connection.
    std::mutex connectMutex;

    std::atomic<bool> handshakeCompleted{false};

    // Serializes incoming packets, the flush and stop; held while the channel takes a packet,
    // never while it is closed.
    std::mutex mutex;
    std::optional<std::deque<bytes::binary>> pendingIncomingData{std::in_place};

    // Guards only the reference, so the connection's threads can copy it while stop takes it.
    mutable std::mutex signalingMutex;
    std::shared_ptr<signaling::SignalingInterface> signaling;

    wrtc::utils::synchronized_callback<void(const bytes::binary&)> signalingDataCallback;
    wrtc::utils::synchronized_callback<void(std::string)> emojiCallback;

    // Touched on the connection's signaling thread only.
    std::vector<wrtc::models::IceCandidate> pendingIceCandidates;
    signaling::Signaling::Version signalingVersion = signaling::Signaling::Version::V2;
};

}  // namespace sonorix::instances
