/*
 * Runs one native WebRTC connection from opening to teardown. The ICE, DTLS and SRTP transports
 * live on the network thread, the call and its media channels on the worker thread;
 * init_connection builds the network side first, and tear_down takes the worker side apart first.
 * Transport callbacks hold weak references, so a late one finds nothing to lock once the
 * connection is gone. Packets are posted from the callbacks to the worker, while ICE, DTLS and
 * SRTP state is folded into one connected flag on the network thread.
 */
#include <wrtc/interfaces/native_network_interface.hpp>

#include <utility>

#include <wrtc/interfaces/media/channel_manager.hpp>
#include <wrtc/interfaces/media/channels/incoming_audio_channel.hpp>
#include <wrtc/interfaces/media/channels/incoming_video_channel.hpp>
#include <wrtc/interfaces/media/channels/outgoing_audio_channel.hpp>
#include <wrtc/interfaces/media/channels/outgoing_video_channel.hpp>
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>

#include "kit/base/logging.h"
#include "kit/base/random.h"
#include "kit/dtls/ssl_identity.h"

namespace wrtc::interfaces {
namespace {

constexpr char kTransportName[] = "transport";
constexpr int kComponent = 0;
// Custom parameter key. When it is set, ICE takes a pair that is relayed at both ends as writable
// before its first ping is answered.
constexpr char kSkipInitialPing[] = "network_skip_initial_ping";

}  // namespace

NativeNetworkInterface::NativeNetworkInterface() = default;

// Calls tear_down() and not close(), because close() begins with shared_from_this(), which throws
// once the last owner is gone. Weak references have expired by now too, so callbacks still queued
// lock nothing and drop out.
NativeNetworkInterface::~NativeNetworkInterface() {
    // An owner may let an opened connection go without close(). Members would then go in reverse
    // declaration order (the DTLS-SRTP transport before the channels that send through it, the
    // ICE transport before the DTLS transport that reads it) and on whatever thread dropped the
    // last reference: take everything apart as close() does instead.
    if (!is_closed()) tear_down();
    // A track may outlive the connection: it must not deliver to adapters that are gone.
    detach_outgoing_tracks();
}

// Returns what mark_closed() reported, so the caller learns whether an earlier call had already
// closed the connection. A repeated call runs the worker step again over empty maps and null
// pointers, and skips the network step. Both steps block, which is what lets the lambdas use
// locals by reference.
bool NativeNetworkInterface::tear_down() {
    bool wasClosed = false;
    worker_thread().BlockingCall([&] {
        // Marked first, on the worker thread: RTP tasks queued behind this step look at
        // is_closed() on the same thread and drop their packets.
        wasClosed = mark_closed();
        // The channels are moved out under the lock but destroyed after it is released.
        // contentsMutex is not recursive, so a destructor that came back to it with the lock held
        // would deadlock.
        std::vector<std::unique_ptr<media::channels::IncomingAudioChannel>> audio;
        std::vector<std::unique_ptr<media::channels::IncomingVideoChannel>> video;
        {
            std::lock_guard<std::mutex> lock(contentsMutex);
            incomingContents.clear();
        }
        outgoingAudioChannel.reset();
        outgoingVideoChannel.reset();
        {
            std::lock_guard<std::mutex> lock(contentsMutex);
            for (auto& [endpoint, channel] : incomingAudioChannels) {
                audio.push_back(std::move(channel));
            }
            for (auto& [endpoint, channel] : incomingVideoChannels) {
                video.push_back(std::move(channel));
            }
            incomingAudioChannels.clear();
            incomingVideoChannels.clear();
        }
        destroy_incoming_channels(std::move(audio), std::move(video));
        audioSink.reset();
        cameraSink.reset();
        screenSink.reset();
        // Goes after the channels, since a webrtc::Call must outlive the streams made on it. RTCP
        // and sent-packet tasks run on this thread and test the pointer, so from here on they do
        // nothing.
        call.reset();
        channelManager.reset();
    });
    if (!wasClosed) network_thread().BlockingCall([&] { release_transports_n(); });
    return wasClosed;
}

// Runs on the network thread. A connection closed before it was opened arrives here with null
// members, hence the checks. Users are released before what they use: SRTP, DTLS, ICE, then the
// port allocator and the resolver factory that ICE holds by raw pointer.
void NativeNetworkInterface::release_transports_n() {
    if (transportChannel) transportChannel->UnsubscribeNetworkRouteChanged(this);
    dataChannelInterface.reset();
    if (dtlsTransport) {
        dtlsTransport->UnsubscribeWritableState(this);
        dtlsTransport->UnsubscribeReceivingState(this);
        dtlsTransport->UnsubscribeDtlsTransportState(this);
    }
    if (dtlsSrtpTransport) {
        dtlsSrtpTransport->UnsubscribeSentPacket(this);
        dtlsSrtpTransport->UnsubscribeReadyToSend(this);
        dtlsSrtpTransport->UnsubscribeRtcpPacketReceived(this);
        // SRTP holds the DTLS transport by raw pointer, so it lets go while that transport still
        // exists.
        dtlsSrtpTransport->SetDtlsTransports(nullptr, nullptr);
        dtlsSrtpTransport.reset();
    }
    // Has to come before the reset, as the setting acts when the transport is destroyed.
    if (dtlsTransport && quietTeardown) dtlsTransport->SkipCloseAlertOnDestroy();
    dtlsTransport.reset();
    // The wrapper is reference counted but does not own the channel. Clear() empties its pointer,
    // so another holder is not left with a dangling one when transportChannel is reset below.
    if (iceTransport) iceTransport->Clear();
    iceTransport = nullptr;
    transportChannel.reset();
    portAllocator.reset();
    socketServer = nullptr;
    asyncResolverFactory.reset();
    localCertificate = nullptr;
}

// The object must already be owned by a shared_ptr, or shared_from_this() throws. The call blocks
// until both threads have done their part; self keeps the connection alive meanwhile.
void NativeNetworkInterface::init_connection(bool supportsPacketSending) {
    const auto self = shared_from_this();
    const std::weak_ptr<NativeNetworkInterface> weak = self;
    // The factory's threads live as long as the process: tasks may name them after the
    // connection is gone.
    utils::SafeThread* const worker = &worker_thread();
    // A connection closed before (or while) it opens stays closed: close() has taken apart what
    // existed on each thread by the time its step there ran, and nothing may be made after it.
    // Each step looks on its own thread, where close() marks and frees.
    network_thread().BlockingCall([&] {
        if (is_closed()) return;
        // The ICE credentials and the certificate are made once here and used again by
        // reset_dtls_srtp_transport(), so a rebuilt transport still matches the parameters and
        // fingerprint the peer was given.
        localParameters.ufrag = webrtc::CreateRandomString(webrtc::ICE_UFRAG_LENGTH);
        localParameters.pwd = webrtc::CreateRandomString(webrtc::ICE_PWD_LENGTH);
        localParameters.supportsRenomination = true;
        localCertificate = webrtc::RTCCertificateGenerator::GenerateCertificate(
            webrtc::KeyParams::ECDSA(), std::nullopt);
        socketServer = network_thread().socketServer();
        asyncResolverFactory = std::make_unique<webrtc::BasicAsyncDnsResolverFactory>();

        dtlsSrtpTransport = std::make_unique<WrappedDtlsSrtpTransport>(
            true, env.field_trials(), [weak, worker](webrtc::RtpPacketReceived packet) {
                worker->PostTask([weak, packet = std::move(packet)] {
                    // The packet's extension map belongs to the SRTP transport, which close()
                    // destroys once it has marked the connection closed on this thread: a packet
                    // still queued then must not be read.
                    const auto strong = weak.lock();
                    if (strong && !strong->is_closed()) strong->rtp_packet_received(packet);
                });
            });
        dtlsSrtpTransport->SetDtlsTransports(nullptr, nullptr);
        dtlsSrtpTransport->SubscribeReadyToSend(this, [weak](bool ready) {
            if (const auto strong = weak.lock()) strong->dtls_ready_to_send(ready);
        });
        dtlsSrtpTransport->SubscribeRtcpPacketReceived(
            this, [weak, worker](webrtc::CopyOnWriteBuffer* packet, int64_t) {
                // The pointer belongs to the caller, so the task takes its own buffer. Copying a
                // CopyOnWriteBuffer shares the bytes and stays cheap.
                worker->PostTask([weak, packet = *packet] {
                    const auto strong = weak.lock();
                    // The call is also null until the worker step below has run, so RTCP that
                    // arrives earlier is dropped.
                    if (strong && strong->call) strong->call->Receiver()->DeliverRtcpPacket(packet);
                });
            });
        if (supportsPacketSending) {
            dtlsSrtpTransport->SubscribeSentPacket(
                this, [weak, worker](const webrtc::SentPacketInfo& info) {
                    worker->PostTask([weak, info] {
                        const auto strong = weak.lock();
                        if (strong && strong->call) strong->call->OnSentPacket(info);
                    });
                });
        }
        // Comes last in this step because it uses the SRTP transport, resolver factory,
        // credentials and certificate set above.
        reset_dtls_srtp_transport();
    });

    worker_thread().BlockingCall([&] {
        // Looked at again because close() may have run between the two steps.
        if (is_closed()) return;
        channelManager = std::make_unique<media::ChannelManager>(
            env, factory->media_engine(), worker_thread(), network_thread().thread(),
            signaling_thread().thread());
        webrtc::CallConfig config(env, worker_thread().thread(), network_thread().thread());
        config.audio_state = factory->media_engine()->voice().GetAudioState();
        call = factory->media_factory()->CreateCall(config);
        payloadTypeSuggester = std::make_unique<webrtc::SdpPayloadTypeSuggester>();
    });

    // The payload kinds are derived from the filtered list, so the filter has to run first.
    supportedVideoFormats = filter_supported_video_formats(factory->get_supported_video_formats());
    payloadKinds = make_payload_kinds(supportedVideoFormats);
}

// Builds a fresh ICE and DTLS chain beneath the existing SRTP transport, whose subscriptions
// therefore survive. Runs on the network thread. The new channel is fully configured before the
// old one is touched.
void NativeNetworkInterface::reset_dtls_srtp_transport() {
    // The old chain stays until the new ICE transport is ready, then goes in the order of its
    // references: DTLS, the ICE transport it reads, the allocator that ICE gathered with.
    std::unique_ptr<webrtc::BasicPortAllocator> oldAllocator = std::move(portAllocator);
    portAllocator = std::make_unique<webrtc::BasicPortAllocator>(
        env, factory->network_manager(), factory->socket_factory(), nullptr,
        get_relay_port_factory());
    set_port_allocator_flags(portAllocator.get());
    portAllocator->Initialize();
    const auto [stunServers, turnServers] = get_stun_and_turn_servers();
    portAllocator->SetConfiguration(stunServers, turnServers, candidate_pool_size(),
                                    webrtc::NO_PRUNE, nullptr, std::nullopt);

    webrtc::IceTransportInit init(env);
    init.set_port_allocator(portAllocator.get());
    init.set_async_dns_resolver_factory(asyncResolverFactory.get());
    std::unique_ptr<webrtc::P2PTransportChannel> channel =
        webrtc::P2PTransportChannel::Create(kTransportName, kComponent, std::move(init));

    webrtc::IceConfig config;
    // Gathering goes on after the connection is up, so a network that appears later can supply
    // candidates without an ICE restart.
    config.continual_gathering_policy = webrtc::GATHER_CONTINUALLY;
    config.prioritize_most_likely_candidate_pairs = true;
    config.regather_on_failed_networks_interval =
        static_cast<int>(get_regather_on_failed_networks_interval().ms());
    config.presume_writable_when_fully_relayed = get_custom_parameter_bool(kSkipInitialPing);
    channel->SetIceConfig(config);

    const std::weak_ptr<NativeNetworkInterface> weak = shared_from_this();
    channel->SetIceParameters(webrtc::IceParameters(localParameters.ufrag, localParameters.pwd,
                                                    supports_renomination()));
    channel->SetIceRole(ice_role());
    channel->SubscribeRoleConflict([weak](webrtc::IceTransportInternal*) {
        if (const auto strong = weak.lock()) strong->handle_role_conflict();
    });
    channel->SubscribeIceTransportStateChanged([weak](webrtc::IceTransportInternal*) {
        if (const auto strong = weak.lock()) strong->update_aggregate_states_n();
    });
    register_transport_callbacks(channel.get());

    // Detach SRTP first, then unsubscribe, then destroy: SRTP keeps no pointer to the old DTLS
    // transport, and its destruction reports no state into this object.
    dtlsSrtpTransport->SetDtlsTransports(nullptr, nullptr);
    if (dtlsTransport) {
        dtlsTransport->UnsubscribeWritableState(this);
        dtlsTransport->UnsubscribeReceivingState(this);
        dtlsTransport->UnsubscribeDtlsTransportState(this);
        dtlsTransport.reset();
    }
    // The new transport has yet to shake hands, so a failure before kConnected must not count as a
    // lost session.
    dtlsSessionEstablished = false;
    // Must precede the assignment below, which destroys the old channel that the wrapper points
    // to.
    if (iceTransport) iceTransport->Clear();
    transportChannel = std::move(channel);
    oldAllocator.reset();
    iceTransport = webrtc::make_ref_counted<webrtc::IceTransportWithPointer>(transportChannel.get());

    dtlsTransport = std::make_unique<webrtc::DtlsTransportInternalImpl>(
        env, iceTransport->internal(), get_default_crypto_options(), webrtc::SSL_PROTOCOL_DTLS_12);
    dtlsTransport->SubscribeReceivingState(this, [weak](webrtc::PacketTransportInternal*) {
        if (const auto strong = weak.lock()) strong->update_aggregate_states_n();
    });
    dtlsTransport->SubscribeWritableState(this, [weak](webrtc::PacketTransportInternal*) {
        if (const auto strong = weak.lock()) strong->update_aggregate_states_n();
    });
    dtlsTransport->SubscribeDtlsTransportState(
        this, [weak](webrtc::DtlsTransportInternal*, webrtc::DtlsTransportState state) {
            if (const auto strong = weak.lock()) strong->dtls_state_changed_n(state);
        });
    // An empty role is left unset here.
    if (const std::optional<webrtc::SSLRole> role = dtls_role()) dtlsTransport->SetDtlsRole(*role);
    dtlsTransport->SetLocalCertificate(localCertificate);
    // SRTP is attached once the role and certificate are in place. The second argument is the RTCP
    // transport, null because RTP and RTCP share one.
    dtlsSrtpTransport->SetDtlsTransports(dtlsTransport.get(), nullptr);
}

void NativeNetworkInterface::dtls_ready_to_send(bool isReadyToSend) {
    update_aggregate_states_n();
    if (!isReadyToSend) return;
    // Once more after the kit has finished its own handling of the notice.
    network_thread().PostTask([weak = weak_from_this()] {
        if (const auto strong = weak.lock()) strong->update_aggregate_states_n();
    });
}

// Reduces ICE state and SRTP writability to one flag and reports changes alone. Starting from
// connected == false, ICE reaching kConnected before the DTLS handshake ends gives usable == false
// and no report; once SRTP is writable, usable turns true and is reported; a later move to
// kCompleted leaves it true and passes silently.
void NativeNetworkInterface::update_aggregate_states_n() {
    if (is_closed() || !transportChannel || !dtlsSrtpTransport) return;
    const webrtc::IceTransportState state = transportChannel->GetIceTransportState();
    const bool usable = (state == webrtc::IceTransportState::kConnected ||
                         state == webrtc::IceTransportState::kCompleted) &&
                        dtlsSrtpTransport->IsWritable(false);
    if (usable == connected) return;
    // Stored before the report, so a nested call sees equal values and returns.
    connected = usable;
    state_updated(usable);
    if (dataChannelInterface) dataChannelInterface->update_is_connected(usable);
}

void NativeNetworkInterface::dtls_state_changed_n(webrtc::DtlsTransportState state) {
    if (is_closed()) return;
    switch (state) {
        case webrtc::DtlsTransportState::kNew:
            // New remote parameters restarted DTLS: a new session begins.
            dtlsSessionEstablished = false;
            return;
        case webrtc::DtlsTransportState::kConnected:
            dtlsSessionEstablished = true;
            return;
        case webrtc::DtlsTransportState::kClosed:
        case webrtc::DtlsTransportState::kFailed:
            // A session that never finished its handshake (a wrong fingerprint, a peer still
            // starting) is left to the connection time-outs, as before a first connect.
            if (!std::exchange(dtlsSessionEstablished, false)) return;
            RTC_LOG(LS_ERROR) << (state == webrtc::DtlsTransportState::kClosed
                                      ? "The far end closed the DTLS session"
                                      : "The DTLS session failed after its handshake")
                              << ": the transport is lost";
            transport_failed();
            return;
        default:
            return;
    }
}

// Both ends claimed the same ICE role, so this one takes the opposite; group connections keep
// theirs. The switch is made on the current channel, and a later transport reset asks ice_role()
// again.
void NativeNetworkInterface::handle_role_conflict() {
    if (!transportChannel || is_group_connection()) return;
    const bool controlling = transportChannel->GetIceRole() == webrtc::ICEROLE_CONTROLLING;
    RTC_LOG(LS_WARNING) << "Got ICE role conflict, switching to "
                        << (controlling ? "controlled" : "controlling") << " role";
    transportChannel->SetIceRole(controlling ? webrtc::ICEROLE_CONTROLLED
                                             : webrtc::ICEROLE_CONTROLLING);
}

// Null until init_connection has made the certificate, and again after teardown has released it.
std::unique_ptr<webrtc::SSLFingerprint> NativeNetworkInterface::local_fingerprint() const {
    if (!localCertificate) return nullptr;
    return webrtc::SSLFingerprint::CreateFromCertificate(*localCertificate);
}

models::PeerIceParameters NativeNetworkInterface::local_ice_parameters() {
    return localParameters;
}

ConnectionMode NativeNetworkInterface::get_connection_mode() const { return ConnectionMode::Rtc; }

// May be called again: a repeat skips the wait on the signaling thread but still runs the steps
// after it. self keeps the object alive until the end, even if teardown drops another reference to
// it.
void NativeNetworkInterface::close() {
    const auto self = shared_from_this();
    if (!tear_down()) {
        RTC_LOG(LS_VERBOSE) << "Removed call";
        // A state report already running there has finished once this returns.
        signaling_thread().BlockingCall([] {});
    }
    detach_outgoing_tracks();
    NetworkInterface::close();
    frameEncryptor = nullptr;
}

}  // namespace wrtc::interfaces
