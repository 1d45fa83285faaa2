// The media connection of a private one-to-one call: a native connection that reaches the peer
// directly or through TURN servers and the service's reflector relays, negotiates its media
// contents with the peer without SDP, and decides connected, reconnecting and failed by itself
// (failed after 20 s without a usable transport since the start or the last loss, or at once
// when the peer ends the DTLS session after its handshake; failed is final). What the peer must
// learn (candidates, ICE credentials, DTLS fingerprint, negotiation offers and answers) goes up
// to the private call, which carries it over its encrypted signaling.
//
//   auto connection = std::make_shared<NativeConnection>(servers, p2pAllowed, outgoing, switches);
//   connection->on_ice_candidate([](const models::IceCandidate& c) { send(c); });
//   connection->open();
//   connection->set_remote_params(peerIce, std::move(peerFingerprint), "actpass");
//   connection->add_ice_candidate(peerCandidate);
//   if (auto offer = connection->get_pending_offer()) send(*offer);
//   connection->create_channels();
//   connection->close();
//
// Custom switches (a JSON object of booleans; anything else counts as none):
// "network_standalone_reflectors", "network_use_default_route", "network_enable_shared_socket",
// "network_skip_initial_ping".
//
// Threads: the private call's operations run on its threads and post what they change to the
// network thread; channels change on the worker thread (blocking). State reports and local
// candidates arrive on the signaling thread, data-channel events on the network thread. The
// negotiation is used from the private call's threads, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <wrtc/interfaces/content_negotiation.hpp>
#include <wrtc/interfaces/native_network_interface.hpp>
#include <wrtc/interfaces/private_call_link.hpp>
#include <wrtc/interfaces/reflector_relay_port_factory.hpp>
#include <wrtc/models/connection_description.hpp>
#include <wrtc/models/rtc_server.hpp>
#include <wrtc/utils/json.hpp>

#include "kit/net/socket_factory.h"
#include "kit/p2p/candidate.h"

namespace wrtc::interfaces {

class NativeConnection final : public NativeNetworkInterface, public PrivateCallLink {
public:
    // How long the connection may go without a usable transport before it fails.
    static constexpr int64_t kConnectionTimeoutMs = 20000;

    NativeConnection(std::vector<models::RTCServer> servers, bool allowP2P, bool isOutgoing,
                     const utils::json& customParameters);
    ~NativeConnection() override;

    void open() override;
    void close() override;

    std::unique_ptr<webrtc::SSLFingerprint> local_fingerprint() const override;
    models::PeerIceParameters local_ice_parameters() override;
    void set_remote_params(models::PeerIceParameters parameters,
                           std::unique_ptr<webrtc::SSLFingerprint> fingerprint,
                           const std::string& setup) override;
    // Throws wrtc::SdpParseException for a line that does not parse.
    void add_ice_candidate(const models::IceCandidate& candidate) const override;
    std::unique_ptr<media::tracks::MediaTrackInterface> add_outgoing_track(
        const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) override;
    std::unique_ptr<NegotiationContents> get_pending_offer() const override;
    std::unique_ptr<NegotiationContents> set_pending_answer(
        std::unique_ptr<NegotiationContents> answer) override;
    void create_channels() override;
    void hand_over() override;

    // The last route and selected pair seen; none before the first.
    std::optional<models::RouteDescription> current_route() const;
    std::optional<models::ConnectionDescription> current_pair() const;

    static models::CandidateDescription connection_description_from_candidate(
        const webrtc::Candidate& candidate);
    // Copies of a candidate on a "reflector-<id>-<tag>.reflector" host, one per reflector server
    // of that id and port whose host is an IP address, resolved to it; none for any other name.
    static std::vector<webrtc::Candidate> resolve_reflector_candidates(
        const webrtc::Candidate& candidate, const std::vector<models::RTCServer>& servers);

protected:
    std::pair<std::set<webrtc::SocketAddress>, std::vector<webrtc::RelayServerConfig>>
    get_stun_and_turn_servers() override;
    webrtc::RelayPortFactoryInterface* get_relay_port_factory() override;
    void set_port_allocator_flags(webrtc::BasicPortAllocator* portAllocator) override;
    webrtc::TimeDelta get_regather_on_failed_networks_interval() override;
    bool get_custom_parameter_bool(const std::string& name) const override;
    bool supports_renomination() const override;
    webrtc::IceRole ice_role() const override;
    webrtc::IceMode ice_mode() const override;
    int candidate_pool_size() const override;
    bool is_group_connection() const override;
    std::optional<webrtc::SSLRole> dtls_role() const override;
    void register_transport_callbacks(webrtc::P2PTransportChannel* transportChannel) override;
    void state_updated(bool isConnected) override;
    void transport_failed() override;
    void start() override;
    void rtp_packet_received(const webrtc::RtpPacketReceived& packet) override;

private:
    void add_remote_candidate(const webrtc::Candidate& candidate) const;
    // Network thread, once the allocator that used them is gone.
    void release_relays_n();
    void detach_shared_video_tracks();
    void check_connection_timeout();
    void notify_state_updated();
    void candidate_pair_changed(const webrtc::CandidatePairChangeEvent& event);
    void apply_channels(const ContentNegotiationContext::CoordinatedState& state,
                        std::optional<uint32_t> audioSsrc, std::optional<uint32_t> videoSsrc);

    const utils::json customParameters;
    const bool isOutgoing;
    const bool enableP2P;
    // Network thread.
    int64_t lastDisconnectTime = 0;
    const std::vector<models::RTCServer> servers;
    // Network thread. The allocator being replaced may still hold the previous factory's ports.
    std::unique_ptr<webrtc::SocketFactory> reflectorSockets;
    std::unique_ptr<ReflectorRelayPortFactory> relayPortFactory;
    std::unique_ptr<ReflectorRelayPortFactory> retiredRelayPortFactory;
    // Written on the network thread, read by the accessors.
    mutable std::mutex routeMutex;
    std::optional<models::RouteDescription> currentRoute;
    std::optional<models::ConnectionDescription> currentPair;
    mutable std::mutex negotiationMutex;
    std::unique_ptr<ContentNegotiationContext> negotiation;
    std::optional<std::string> outgoingAudioChannelId;
    std::optional<std::string> outgoingVideoChannelId;
    // The track that owns the video channel (compared, never dereferenced; under the negotiation
    // mutex) and the later video tracks that feed it too.
    const webrtc::VideoTrackInterface* videoChannelTrack = nullptr;
    std::mutex sharedTracksMutex;
    std::vector<webrtc::scoped_refptr<webrtc::VideoTrackInterface>> sharedVideoTracks;
    // Network thread.
    std::string lastRemoteDtlsParameters;
};

}  // namespace wrtc::interfaces
