/*
 * Runs the connection of a private call on top of NativeNetworkInterface: it chooses servers,
 * ports and ICE role for the base, exchanges candidates, opens the data channel, reports state and
 * builds the media channels. open() comes first, then remote parameters and candidates;
 * create_channels() has an effect once the negotiation holds a coordinated state. Transport work
 * runs on the network thread, state and candidate notifications on the signaling thread, and
 * channels are changed on the worker thread. Posted tasks and transport callbacks hold weak
 * pointers, so they do nothing once the connection is gone. Separate mutexes guard the
 * negotiation, the current route and pair, the shared video tracks and the incoming contents.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>
#include <wrtc/interfaces/media/channel_manager.hpp>
#include <wrtc/interfaces/media/channels/incoming_audio_channel.hpp>
#include <wrtc/interfaces/media/channels/incoming_video_channel.hpp>
#include <wrtc/interfaces/media/channels/outgoing_audio_channel.hpp>
#include <wrtc/interfaces/media/channels/outgoing_video_channel.hpp>
#include <wrtc/interfaces/media/tracks/media_track_interface.hpp>
#include <wrtc/interfaces/native_connection.hpp>
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>

#include "kit/base/logging.h"
#include "kit/base/time_utils.h"
#include "kit/net/ip_address.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/ice_candidate.h"

namespace wrtc::interfaces {
namespace {

using media::channels::IncomingAudioChannel;
using media::channels::IncomingVideoChannel;
using media::channels::OutgoingAudioChannel;
using media::channels::OutgoingVideoChannel;

// Keys looked up in customParameters by get_custom_parameter_bool; an option that is absent is
// off.
constexpr char kStandaloneReflectors[] = "network_standalone_reflectors";
constexpr char kUseDefaultRoute[] = "network_use_default_route";
constexpr char kEnableSharedSocket[] = "network_enable_shared_socket";
// A server with this user name is a reflector. Its candidates carry a host name with the prefix
// and suffix below instead of an IP address.
constexpr char kReflectorUser[] = "reflector";
constexpr char kReflectorPrefix[] = "reflector-";
constexpr char kReflectorSuffix[] = ".reflector";

constexpr int kStepDelayMs = 50;
constexpr webrtc::TimeDelta kRegatherInterval = webrtc::TimeDelta::Seconds(8);
constexpr webrtc::TimeDelta kTimeoutCheckInterval = webrtc::TimeDelta::Seconds(1);

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The server id of a "reflector-<id>-..." host name: decimal digits only, positive and within
// 32 bits. The name comes from the peer, so nothing here may throw.
std::optional<uint32_t> reflector_id(std::string_view host) {
    // The sizeof of the array counts the terminating zero, hence the - 1. A host shorter than the
    // prefix simply compares unequal.
    if (host.substr(0, sizeof(kReflectorPrefix) - 1) != kReflectorPrefix) {
        return std::nullopt;
    }
    host.remove_prefix(sizeof(kReflectorPrefix) - 1);
    const size_t dash = host.find('-');
    // A dash straight after the prefix means that there are no digits to read.
    if (dash == std::string_view::npos || dash == 0) {
        return std::nullopt;
    }
    const std::string_view digits = host.substr(0, dash);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint32_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars reports overflow as an error instead of throwing: reflector-12-x gives 12, while
    // 4294967296 does not fit 32 bits and is refused, as is 0.
    if (error != std::errc() || end != digits.data() + digits.size() || id == 0) {
        return std::nullopt;
    }
    return id;
}

}  // namespace

NativeConnection::NativeConnection(std::vector<models::RTCServer> servers, bool allowP2P,
                                   bool isOutgoing, const utils::json& customParameters)
    : customParameters(customParameters),
      isOutgoing(isOutgoing),
      enableP2P(allowP2P),
      servers(std::move(servers)) {}

NativeConnection::~NativeConnection() {
    // Released without close(): the base's allocator holds ports of the relay port factory below,
    // which goes with this class's members, before the base's destructor runs. Everything the
    // base holds goes first, then the factory, as close() does.
    if (!is_closed() && !tear_down()) {
        network_thread().BlockingCall([&] { release_relays_n(); });
    }
    // A track may outlive the connection: it must not deliver to the adapter that goes with it.
    detach_shared_video_tracks();
}

void NativeConnection::open() {
    // This has to come first, because the negotiation below is built from the factory and the
    // payload type suggester.
    init_connection(false);
    {
        std::lock_guard lock(negotiationMutex);
        // close() drops the negotiation under this lock once it has marked the connection closed.
        if (is_closed()) return;
        negotiation = std::make_unique<ContentNegotiationContext>(
            isOutgoing, factory->media_engine(), factory->ssrc_generator(),
            payloadTypeSuggester.get());
        negotiation->copy_codecs_from_channel_manager(false);
    }
    // start() touches the transport, which belongs to the network thread. The connection may be
    // closed before the task runs, so start() checks for that again.
    network_thread().PostTask([weak = weak_from_this()] {
        if (const auto strong = weak.lock()) {
            static_cast<NativeConnection&>(*strong).start();
        }
    });
}

// The order matters: the base closes first and lets go of the ports that the relay factories made,
// and only then are the factories released. The blocking call ensures that they are gone when
// close() returns.
void NativeConnection::close() {
    NativeNetworkInterface::close();
    detach_shared_video_tracks();
    {
        std::lock_guard lock(negotiationMutex);
        negotiation.reset();
    }
    network_thread().BlockingCall([&] { release_relays_n(); });
}

void NativeConnection::hand_over() {
    // Only sets the flag; the teardown itself still needs close() or the destructor.
    quietTeardown = true;
}

// Runs on the network thread. The factories were given a plain pointer to reflectorSockets, so the
// sockets have to go last.
void NativeConnection::release_relays_n() {
    relayPortFactory.reset();
    retiredRelayPortFactory.reset();
    reflectorSockets.reset();
}

std::unique_ptr<webrtc::SSLFingerprint> NativeConnection::local_fingerprint() const {
    return NativeNetworkInterface::local_fingerprint();
}

models::PeerIceParameters NativeConnection::local_ice_parameters() {
    return NativeNetworkInterface::local_ice_parameters();
}

// Hooks.

std::pair<std::set<webrtc::SocketAddress>, std::vector<webrtc::RelayServerConfig>>
NativeConnection::get_stun_and_turn_servers() {
    std::set<webrtc::SocketAddress> stun;
    std::vector<webrtc::RelayServerConfig> turn;
    // Each server counts either as TURN or as STUN. The set merges equal STUN addresses, whereas
    // TURN entries keep their order and any repeats, as they carry credentials and a protocol.
    for (const auto& server : servers) {
        const webrtc::SocketAddress address(server.host, server.port);
        if (server.isTurn) {
            turn.emplace_back(address, server.username, server.password,
                              server.isTcp ? webrtc::PROTO_TCP : webrtc::PROTO_UDP);
        } else {
            stun.insert(address);
        }
    }
    return {std::move(stun), std::move(turn)};
}

// Makes a new factory per call and keeps the previous one alive for one more round. A third call
// destroys the first factory, so the ports it made must be gone by then.
webrtc::RelayPortFactoryInterface* NativeConnection::get_relay_port_factory() {
    const bool standalone = get_custom_parameter_bool(kStandaloneReflectors);
    // In standalone mode the two ends need different ids: 1 for the caller and 2 for the callee.
    // Otherwise the id is 0.
    const uint32_t roleId = standalone ? (isOutgoing ? 1 : 2) : 0;
    // The previous factory's ports go with the allocator that made them, after this returns.
    retiredRelayPortFactory = std::move(relayPortFactory);
    // Created once and shared by successive factories. Replacing it here would leave the retired
    // factory with a dangling pointer.
    if (!reflectorSockets) {
        reflectorSockets = std::make_unique<webrtc::PhysicalSocketFactory>(socketServer);
    }
    relayPortFactory = std::make_unique<ReflectorRelayPortFactory>(servers, standalone, roleId,
                                                                   reflectorSockets.get());
    return relayPortFactory.get();
}

void NativeConnection::set_port_allocator_flags(webrtc::BasicPortAllocator* allocator) {
    // Starts from the flags already set on the allocator, so that what the base chose is kept.
    uint32_t flags = allocator->flags();
    // Without adapter enumeration the allocator does not look at the separate network interfaces
    // and leaves the choice to the system's default route.
    if (get_custom_parameter_bool(kUseDefaultRoute)) {
        flags |= webrtc::PORTALLOCATOR_DISABLE_ADAPTER_ENUMERATION;
    }
    // With a shared socket, one UDP socket serves several kinds of candidates instead of one
    // socket for each kind.
    if (get_custom_parameter_bool(kEnableSharedSocket)) {
        flags |= webrtc::PORTALLOCATOR_ENABLE_SHARED_SOCKET;
    }
    flags |= webrtc::PORTALLOCATOR_DISABLE_TCP | webrtc::PORTALLOCATOR_ENABLE_IPV6 |
             webrtc::PORTALLOCATOR_ENABLE_IPV6_ON_WIFI;
    if (!enableP2P) {
        // Relay only: no host or server-reflexive paths are gathered, so none can be used.
        allocator->SetCandidateFilter(allocator->candidate_filter() & ~webrtc::CF_REFLEXIVE);
        flags |= webrtc::PORTALLOCATOR_DISABLE_UDP | webrtc::PORTALLOCATOR_DISABLE_STUN;
    }
    allocator->set_step_delay(kStepDelayMs);
    allocator->set_flags(flags);
}

webrtc::TimeDelta NativeConnection::get_regather_on_failed_networks_interval() {
    return kRegatherInterval;
}

bool NativeConnection::get_custom_parameter_bool(const std::string& name) const {
    // A missing key, a value that is not a boolean and parameters that are not an object all read
    // as false, so a number 1 does not switch an option on.
    if (!customParameters.is_object() || !customParameters.contains(name)) {
        return false;
    }
    const auto value = customParameters[name];
    return value.is_bool() && value.get<bool>();
}

bool NativeConnection::supports_renomination() const {
    return localParameters.supportsRenomination;
}

webrtc::IceRole NativeConnection::ice_role() const {
    // ICE needs one controlling side, which makes the final choice of candidate pair. The caller
    // takes that part, so the two ends do not conflict.
    return isOutgoing ? webrtc::ICEROLE_CONTROLLING : webrtc::ICEROLE_CONTROLLED;
}

webrtc::IceMode NativeConnection::ice_mode() const {
    return webrtc::ICEMODE_FULL;
}

int NativeConnection::candidate_pool_size() const {
    // Zero means that no candidates are gathered ahead of time; gathering begins in start().
    return 0;
}

bool NativeConnection::is_group_connection() const {
    return false;
}

std::optional<webrtc::SSLRole> NativeConnection::dtls_role() const {
    // No role is fixed in advance: set_remote_params derives it from the direction of the call and
    // the peer's setup value.
    return std::nullopt;
}

void NativeConnection::register_transport_callbacks(webrtc::P2PTransportChannel* channel) {
    // The channel stores these callbacks, so they hold a weak pointer; a strong one would keep the
    // connection alive through its own transport.
    const std::weak_ptr<NativeNetworkInterface> weak = shared_from_this();
    channel->SubscribeCandidateGathered(
        [weak](webrtc::IceTransportInternal*, const webrtc::Candidate& gathered) {
            const auto strong = weak.lock();
            if (!strong) {
                return;
            }
            // The candidate is copied into the task because the reference is valid only during the
            // callback. The task locks the weak pointer anew, so waiting in the queue does not
            // prolong the connection's life.
            strong->signaling_thread().PostTask([weak, candidate = gathered]() mutable {
                const auto self = weak.lock();
                if (!self) {
                    return;
                }
                candidate.set_component(1);
                // The candidate is sent with an empty mid and line index 0, since a single
                // transport carries everything.
                const webrtc::IceCandidate iceCandidate("", 0, candidate);
                static_cast<NativeConnection&>(*self).notify_ice_candidate(
                    models::IceCandidate(iceCandidate));
            });
        });
    channel->SetCandidatePairChangeCallback([weak](const webrtc::CandidatePairChangeEvent& event) {
        if (const auto strong = weak.lock()) {
            static_cast<NativeConnection&>(*strong).candidate_pair_changed(event);
        }
    });
    channel->SubscribeNetworkRouteChanged(this, [weak](std::optional<webrtc::NetworkRoute> route) {
        const auto strong = weak.lock();
        // An empty route means that the network route was lost. It is ignored here, so
        // current_route() goes on giving the last known one.
        if (!strong || !route) {
            return;
        }
        auto& self = static_cast<NativeConnection&>(*strong);
        RTC_LOG(LS_VERBOSE) << "NativeNetworkingImpl route changed: " << route->DebugString();
        RTC_LOG(LS_VERBOSE) << "NativeNetworkingImpl is wifi: local="
                            << (route->local.adapter_type == webrtc::ADAPTER_TYPE_WIFI)
                            << ", remote="
                            << (route->remote.adapter_type == webrtc::ADAPTER_TYPE_WIFI);
        // Each side is reduced to relayed or direct. A change between two direct networks
        // therefore gives an equal description and causes no notification.
        models::RouteDescription description{route->local.uses_turn ? "turn" : "p2p",
                                             route->remote.uses_turn ? "turn" : "p2p"};
        {
            std::lock_guard lock(self.routeMutex);
            // An empty currentRoute differs from any description, so the first route is stored and
            // reported.
            if (self.currentRoute == description) {
                return;
            }
            self.currentRoute = std::move(description);
        }
        // Called after the lock is released, so routeMutex covers only the comparison and the
        // store.
        self.notify_state_updated();
    });
}

// Follows the same pattern as the route callback: build the description, drop it if unchanged,
// store it under the lock and notify outside it.
void NativeConnection::candidate_pair_changed(const webrtc::CandidatePairChangeEvent& event) {
    models::ConnectionDescription description{
        connection_description_from_candidate(event.selected_candidate_pair.local_candidate()),
        connection_description_from_candidate(event.selected_candidate_pair.remote_candidate())};
    {
        std::lock_guard lock(routeMutex);
        if (currentPair == description) {
            return;
        }
        currentPair = std::move(description);
    }
    notify_state_updated();
}

void NativeConnection::start() {
    // This runs as a posted task, so the connection may have been closed, or its transport
    // released, since open() queued it.
    if (is_closed() || !transportChannel) {
        return;
    }
    transportChannel->MaybeStartGathering();
    // The data channel provider belongs to this object and keeps the callbacks below, so they too
    // must not own the connection.
    const std::weak_ptr<NativeNetworkInterface> weak = shared_from_this();
    dataChannelInterface = std::make_unique<SctpDataChannelProviderInterfaceImpl>(
        env, dtlsTransport.get(), isOutgoing, network_thread().thread());
    // Hands over the counter before the callbacks are set, so that queued bytes are counted from
    // the beginning.
    dataChannelInterface->count_queued_bytes(dataChannelQueuedBytes);
    dataChannelInterface->on_message_received([weak](const bytes::binary& message) {
        if (const auto strong = weak.lock()) {
            static_cast<NativeConnection&>(*strong).notify_data_channel_message(message);
        }
    });
    dataChannelInterface->on_state_changed([weak](bool open) {
        const auto strong = weak.lock();
        if (!strong) {
            return;
        }
        auto& self = static_cast<NativeConnection&>(*strong);
        if (open && !self.dataChannelOpen) {
            self.dataChannelOpen = true;
            self.notify_data_channel_opened();
        } else {
            self.dataChannelOpen = false;
        }
    });
    // The timeout counts from here, so time spent between construction and start() is not held
    // against the peer. It must be set before the first check is scheduled.
    lastDisconnectTime = webrtc::TimeMillis();
    check_connection_timeout();
}

void NativeConnection::state_updated(bool isConnected) {
    // Each update that reports no connection restarts the period that check_connection_timeout
    // measures; an update that reports one leaves the time alone.
    if (!isConnected) {
        lastDisconnectTime = webrtc::TimeMillis();
    }
    notify_state_updated();
}

void NativeConnection::transport_failed() {
    // No method here clears this flag, and notify_state_updated tests it first, so a failed
    // connection goes on being reported as failed.
    failed = true;
    notify_state_updated();
}

void NativeConnection::rtp_packet_received(const webrtc::RtpPacketReceived&) {}

// State.

void NativeConnection::notify_state_updated() {
    // The flags are read when the task runs, not when it is posted. Several quick changes may
    // therefore be reported as the same latest state.
    signaling_thread().PostTask([weak = weak_from_this()] {
        const auto strong = weak.lock();
        if (!strong) {
            return;
        }
        auto& self = static_cast<NativeConnection&>(*strong);
        ConnectionState state = ConnectionState::Connecting;
        // Failure outranks the connected flag, as the transport may still count as connected when
        // the failure is noted.
        if (self.failed) {
            state = ConnectionState::Failed;
        } else if (self.connected) {
            state = ConnectionState::Connected;
        }
        self.connectionState = state;
        self.notify_connection_change(state, self.alreadyConnected);
        // Set after the notification, so the first Connected report goes out with the old value
        // and later ones, after a reconnection, with true.
        if (state == ConnectionState::Connected) {
            self.alreadyConnected = true;
        }
    });
}

// Schedules one delayed check that schedules the next, so at most one is waiting per chain. The
// chain ends when the connection is closed, gone or failed.
void NativeConnection::check_connection_timeout() {
    if (is_closed()) {
        return;
    }
    network_thread().PostDelayedTask(
        [weak = weak_from_this()] {
            const auto strong = weak.lock();
            if (!strong) {
                return;
            }
            auto& self = static_cast<NativeConnection&>(*strong);
            // Failed already, and reported so.
            if (self.failed) {
                return;
            }
            const int64_t now = webrtc::TimeMillis();
            // A connected transport is left alone however old lastDisconnectTime is. For the rest,
            // a check exactly kConnectionTimeoutMs after that time still waits, since the
            // comparison includes equality.
            if (self.connected || self.lastDisconnectTime + kConnectionTimeoutMs >= now) {
                self.check_connection_timeout();
                return;
            }
            RTC_LOG(LS_INFO) << "NativeNetworkingImpl timeout " << (now - self.lastDisconnectTime)
                             << " ms";
            // Returns without scheduling another check, as a timeout is final.
            self.failed = true;
            self.notify_state_updated();
        },
        kTimeoutCheckInterval);
}

std::optional<models::RouteDescription> NativeConnection::current_route() const {
    // The route is written on the network thread while callers may ask from another, so a copy is
    // returned under the lock.
    std::lock_guard lock(routeMutex);
    return currentRoute;
}

std::optional<models::ConnectionDescription> NativeConnection::current_pair() const {
    std::lock_guard lock(routeMutex);
    return currentPair;
}

// Remote parameters and candidates.

void NativeConnection::set_remote_params(models::PeerIceParameters parameters,
                                         std::unique_ptr<webrtc::SSLFingerprint> fingerprint,
                                         const std::string& setup) {
    // Remote parameters and candidates are both posted to the network thread, so when one thread
    // adds a candidate after setting the parameters, they are applied in that order.
    network_thread().PostTask(
        [weak = weak_from_this(), parameters = std::move(parameters),
         fingerprint = std::shared_ptr<webrtc::SSLFingerprint>(std::move(fingerprint)), setup] {
            const auto strong = weak.lock();
            if (!strong) {
                return;
            }
            auto& self = static_cast<NativeConnection&>(*strong);
            if (self.is_closed() || !self.transportChannel || !self.dtlsTransport) {
                return;
            }
            // The peer may repeat its parameters. Identical ones are not applied again, but the
            // DTLS part below still runs, as the fingerprint or setup may have changed.
            if (parameters.ufrag == self.remoteParameters.ufrag &&
                parameters.pwd == self.remoteParameters.pwd &&
                parameters.supportsRenomination == self.remoteParameters.supportsRenomination) {
                RTC_LOG(LS_VERBOSE) << "Remote ICE parameters unchanged, skipping";
            } else {
                self.remoteParameters = parameters;
                self.transportChannel->SetRemoteIceParameters(webrtc::IceParameters(
                    parameters.ufrag, parameters.pwd, parameters.supportsRenomination));
            }
            // The caller is the DTLS client by default. The peer's setup decides if it names a
            // side: a passive peer makes this end the client, an active one makes it the server.
            // With any other value, such as actpass, the default stays.
            webrtc::SSLRole role = self.isOutgoing ? webrtc::SSL_CLIENT : webrtc::SSL_SERVER;
            if (setup == "passive") {
                role = webrtc::SSL_CLIENT;
            } else if (setup == "active") {
                role = webrtc::SSL_SERVER;
            }
            // Parameters without a fingerprint still update ICE above and leave DTLS as it is.
            if (!fingerprint) {
                return;
            }
            // The role is part of the key, so the same fingerprint with a different role counts as
            // a change and is applied.
            const std::string key =
                fingerprint->GetRfc4572Fingerprint() + ":" + std::to_string(static_cast<int>(role));
            if (key == self.lastRemoteDtlsParameters) {
                RTC_LOG(LS_VERBOSE) << "Remote DTLS parameters unchanged, skipping";
                return;
            }
            self.lastRemoteDtlsParameters = key;
            self.dtlsTransport->SetRemoteParameters(fingerprint->algorithm,
                                                    fingerprint->digest.data(),
                                                    fingerprint->digest.size(), role);
        });
}

void NativeConnection::add_ice_candidate(const models::IceCandidate& candidate) const {
    const auto parsed = parse_ice_candidate(candidate);
    const webrtc::Candidate& remote = parsed->candidate();
    const std::string& host = remote.address().hostname();
    if (host.size() >= sizeof(kReflectorSuffix) - 1 && ends_with(host, kReflectorSuffix)) {
        // In standalone mode reflector candidates from the peer are dropped rather than resolved
        // to servers.
        if (get_custom_parameter_bool(kStandaloneReflectors)) {
            return;
        }
        const auto resolved = resolve_reflector_candidates(remote, servers);
        if (resolved.empty()) {
            RTC_LOG(LS_WARNING) << "No REFLECTOR server matches " << host;
            add_remote_candidate(remote);
            return;
        }
        // Several servers may share an id and port under different addresses; each one becomes a
        // remote candidate of its own.
        for (const auto& each : resolved) {
            add_remote_candidate(each);
        }
        return;
    }
    // Candidates with an ordinary address or another host name go to the transport as they came.
    add_remote_candidate(remote);
}

void NativeConnection::add_remote_candidate(const webrtc::Candidate& candidate) const {
    // The candidate is captured by value, since the caller's object may be gone when the task
    // runs. The task also checks that the transport still exists.
    network_thread().PostTask([weak = weak_from_this(), candidate] {
        const auto strong = weak.lock();
        if (!strong) {
            return;
        }
        const auto& self = static_cast<const NativeConnection&>(*strong);
        if (!self.is_closed() && self.transportChannel) {
            self.transportChannel->AddRemoteCandidate(candidate);
        }
    });
}

models::CandidateDescription NativeConnection::connection_description_from_candidate(
    const webrtc::Candidate& candidate) {
    return models::CandidateDescription(candidate);
}

// Gives one copy of the candidate for each known reflector that fits its host name. The list is
// empty if the name has no valid id or no server matches, and the caller then passes the original
// on.
std::vector<webrtc::Candidate> NativeConnection::resolve_reflector_candidates(
    const webrtc::Candidate& candidate, const std::vector<models::RTCServer>& servers) {
    std::vector<webrtc::Candidate> result;
    const std::string& host = candidate.address().hostname();
    const auto id = reflector_id(host);
    if (!id) {
        return result;
    }
    for (const auto& server : servers) {
        // User name, id and port must all match. A host reflector-7-x on port 500 fits a reflector
        // with id 7 on port 500, but not the same id on port 501.
        if (server.username != kReflectorUser || server.id != *id ||
            server.port != candidate.address().port()) {
            continue;
        }
        webrtc::IPAddress ip;
        // The server's host has to be a literal IP address; no name lookup is made here, so a
        // server given by name is skipped.
        if (!webrtc::IPFromString(server.host, &ip)) {
            continue;
        }
        webrtc::Candidate copy = candidate;
        // The address keeps the reflector host name and gains the resolved IP. The name stays
        // available to code that needs the id, and the transport has an address to use.
        webrtc::SocketAddress address(host, candidate.address().port());
        address.SetResolvedIP(ip);
        copy.set_address(address);
        RTC_LOG(LS_VERBOSE) << "Resolved REFLECTOR candidate " << host << " to " << server.host;
        result.push_back(std::move(copy));
    }
    return result;
}

// Media.

std::unique_ptr<media::tracks::MediaTrackInterface> NativeConnection::add_outgoing_track(
    const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) {
    // The cast gives null for an audio track, which then skips the video branches and reaches the
    // base at the end.
    auto* video = dynamic_cast<webrtc::VideoTrackInterface*>(track.get());
    const webrtc::VideoTrackInterface* channelOwner = nullptr;
    {
        std::lock_guard lock(negotiationMutex);
        if (negotiation) {
            if (dynamic_cast<webrtc::AudioTrackInterface*>(track.get()) != nullptr) {
                outgoingAudioChannelId = negotiation->add_outgoing_channel(track);
            } else if (video != nullptr && !outgoingVideoChannelId) {
                outgoingVideoChannelId = negotiation->add_outgoing_channel(track);
                videoChannelTrack = video;
            }
        }
        // Copied under the lock so that the steps below can run without it. Before open() and
        // after close() there is no negotiation, and a track added before any owner exists goes to
        // the base.
        channelOwner = videoChannelTrack;
    }
    if (video != nullptr && channelOwner != nullptr && video != channelOwner) {
        // A private call has one video channel, owned by its first video track (the camera). A
        // later one (the screen) feeds the same channel without taking it over, so that either
        // source works alone; only the owner's handle switches the channel.
        std::lock_guard lock(sharedTracksMutex);
        // The adapter becomes a sink of this track as well, and the list keeps a reference to the
        // track so that detach_shared_video_tracks can undo this.
        video->AddOrUpdateSink(&localVideoAdapter, webrtc::VideoSinkWants());
        sharedVideoTracks.emplace_back(video);
        return std::make_unique<media::tracks::MediaTrackInterface>([](bool) {});
    }
    return NativeNetworkInterface::add_outgoing_track(track);
}

void NativeConnection::detach_shared_video_tracks() {
    std::lock_guard lock(sharedTracksMutex);
    // The adapter is a member, so a track that kept it as a sink would deliver pictures to a
    // destroyed object. Clearing the list makes a second call, from the destructor after close(),
    // harmless.
    for (const auto& track : sharedVideoTracks) {
        track->RemoveSink(&localVideoAdapter);
    }
    sharedVideoTracks.clear();
}

std::unique_ptr<PrivateCallLink::NegotiationContents> NativeConnection::get_pending_offer() const {
    // Gives null before open() and after close(), when no negotiation exists, so callers have to
    // check the result.
    std::lock_guard lock(negotiationMutex);
    return negotiation ? negotiation->get_pending_offer() : nullptr;
}

std::unique_ptr<PrivateCallLink::NegotiationContents> NativeConnection::set_pending_answer(
    std::unique_ptr<NegotiationContents> answer) {
    // As with the offer, the lock keeps close() from dropping the negotiation during the call;
    // null comes back if it has already gone.
    std::lock_guard lock(negotiationMutex);
    return negotiation ? negotiation->set_pending_answer(std::move(answer)) : nullptr;
}

void NativeConnection::create_channels() {
    std::unique_ptr<ContentNegotiationContext::CoordinatedState> state;
    std::optional<uint32_t> audioSsrc;
    std::optional<uint32_t> videoSsrc;
    {
        std::lock_guard lock(negotiationMutex);
        if (!negotiation) {
            return;
        }
        state = negotiation->coordinated_state();
        // Until both sides have agreed there is no coordinated state, and the present channels
        // stay as they are.
        if (!state) {
            return;
        }
        if (outgoingAudioChannelId) {
            audioSsrc = negotiation->outgoing_channel_ssrc(*outgoingAudioChannelId);
        }
        if (outgoingVideoChannelId) {
            videoSsrc = negotiation->outgoing_channel_ssrc(*outgoingVideoChannelId);
        }
    }
    // The lock has been released by now, so this thread does not hold negotiationMutex while it
    // waits for the worker. The locals can be captured by reference because the call blocks until
    // the worker is done.
    worker_thread().BlockingCall([&] { apply_channels(*state, audioSsrc, videoSsrc); });
}

void NativeConnection::apply_channels(const ContentNegotiationContext::CoordinatedState& state,
                                      std::optional<uint32_t> audioSsrc,
                                      std::optional<uint32_t> videoSsrc) {
    // Checked on the worker thread itself, as the connection may have been closed after the state
    // was read.
    if (is_closed() || !call || !channelManager) {
        RTC_LOG(LS_WARNING) << "Ignoring channel negotiation on a closed connection";
        return;
    }
    // The type is compared along with the SSRC, so an audio SSRC cannot pick out a video content.
    const auto find_outgoing = [&](models::MediaContent::Type type, uint32_t ssrc) {
        return std::find_if(state.outgoing.begin(), state.outgoing.end(), [&](const auto& content) {
            return content.type == type && content.ssrc == ssrc;
        });
    };
    if (audioSsrc) {
        // A channel is tied to its SSRC. If 100 was in use and 200 is now negotiated, the old
        // channel goes before its successor is made; with the same SSRC it is kept, so repeated
        // calls do not interrupt sending.
        if (outgoingAudioChannel && outgoingAudioChannel->ssrc() != *audioSsrc) {
            outgoingAudioChannel.reset();
        }
        const auto content = find_outgoing(models::MediaContent::Type::Audio, *audioSsrc);
        // A content that is not in the agreed state creates no channel, so after a change of SSRC
        // there may be none until a later negotiation.
        if (content != state.outgoing.end() && !outgoingAudioChannel) {
            outgoingAudioChannel = std::make_unique<OutgoingAudioChannel>(
                call.get(), channelManager.get(), dtlsSrtpTransport.get(), *content,
                worker_thread(), network_thread(), &localAudioAdapter, payloadKinds, frameEncryptor,
                media::FrameTransformer::LevelProvider());
        }
    }
    if (videoSsrc) {
        // Video follows the same rule as audio: replace on a new SSRC, keep on the same one.
        if (outgoingVideoChannel && outgoingVideoChannel->ssrc() != *videoSsrc) {
            outgoingVideoChannel.reset();
        }
        const auto content = find_outgoing(models::MediaContent::Type::Video, *videoSsrc);
        if (content != state.outgoing.end() && !outgoingVideoChannel) {
            outgoingVideoChannel = std::make_unique<OutgoingVideoChannel>(
                call.get(), channelManager.get(), dtlsSrtpTransport.get(), *content,
                worker_thread(), network_thread(), &localVideoAdapter, payloadKinds,
                frameEncryptor);
        }
    }

    // Audio and video SSRCs share one set, which decides below which incoming channels stay.
    std::set<uint32_t> incomingSsrcs;
    for (const auto& content : state.incoming) {
        incomingSsrcs.insert(content.ssrc);
    }
    std::vector<std::unique_ptr<IncomingAudioChannel>> audio;
    std::vector<std::unique_ptr<IncomingVideoChannel>> video;
    {
        // The lock covers only the maps. Channels no longer wanted are moved out here and
        // destroyed after it is released, so their teardown does not run under contentsMutex.
        std::lock_guard lock(contentsMutex);
        for (auto it = incomingAudioChannels.begin(); it != incomingAudioChannels.end();) {
            if (incomingSsrcs.contains(it->second->ssrc())) {
                ++it;
                continue;
            }
            // The key is used before the map entry is erased, and the channel is moved out first
            // as well; erasing the entry would otherwise destroy it here under the lock.
            incomingContents.erase(it->first);
            audio.push_back(std::move(it->second));
            it = incomingAudioChannels.erase(it);
        }
        for (auto it = incomingVideoChannels.begin(); it != incomingVideoChannels.end();) {
            if (incomingSsrcs.contains(it->second->ssrc())) {
                ++it;
                continue;
            }
            incomingContents.erase(it->first);
            video.push_back(std::move(it->second));
            it = incomingVideoChannels.erase(it);
        }
    }
    // Old channels go before new sources are added.
    destroy_incoming_channels(std::move(audio), std::move(video));
    for (const auto& content : state.incoming) {
        // The decimal SSRC serves as the name, so 1234 becomes the text 1234. The call is made for
        // kept contents as well as new ones.
        add_incoming_smart_source(std::to_string(content.ssrc), content);
    }
}

}  // namespace wrtc::interfaces
