#include <wrtc/interfaces/group_connection.hpp>

#include <algorithm>
#include <utility>

#include <wrtc/interfaces/group_ssrcs.hpp>
#include <wrtc/interfaces/join_payload.hpp>
#include <wrtc/interfaces/media/channels/incoming_audio_channel.hpp>
#include <wrtc/interfaces/media/channels/incoming_video_channel.hpp>
#include <wrtc/interfaces/media/channels/outgoing_audio_channel.hpp>
#include <wrtc/interfaces/media/channels/outgoing_video_channel.hpp>
#include <wrtc/interfaces/media/remote_audio_sink.hpp>
#include <wrtc/interfaces/media/remote_video_sink.hpp>
#include <wrtc/interfaces/mtproto/mtproto_stream.hpp>
#include <wrtc/utils/exceptions.hpp>

#include "kit/base/logging.h"
#include "kit/base/time_utils.h"
#include "kit/rtp/rtp_header_extensions.h"

namespace wrtc::interfaces {
namespace {

constexpr char kStreamNotInitialized[] = "MTProto stream not initialized";
// The kit's IPv6 and IPv6-on-Wi-Fi allocator flags.
constexpr uint32_t kIpv6Flags = webrtc::PORTALLOCATOR_ENABLE_IPV6 |
                                webrtc::PORTALLOCATOR_ENABLE_IPV6_ON_WIFI;
constexpr int kCandidatePoolSize = 2;
constexpr int64_t kRegatherIntervalSeconds = 2;

}  // namespace

using media::channels::IncomingVideoChannel;
using media::channels::OutgoingAudioChannel;
using media::channels::OutgoingVideoChannel;

GroupConnection::GroupConnection(bool isPresentation, bool isConference)
    : isPresentation(isPresentation), isConference(isConference) {}

GroupConnection::~GroupConnection() {
    // Released without close: its owner may be going at process exit. The channels may still
    // reach this class's members, which go before the base's destructor takes them apart.
    if (!is_closed()) tear_down();
    std::lock_guard lock(streamMutex);
    broadcastStream.reset();
}

std::shared_ptr<GroupConnection> GroupConnection::self() {
    return std::static_pointer_cast<GroupConnection>(shared_from_this());
}

std::weak_ptr<GroupConnection> GroupConnection::weak_self() {
    return self();
}

void GroupConnection::open() {
    init_connection(true);
    const GroupSsrcs ssrcs = GroupSsrcs::generate(isPresentation, isConference);
    {
        std::lock_guard lock(ssrcMutex);
        audioSsrc = ssrcs.audioSsrc;
        videoBaseSsrc = ssrcs.videoBaseSsrc;
        ssrcGroups = ssrcs.ssrcGroups;
    }
    arm_audio_cleanup();
}

void GroupConnection::close() {
    {
        std::lock_guard lock(ssrcMutex);
        ssrcGroups.clear();
    }
    std::shared_ptr<mtproto::MTProtoStream> stream;
    {
        std::lock_guard lock(streamMutex);
        stream = std::move(broadcastStream);
    }
    if (stream) stream->close();
    NativeNetworkInterface::close();
}

std::vector<models::SsrcGroup> GroupConnection::ssrc_groups() const {
    std::lock_guard lock(ssrcMutex);
    return ssrcGroups;
}

std::string GroupConnection::get_join_payload() {
    RTC_LOG(LS_VERBOSE) << "Asking for join payload";
    return network_thread().BlockingCall([&] {
        RTC_LOG(LS_VERBOSE) << "Generating join payload";
        const std::unique_ptr<webrtc::SSLFingerprint> fingerprint = local_fingerprint();
        if (!fingerprint) throw RTCException("Connection not opened");
        const models::PeerIceParameters parameters = local_ice_parameters();
        std::string payload = build_join_payload(parameters.ufrag, parameters.pwd, *fingerprint,
                                                 audioSsrc, ssrc_groups());
        RTC_LOG(LS_VERBOSE) << "Join payload generated";
        return payload;
    });
}

void GroupConnection::set_remote_params(models::PeerIceParameters parameters,
                                        std::unique_ptr<webrtc::SSLFingerprint> fingerprint) {
    network_thread().PostTask([weak = weak_self(), parameters = std::move(parameters),
                               fingerprint = std::move(fingerprint)] {
        const auto strong = weak.lock();
        if (!strong || strong->is_closed() || !strong->transportChannel) return;
        // New credentials name a new session of the server, which knows nothing of the DTLS
        // session of the one before, also when it kept its certificate: the transport carries
        // the call again once a handshake with the new session is done, and until then it is
        // a transport not yet up (its loss is left to the time-out).
        const models::PeerIceParameters& previous = strong->remoteParameters;
        const bool newSession = !previous.ufrag.empty() && (previous.ufrag != parameters.ufrag ||
                                                            previous.pwd != parameters.pwd);
        const auto dtlsState = [&] {
            return strong->dtlsTransport ? strong->dtlsTransport->dtls_state()
                                         : webrtc::DtlsTransportState::kNew;
        };
        const bool dtlsBegun = dtlsState() != webrtc::DtlsTransportState::kNew;
        if (newSession && strong->dtlsTransport) {
            strong->transportWasConnected = false;
            strong->dtlsTransport->ResetForNewPeer();
        }
        strong->remoteParameters = parameters;
        strong->transportChannel->SetRemoteIceParameters(
            webrtc::IceParameters(parameters.ufrag, parameters.pwd, true));
        if (fingerprint && strong->dtlsTransport) {
            // Without a fingerprint DTLS never becomes writable: the peer stays unauthenticated
            // and the call never connects.
            const webrtc::RTCError result = strong->dtlsTransport->SetRemoteParameters(
                fingerprint->algorithm, fingerprint->digest.data(), fingerprint->digest.size(),
                std::nullopt);
            if (!result.ok()) {
                RTC_LOG(LS_ERROR) << "Remote fingerprint refused: " << result.message();
            }
        }
        // The data channel's SCTP association runs over one DTLS session. A session that goes on
        // (the answer of before, back from a broadcast) keeps its channel, which the server still
        // has (a new association over it would not be taken): the call is told again that it is
        // open, as after any switch back to RTC, so that what it sends then reaches the server.
        // A DTLS session that has restarted (a new server session, a new fingerprint) gets a
        // channel of its own, made once DTLS is up again.
        const bool dtlsRestarted = dtlsBegun && dtlsState() == webrtc::DtlsTransportState::kNew;
        const auto& channel = strong->dataChannelInterface;
        if (newSession || dtlsRestarted || !channel || channel->has_closed()) {
            strong->restart_data_channel();
        } else if (channel->is_open()) {
            strong->dataChannelOpen = true;
            strong->notify_data_channel_opened();
        }
        // For a new session DTLS has restarted by now: the transport's state is that of the
        // session these parameters name.
        {
            std::lock_guard lock(strong->stateMutex);
            strong->answerApplied = true;
        }
        strong->update_connected_state();
    });
}

void GroupConnection::add_ice_candidate(const models::IceCandidate& candidate) const {
    std::unique_ptr<webrtc::IceCandidate> parsed = parse_ice_candidate(candidate);
    const std::weak_ptr<const NativeNetworkInterface> weak = shared_from_this();
    network_thread().PostTask([weak, remote = parsed->candidate()] {
        const auto strong = std::static_pointer_cast<const GroupConnection>(weak.lock());
        if (!strong || strong->is_closed() || !strong->transportChannel) return;
        strong->transportChannel->AddRemoteCandidate(remote);
    });
}

void GroupConnection::create_channels(const ResponsePayload::Media& media) {
    {
        std::lock_guard lock(mediaMutex);
        mediaConfig = media;
    }
    const std::vector<models::SsrcGroup> groups = ssrc_groups();
    worker_thread().BlockingCall([&] {
        if (is_closed() || !call || !channelManager) return;
        if (outgoingAudioChannel && outgoingAudioChannel->ssrc() != audioSsrc) {
            outgoingAudioChannel.reset();
        }
        if (!outgoingAudioChannel) {
            models::MediaContent content;
            content.type = models::MediaContent::Type::Audio;
            content.ssrc = audioSsrc;
            content.rtpExtensions = media.audioRtpExtensions;
            content.payloadTypes = media.audioPayloadTypes;
            outgoingAudioChannel = std::make_unique<OutgoingAudioChannel>(
                call.get(), channelManager.get(), dtlsSrtpTransport.get(), content,
                worker_thread(), network_thread(), &localAudioAdapter, payloadKinds,
                frameEncryptor, media::FrameTransformer::LevelProvider());
        }
        if (outgoingVideoChannel && outgoingVideoChannel->ssrc() != videoBaseSsrc) {
            outgoingVideoChannel.reset();
        }
        if (!outgoingVideoChannel) {
            models::MediaContent content;
            content.type = models::MediaContent::Type::Video;
            content.ssrc = videoBaseSsrc;
            content.ssrcGroups = groups;
            content.rtpExtensions = media.videoRtpExtensions;
            content.payloadTypes = media.videoPayloadTypes;
            outgoingVideoChannel = std::make_unique<OutgoingVideoChannel>(
                call.get(), channelManager.get(), dtlsSrtpTransport.get(), content,
                worker_thread(), network_thread(), &localVideoAdapter, payloadKinds,
                frameEncryptor);
        }
        if (connectionMode.load() != ConnectionMode::Rtc) return;
        // The incoming channels, for what is wanted, with this answer's codecs: what was
        // recorded before it (during a broadcast, or under an earlier answer) takes them too.
        {
            std::lock_guard lock(contentsMutex);
            for (auto& [endpoint, content] : incomingContents) {
                if (content.type == models::MediaContent::Type::Audio) {
                    content.payloadTypes = media.audioPayloadTypes;
                    content.rtpExtensions = media.audioRtpExtensions;
                } else if (content.type == models::MediaContent::Type::Video) {
                    content.payloadTypes = media.videoPayloadTypes;
                    content.rtpExtensions = media.videoRtpExtensions;
                }
            }
        }
        channelsMade = true;
        update_incoming_channels();
    });
}

ResponsePayload::Media GroupConnection::get_media_config() const {
    std::lock_guard lock(mediaMutex);
    return mediaConfig;
}

// Modes.

void GroupConnection::set_connection_mode(ConnectionMode mode) {
    if (mode != ConnectionMode::Rtc && mode != ConnectionMode::Stream &&
        mode != ConnectionMode::Rtmp) {
        throw RTCException("Invalid connection mode");
    }
    const ConnectionMode previousMode = connectionMode.exchange(mode);
    const std::weak_ptr<GroupConnection> weak = weak_self();
    if (mode == ConnectionMode::Stream || mode == ConnectionMode::Rtmp) {
        auto stream = std::make_shared<mtproto::MTProtoStream>(signaling_thread(),
                                                               mode == ConnectionMode::Rtmp);
        stream->on_audio_frame([weak](std::unique_ptr<models::AudioFrame> frame) {
            const auto strong = weak.lock();
            if (!strong) return;
            std::shared_ptr<media::RemoteAudioSink> sink;
            {
                std::lock_guard lock(strong->contentsMutex);
                sink = strong->audioSink.lock();
            }
            if (sink) sink->send_data(std::move(frame));
        });
        stream->on_video_frame(
            [weak](uint32_t ssrc, bool isScreen, std::unique_ptr<webrtc::VideoFrame> frame) {
                const auto strong = weak.lock();
                if (!strong) return;
                std::shared_ptr<media::RemoteVideoSink> sink;
                {
                    std::lock_guard lock(strong->contentsMutex);
                    sink = (isScreen ? strong->screenSink : strong->cameraSink).lock();
                }
                if (sink) sink->send_frame(ssrc, std::move(frame));
            });
        stream->on_update_audio_source_count([weak](int count) {
            const auto strong = weak.lock();
            if (!strong) return;
            std::shared_ptr<media::RemoteAudioSink> sink;
            {
                std::lock_guard lock(strong->contentsMutex);
                sink = strong->audioSink.lock();
            }
            if (sink) sink->update_audio_source_count(count);
        });
        std::shared_ptr<mtproto::MTProtoStream> previous;
        // The broadcast plays the remote media from now on: the incoming channels go (packets
        // still arriving are only recorded), and the stream is given all the call wants. On the
        // worker thread, in order with every change of it.
        worker_thread().BlockingCall([&] {
            channelsMade = false;
            update_incoming_channels();
            stream->enable_audio_incoming(audioIncoming);
            stream->enable_video_incoming(cameraIncoming, false);
            stream->enable_video_incoming(screenIncoming, true);
            std::vector<std::pair<std::string, models::MediaContent>> videos;
            {
                std::lock_guard lock(contentsMutex);
                for (const auto& entry : incomingContents) {
                    if (entry.second.type == models::MediaContent::Type::Video) {
                        videos.push_back(entry);
                    }
                }
            }
            // Not under the contents mutex: the stream's frame callbacks take it under the
            // stream's own lock.
            for (const auto& [endpoint, content] : videos) {
                stream->add_incoming_video(endpoint, content.main_ssrc(), content.is_screen_cast());
            }
            std::lock_guard lock(streamMutex);
            previous = std::exchange(broadcastStream, std::move(stream));
        });
        if (previous) previous->close();
    } else {
        std::shared_ptr<mtproto::MTProtoStream> previous;
        {
            std::lock_guard lock(streamMutex);
            previous = std::move(broadcastStream);
        }
        if (previous) {
            RTC_LOG(LS_INFO) << "Migrating to RTC connection";
            previous->close();
            // A transport still up from before the broadcast carries the call on, and its loss
            // is a failure as before; one that was never up here is left to the time-out.
            network_thread().PostTask([weak] {
                if (const auto strong = weak.lock()) {
                    strong->transportWasConnected = strong->connected;
                }
            });
            // The channels made once the answer is applied count themselves in again. The
            // screen sink stays: the screen videos named are received again too.
            std::shared_ptr<media::RemoteAudioSink> sink;
            {
                std::lock_guard lock(contentsMutex);
                sink = audioSink.lock();
            }
            if (sink) sink->update_audio_source_count(0);
        }
        network_thread().PostTask([weak] {
            if (const auto strong = weak.lock()) strong->start();
        });
    }
    {
        std::lock_guard lock(stateMutex);
        if (previousMode != ConnectionMode::None) begin_mode_locked();
        // A new stream is not connected before its own connect_media_stream. A transport still
        // connected may be the session of a server that the coming answer replaces, and the
        // call announces the switch before it applies the answer: the transport counts once
        // set_remote_params has applied it.
        if (mode == ConnectionMode::Rtc) {
            answerApplied = false;
        } else {
            streamConnected = false;
        }
    }
    update_connected_state();
}

void GroupConnection::begin_mode_locked() {
    reportedConnected.reset();
    // Ordered after every report decided before, as the reports are.
    signaling_thread().PostTask([weak = weak_self()] {
        if (const auto strong = weak.lock()) strong->alreadyConnected = false;
    });
}

ConnectionMode GroupConnection::get_connection_mode() const {
    return connectionMode.load();
}

void GroupConnection::update_connected_state() {
    if (is_closed()) return;
    bool connectedNow = false;
    {
        std::lock_guard lock(stateMutex);
        // A failed transport made its last report.
        if (failed) return;
        switch (connectionMode.load()) {
        case ConnectionMode::Stream:
        case ConnectionMode::Rtmp:
            connectedNow = streamConnected;
            break;
        case ConnectionMode::Rtc:
            connectedNow = transportConnected && answerApplied;
            break;
        default:
            break;
        }
        if (connectedNow == reportedConnected) return;
        reportedConnected = connectedNow;
        // Posted under the lock, so reports leave in the order they were decided.
        signaling_thread().PostTask([weak = weak_self(), connectedNow] {
            const auto strong = weak.lock();
            if (!strong || strong->is_closed()) return;
            const ConnectionState state =
                connectedNow ? ConnectionState::Connected : ConnectionState::Connecting;
            strong->connectionState = state;
            strong->notify_connection_change(state, strong->alreadyConnected);
            if (connectedNow) strong->alreadyConnected = true;
        });
    }
}

// The broadcast stream.

std::shared_ptr<mtproto::MTProtoStream> GroupConnection::stream() const {
    std::lock_guard lock(streamMutex);
    return broadcastStream;
}

std::shared_ptr<mtproto::MTProtoStream> GroupConnection::require_stream() const {
    auto current = stream();
    if (!current) throw RTCException(kStreamNotInitialized);
    return current;
}

void GroupConnection::connect_media_stream() {
    const auto current = require_stream();
    current->connect();
    const std::weak_ptr<mtproto::MTProtoStream> weakStream = current;
    network_thread().PostDelayedTask(
        [weak = weak_self(), weakStream] {
            const auto strong = weak.lock();
            // A stream replaced meanwhile does not make its successor connected.
            if (!strong || strong->stream() != weakStream.lock()) return;
            {
                std::lock_guard lock(strong->stateMutex);
                strong->streamConnected = true;
            }
            strong->update_connected_state();
        },
        webrtc::TimeDelta::Millis(kStreamConnectDelayMs));
}

void GroupConnection::send_broadcast_part(int64_t segmentId, int32_t partId,
                                          models::MediaSegment::Part::Status status,
                                          bool qualityUpdate,
                                          const std::optional<bytes::binary>& data) const {
    const auto current = require_stream();
    // For the host an answer is handed over once it reaches the stream. "Still downloading" is
    // no error: the part stays requested until a real answer comes. A value the stream does not
    // act on is dropped the same way, with a warning, rather than failing the host's call.
    if (!mtproto::MTProtoStream::accepts_part_status(status)) {
        if (status == models::MediaSegment::Part::Status::Downloading) {
            RTC_LOG(LS_VERBOSE) << "Broadcast part " << segmentId << "/" << partId
                                << " still downloading";
        } else {
            RTC_LOG(LS_WARNING) << "Invalid part status " << static_cast<int>(status)
                                << " for broadcast part " << segmentId << "/" << partId
                                << ", dropped";
        }
        return;
    }
    std::optional<std::vector<uint8_t>> copy;
    if (data) copy.emplace(data->begin(), data->end());
    current->send_broadcast_part(segmentId, partId, status, qualityUpdate, std::move(copy));
}

void GroupConnection::send_broadcast_timestamp(int64_t timestamp) const {
    require_stream()->send_broadcast_timestamp(timestamp);
}

void GroupConnection::on_request_broadcast_part(
    const std::function<bool(models::SegmentPartRequest)>& callback) {
    require_stream()->on_request_broadcast_part(callback);
}

void GroupConnection::on_request_broadcast_timestamp(const std::function<bool()>& callback) {
    require_stream()->on_request_broadcast_time(callback);
}

// Kept whatever the mode, so that what was asked during a broadcast holds after it and the
// other way round; the broadcast, when one plays, is told as well.
void GroupConnection::enable_audio_incoming(bool enable) {
    worker_thread().BlockingCall([&] {
        NativeNetworkInterface::enable_audio_incoming(enable);
        if (const auto current = stream()) current->enable_audio_incoming(enable);
    });
}

void GroupConnection::enable_video_incoming(bool enable, bool isScreen) {
    worker_thread().BlockingCall([&] {
        NativeNetworkInterface::enable_video_incoming(enable, isScreen);
        if (const auto current = stream()) current->enable_video_incoming(enable, isScreen);
    });
}

bool GroupConnection::makes_incoming_channels() const {
    return channelsMade;
}

// Remote participants.

void GroupConnection::on_request_participants(const std::function<void()>& callback) {
    participantsRequest = callback;
}

void GroupConnection::update_audio_ssrc_mappings(const std::vector<models::SsrcMapping>& mappings) {
    worker_thread().BlockingCall([&] {
        ssrcMappings.clear();
        for (const models::SsrcMapping& mapping : mappings) {
            const auto ssrc = static_cast<uint32_t>(mapping.ssrc);
            ssrcMappings[ssrc] = mapping.userId;
        }
        for (const auto& [ssrc, userId] : ssrcMappings) {
            if (requestedSsrcs.erase(ssrc) == 0) continue;
            bool known = false;
            {
                std::lock_guard lock(contentsMutex);
                known = incomingAudioChannels.contains(std::to_string(ssrc));
            }
            if (!known) add_audio_stream(ssrc, userId);
        }
    });
}

uint32_t GroupConnection::add_incoming_video(int64_t userId, const std::string& endpoint,
                                             const std::vector<models::SsrcGroup>& groups) {
    return worker_thread().BlockingCall([&]() -> uint32_t {
        {
            std::lock_guard lock(contentsMutex);
            if (incomingContents.contains(endpoint)) return 0;
        }
        models::MediaContent content;
        content.type = models::MediaContent::Type::Video;
        content.userId = userId;
        content.ssrcGroups = groups;
        // A single layer (a lone "FID" group, as every conference participant sends) has no
        // "SIM" group to name its main SSRC: its primary SSRC is it, not 0.
        const bool simulcast = std::any_of(groups.begin(), groups.end(), [](const auto& group) {
            return group.semantics == models::MediaContent::kSimulcastSemantics;
        });
        if (!simulcast && groups.size() == 1 && !groups[0].ssrcs.empty()) {
            content.ssrc = groups[0].ssrcs[0];
        }
        {
            std::lock_guard lock(mediaMutex);
            content.payloadTypes = mediaConfig.videoPayloadTypes;
            content.rtpExtensions = mediaConfig.videoRtpExtensions;
        }
        add_incoming_smart_source(endpoint, content);
        if (const auto current = stream()) {
            current->add_incoming_video(endpoint, content.main_ssrc(), content.is_screen_cast());
        }
        return content.main_ssrc();
    });
}

bool GroupConnection::remove_incoming_video(const std::string& endpoint) {
    return worker_thread().BlockingCall([&] {
        std::unique_ptr<IncomingVideoChannel> channel;
        bool removed = false;
        {
            std::lock_guard lock(contentsMutex);
            if (const auto entry = incomingVideoChannels.find(endpoint);
                entry != incomingVideoChannels.end()) {
                channel = std::move(entry->second);
                incomingVideoChannels.erase(entry);
                removed = true;
            }
            const auto content = incomingContents.find(endpoint);
            if (content != incomingContents.end() &&
                content->second.type == models::MediaContent::Type::Video) {
                incomingContents.erase(content);
                removed = true;
            }
        }
        channel.reset();
        if (const auto current = stream()) {
            removed = current->remove_incoming_video(endpoint) || removed;
        }
        return removed;
    });
}

void GroupConnection::set_e2e_encryptor(media::E2EEncryptor* encryptor) {
    frameEncryptor = encryptor;
}

void GroupConnection::add_audio_stream(uint32_t ssrc, int64_t userId) {
    models::MediaContent content;
    content.type = models::MediaContent::Type::Audio;
    content.ssrc = ssrc;
    content.userId = userId;
    {
        std::lock_guard lock(mediaMutex);
        content.payloadTypes = mediaConfig.audioPayloadTypes;
        content.rtpExtensions = mediaConfig.audioRtpExtensions;
    }
    add_incoming_smart_source(std::to_string(ssrc), content);
}

void GroupConnection::rtp_packet_received(const webrtc::RtpPacketReceived& packet) {
    if (isPresentation) return;
    const uint32_t ssrc = packet.Ssrc();
    const std::string key = std::to_string(ssrc);
    const auto refresh = [&] {
        std::lock_guard lock(contentsMutex);
        const auto channel = incomingAudioChannels.find(key);
        if (channel == incomingAudioChannels.end() || !channel->second) return false;
        channel->second->update_activity();
        return true;
    };
    bool voice = false;
    uint8_t level = 0;
    if (packet.GetExtension<webrtc::AudioLevelExtension>(&voice, &level)) refresh();
    if (packet.PayloadType() != kOpusPayloadType) return;
    if (refresh()) return;
    if (!isConference) {
        add_audio_stream(ssrc, 0);
        return;
    }
    if (const auto mapping = ssrcMappings.find(ssrc); mapping != ssrcMappings.end()) {
        add_audio_stream(ssrc, mapping->second);
        return;
    }
    if (requestedSsrcs.insert(ssrc).second) participantsRequest();
}

void GroupConnection::arm_audio_cleanup() {
    if (is_closed()) return;
    worker_thread().PostDelayedTask(
        [weak = weak_self()] {
            if (const auto strong = weak.lock()) strong->remove_silent_audio();
        },
        webrtc::TimeDelta::Millis(kAudioCleanupIntervalMs));
}

void GroupConnection::remove_silent_audio() {
    if (is_closed()) return;
    std::vector<std::string> silent;
    {
        std::lock_guard lock(contentsMutex);
        const int64_t silentBefore = webrtc::TimeMillis() - kAudioSilenceTimeoutMs;
        for (const auto& [key, channel] : incomingAudioChannels) {
            if (channel && channel->get_activity() < silentBefore) silent.push_back(key);
        }
    }
    for (const std::string& key : silent) remove_incoming_audio(key);
    arm_audio_cleanup();
}

// The transport's hooks.

std::pair<std::set<webrtc::SocketAddress>, std::vector<webrtc::RelayServerConfig>>
GroupConnection::get_stun_and_turn_servers() {
    return {};
}

webrtc::RelayPortFactoryInterface* GroupConnection::get_relay_port_factory() {
    return nullptr;
}

void GroupConnection::set_port_allocator_flags(webrtc::BasicPortAllocator* allocator) {
    allocator->set_flags(allocator->flags() | kIpv6Flags);
}

webrtc::TimeDelta GroupConnection::get_regather_on_failed_networks_interval() {
    return webrtc::TimeDelta::Seconds(kRegatherIntervalSeconds);
}

bool GroupConnection::get_custom_parameter_bool(const std::string&) const {
    return false;
}

bool GroupConnection::supports_renomination() const {
    return false;
}

webrtc::IceRole GroupConnection::ice_role() const {
    return webrtc::ICEROLE_CONTROLLED;
}

webrtc::IceMode GroupConnection::ice_mode() const {
    return webrtc::ICEMODE_FULL;
}

int GroupConnection::candidate_pool_size() const {
    return kCandidatePoolSize;
}

bool GroupConnection::is_group_connection() const {
    return true;
}

std::optional<webrtc::SSLRole> GroupConnection::dtls_role() const {
    return webrtc::SSL_SERVER;
}

void GroupConnection::register_transport_callbacks(webrtc::P2PTransportChannel*) {}

void GroupConnection::state_updated(bool isConnected) {
    {
        std::lock_guard lock(stateMutex);
        if (isConnected == transportConnected) return;
        transportConnected = isConnected;
    }
    if (isConnected) {
        transportWasConnected = true;
    } else if (transportWasConnected) {
        watch_transport();
    }
    update_connected_state();
}

void GroupConnection::watch_transport() {
    if (watchingTransport || is_closed() || failed) return;
    watchingTransport = true;
    network_thread().PostDelayedTask(
        [weak = weak_self()] {
            if (const auto strong = weak.lock()) strong->on_transport_watch();
        },
        webrtc::TimeDelta::Millis(kTransportWatchIntervalMs));
}

void GroupConnection::on_transport_watch() {
    watchingTransport = false;
    // Usable again; or the media come from a broadcast stream now, and the transport no longer
    // matters (a switch back to RTC starts over).
    if (is_closed() || failed || connected || connectionMode.load() != ConnectionMode::Rtc) return;
    if (const char* why = transport_failure()) {
        RTC_LOG(LS_ERROR) << "Group connection transport failed: " << why;
        report_failed();
        return;
    }
    watch_transport();
}

const char* GroupConnection::transport_failure() const {
    const auto* channel = dynamic_cast<const webrtc::P2PTransportChannel*>(transportChannel.get());
    if (!channel) return nullptr;
    if (channel->GetIceTransportState() == webrtc::IceTransportState::kFailed) {
        return "ICE failed";
    }
    int64_t lastReceived = 0;
    for (const webrtc::Connection* pair : channel->connections()) {
        lastReceived = std::max(lastReceived, pair->last_received());
    }
    if (webrtc::TimeMillis() - lastReceived >= kDeadPathMs) return "nothing received";
    return nullptr;
}

void GroupConnection::transport_failed() {
    // The media come from a broadcast stream now, and the transport no longer matters.
    if (connectionMode.load() != ConnectionMode::Rtc) return;
    report_failed();
}

void GroupConnection::report_failed() {
    std::lock_guard lock(stateMutex);
    if (failed.exchange(true)) return;
    // Posted under the lock, after every connected-state report decided before it.
    signaling_thread().PostTask([weak = weak_self()] {
        const auto strong = weak.lock();
        if (!strong || strong->is_closed()) return;
        strong->connectionState = ConnectionState::Failed;
        strong->notify_connection_change(ConnectionState::Failed, strong->alreadyConnected);
    });
}

void GroupConnection::start() {
    start_gathering();
    // Back from a broadcast, the channel of before stays until the answer says whether its DTLS
    // session goes on (set_remote_params).
    if (!dataChannelInterface) restart_data_channel();
}

void GroupConnection::start_gathering() {
    if (is_closed() || !transportChannel) return;
    transportChannel->MaybeStartGathering();
}

void GroupConnection::restart_data_channel() {
    if (is_closed() || !dtlsTransport) return;
    const std::weak_ptr<GroupConnection> weak = weak_self();
    auto provider = std::make_unique<SctpDataChannelProviderInterfaceImpl>(
        env, dtlsTransport.get(), true, network_thread().thread());
    provider->on_message_received([weak](const bytes::binary& message) {
        if (const auto strong = weak.lock()) strong->notify_data_channel_message(message);
    });
    provider->on_state_changed([weak](bool open) {
        const auto strong = weak.lock();
        if (!strong) return;
        if (open) {
            if (!strong->dataChannelOpen.exchange(true)) strong->notify_data_channel_opened();
            return;
        }
        strong->dataChannelOpen = false;
    });
    provider->count_queued_bytes(dataChannelQueuedBytes);
    // The channel of before goes without a word (its provider's callbacks go first): it is no
    // longer open, and the new one's opening is told as a first one.
    dataChannelOpen = false;
    dataChannelInterface = std::move(provider);
    dataChannelInterface->update_is_connected(connected);
}

}  // namespace wrtc::interfaces
