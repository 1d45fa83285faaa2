#include "instances/group_call.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <wrtc/interfaces/response_payload.hpp>
#include <wrtc/interfaces/sctp_data_channel_provider_interface_impl.hpp>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"
#include "kit/p2p/ice_candidate.h"

namespace sonorix::instances {
namespace {

using wrtc::ConnectionMode;
using wrtc::interfaces::GroupConnection;

// What the server is asked for each known video, and for every other one.
constexpr int kMaxHeight = 720;
constexpr int kMinHeight = 180;

// The constraints go as one data-channel message, so they are at most its largest.
constexpr size_t kMaxConstraintsSize =
    wrtc::interfaces::SctpDataChannelProviderInterfaceImpl::kMaxMessageSize;

// The refusal of a video that would make them larger, naming that bound.
std::string constraints_too_large() {
    return "Receiver video constraints with this endpoint would exceed the largest data channel "
           "message of " +
           std::to_string(kMaxConstraintsSize) + " bytes";
}

// A broadcast only plays: nothing may be sent into it, by a reader or by the script.
constexpr const char* kRtmpStreamingUnsupported = "Streaming is not supported when using RTMP";

// The screen-sharing connection's state never decides when the call's own media start.
constexpr auto kScreenSharing = media::StreamManager::Connection::PRESENTATION;

template <typename Exception>
[[noreturn]] void refuse(const char* message) {
    RTC_LOG(LS_ERROR) << message;
    throw Exception(message);
}

}  // namespace

GroupCall::~GroupCall() = default;

std::shared_ptr<GroupConnection> GroupCall::make_connection(bool isPresentation) const {
    auto made = std::make_shared<GroupConnection>(isPresentation, type() == Type::CONFERENCE);
    made->open();
    return made;
}

std::shared_ptr<GroupConnection> GroupCall::presentation() const {
    std::lock_guard lock(presentationMutex);
    return presentationConnection;
}

std::string GroupCall::init() {
    RTC_LOG(LS_INFO) << "Initializing group call";
    if (get_connection()) {
        refuse<ConnectionError>("Connection already made");
    }
    const auto made = make_connection(false);
    set_connection(made);
    RTC_LOG(LS_INFO) << "Group call initialized";

    const auto manager = stream_manager();
    if (!manager) {
        throw ConnectionError("Call already stopped");
    }
    manager->set_stream_sources(Mode::CAPTURE, media::MediaDescription());
    manager->set_stream_sources(Mode::PLAYBACK, media::MediaDescription());
    manager->optimize_sources(made.get());

    const std::weak_ptr<CallInterface> weak = weak_from_this();
    made->on_data_channel_opened([weak] {
        const auto call = std::static_pointer_cast<GroupCall>(weak.lock());
        if (!call) {
            return;
        }
        RTC_LOG(LS_VERBOSE) << "Data channel opened";
        update_remote_video_constraints(call->get_connection());
    });

    for (const auto& [mode, device] : {std::pair{Mode::CAPTURE, Device::MICROPHONE},
                                       std::pair{Mode::CAPTURE, Device::CAMERA},
                                       std::pair{Mode::PLAYBACK, Device::MICROPHONE},
                                       std::pair{Mode::PLAYBACK, Device::CAMERA},
                                       std::pair{Mode::PLAYBACK, Device::SCREEN}}) {
        manager->add_track(mode, device, made.get());
    }
    RTC_LOG(LS_INFO) << "AVStream settings applied";
    return made->get_join_payload();
}

std::string GroupCall::init_presentation() {
    if (get_connection_mode() != ConnectionMode::Rtc) {
        refuse<RTCConnectionNeeded>("Presentation connection requires RTC connection");
    }
    RTC_LOG(LS_INFO) << "Initializing screen sharing";
    const auto manager = stream_manager();
    if (!manager) {
        throw ConnectionError("Call already stopped");
    }
    if (presentation()) {
        refuse<ConnectionError>("Screen sharing already initialized");
    }
    // Opened outside the lock: opening waits for the connection threads, where the screen
    // connection's data-channel callback takes that lock.
    const auto made = make_connection(true);
    {
        std::unique_lock lock(presentationMutex);
        if (presentationConnection) {
            lock.unlock();
            made->close();
            refuse<ConnectionError>("Screen sharing already initialized");
        }
        // stop() marks the call stopped before it takes the screen connection under this lock:
        // a connection stored after that would never be closed.
        if (is_stopped()) {
            lock.unlock();
            made->close();
            throw ConnectionError("Call already stopped");
        }
        presentationConnection = made;
    }
    manager->optimize_sources(made.get(), kScreenSharing);

    const std::weak_ptr<CallInterface> weak = weak_from_this();
    made->on_data_channel_opened([weak] {
        const auto call = std::static_pointer_cast<GroupCall>(weak.lock());
        if (!call) {
            return;
        }
        RTC_LOG(LS_VERBOSE) << "Data channel opened";
        const auto screen = call->presentation();
        if (!screen) {
            throw std::runtime_error("Null pointer exception");
        }
        update_remote_video_constraints(screen);
    });
    manager->add_track(Mode::CAPTURE, Device::SPEAKER, made.get());
    manager->add_track(Mode::CAPTURE, Device::SCREEN, made.get());
    RTC_LOG(LS_INFO) << "Screen sharing initialized";
    return made->get_join_payload();
}

void GroupCall::connect(const std::string& params, bool isPresentation) {
    RTC_LOG(LS_VERBOSE) << "Connecting to group call";
    std::shared_ptr<GroupConnection> chosen;
    if (isPresentation) {
        chosen = presentation();
    } else if (const auto main = get_connection()) {
        chosen = std::shared_ptr<GroupConnection>(main, safe<GroupConnection>(main));
    }
    if (!chosen) {
        refuse<ConnectionError>("Connection not initialized");
    }
    wrtc::interfaces::ResponsePayload answer(params);
    const ConnectionMode next = answer.isRtmp     ? ConnectionMode::Rtmp
                                : answer.isStream ? ConnectionMode::Stream
                                                  : ConnectionMode::Rtc;
    // The call's sound goes with the main connection's audio codecs (the screen share takes
    // them too): an answer without any would connect and never sound.
    if (next == ConnectionMode::Rtc && !isPresentation && answer.media.audioPayloadTypes.empty()) {
        refuse<wrtc::TransportParseException>("Invalid media: no audio \"payload-types\"");
    }
    const auto manager = stream_manager();
    if (!manager) {
        throw ConnectionError("Call already stopped");
    }
    const auto role = isPresentation ? kScreenSharing : media::StreamManager::Connection::CALL;
    // Two answers at once: the second must see the mode the first set.
    std::unique_lock choosing(connectMutex);
    const ConnectionMode current = chosen->get_connection_mode();
    if (current == next || current == ConnectionMode::Rtmp) {
        refuse<ConnectionError>("Connection already made");
    }
    if (current == ConnectionMode::Rtc && next == ConnectionMode::Rtmp) {
        refuse<ConnectionError>("Cannot switch connection mode from RTC to MTProto");
    }
    // A capture description being applied is finished before the check, and none starts before
    // the broadcast mode is set: the check and the switch are one step for set_stream_sources.
    std::unique_lock<std::mutex> capturing;
    if (next == ConnectionMode::Rtmp) {
        capturing = std::unique_lock(captureMutex);
        if (manager->has_readers()) {
            refuse<RTMPStreamingUnsupported>(kRtmpStreamingUnsupported);
        }
    }
    chosen->set_connection_mode(next);
    if (capturing) {
        capturing.unlock();
    }
    choosing.unlock();
    // Announced before anything of the new mode starts (the answer applied, the stream
    // connected), so that every report of it comes after this CONNECTING and reaches this
    // observation: a transport kept up reports its connect as soon as the answer is applied.
    set_connection_observer(
        chosen, isPresentation ? ConnectionInfo::Kind::PRESENTATION : ConnectionInfo::Kind::NORMAL);

    if (next != ConnectionMode::Rtc) {
        const std::weak_ptr<CallInterface> weak = weak_from_this();
        chosen->on_request_broadcast_part([weak](wrtc::models::SegmentPartRequest request) {
            const auto call = std::static_pointer_cast<GroupCall>(weak.lock());
            return call && call->broadcastPartCallback(std::move(request)).value_or(false);
        });
        chosen->on_request_broadcast_timestamp([weak] {
            const auto call = std::static_pointer_cast<GroupCall>(weak.lock());
            return call && call->broadcastTimestampCallback().value_or(false);
        });
        chosen->connect_media_stream();
        manager->optimize_sources(chosen.get(), role);
        RTC_LOG(LS_VERBOSE) << "MTProto stream attached";
    } else {
        chosen->set_remote_params(answer.transport, std::move(answer.fingerprint));
        for (const webrtc::Candidate& candidate : answer.candidates) {
            const webrtc::IceCandidate wrapped("", 0, candidate);
            chosen->add_ice_candidate(wrtc::models::IceCandidate(wrapped));
        }
        if (isPresentation) {
            // The screen share sends its audio with the codecs the main connection agreed on
            // with the server, whatever this answer lists.
            if (const auto main = get_connection()) {
                const auto agreed = safe<GroupConnection>(main)->get_media_config();
                answer.media.audioPayloadTypes = agreed.audioPayloadTypes;
                answer.media.audioRtpExtensions = agreed.audioRtpExtensions;
            }
        }
        manager->optimize_sources(chosen.get(), role);
        chosen->create_channels(answer.media);
        RTC_LOG(LS_VERBOSE) << "Remote parameters set";
    }
}

void GroupCall::set_stream_sources(Mode mode, const media::MediaDescription& description) const {
    if (mode == Mode::CAPTURE) {
        // Held while the description is applied, so that an RTMP answer sees either no capture
        // or all of it.
        std::lock_guard capturing(captureMutex);
        if (get_connection_mode() == ConnectionMode::Rtmp) {
            refuse<RTMPStreamingUnsupported>(kRtmpStreamingUnsupported);
        }
        CallInterface::set_stream_sources(mode, description);
        return;
    }
    CallInterface::set_stream_sources(mode, description);
    if (const auto screen = presentation()) {
        if (const auto manager = stream_manager()) {
            manager->optimize_sources(screen.get(), kScreenSharing);
        }
    }
}

void GroupCall::send_external_frame(Device device, const bytes::binary& data,
                                    wrtc::models::FrameData frameData) const {
    if (get_connection_mode() == ConnectionMode::Rtmp) {
        refuse<RTMPStreamingUnsupported>(kRtmpStreamingUnsupported);
    }
    CallInterface::send_external_frame(device, data, frameData);
}

void GroupCall::stop() {
    broadcastTimestampCallback = nullptr;
    broadcastPartCallback = nullptr;
    // Marks the call stopped first, so a screen connection being set up meanwhile is either
    // taken here or closed by init_presentation itself.
    CallInterface::stop();
    stop_presentation(false);
}

void GroupCall::stop_presentation(bool force) {
    std::shared_ptr<GroupConnection> screen;
    {
        std::lock_guard lock(presentationMutex);
        screen = std::move(presentationConnection);
    }
    if (!screen) {
        if (force) {
            throw ConnectionError("Presentation not initialized");
        }
        return;
    }
    screen->close();
}

uint32_t GroupCall::add_incoming_video(int64_t userId, const std::string& endpoint,
                                       const std::vector<wrtc::models::SsrcGroup>& ssrcGroups) {
    const auto main = get_connection();
    auto* connection = safe<GroupConnection>(main);
    // One request at a time: each is measured with the videos the ones before it kept, and
    // their constraints leave in the order the videos were added.
    std::lock_guard adding(videoMutex);
    // Every later message names every video kept: one that cannot be carried is never kept.
    // Also during a broadcast, which sends no constraints: its videos are the call's after it.
    std::vector<std::string> endpoints = connection->get_endpoints();
    const auto at = std::lower_bound(endpoints.begin(), endpoints.end(), endpoint);
    if (at == endpoints.end() || *at != endpoint) {
        endpoints.insert(at, endpoint);
    }
    if (remote_video_constraints(endpoints).size() > kMaxConstraintsSize) {
        refuse<InvalidParams>(constraints_too_large().c_str());
    }
    const uint32_t ssrc = connection->add_incoming_video(userId, endpoint, ssrcGroups);
    if (connection->get_connection_mode() == ConnectionMode::Rtc) {
        update_remote_video_constraints(main);
    }
    return ssrc;
}

bool GroupCall::remove_incoming_video(const std::string& endpoint) {
    const auto main = get_connection();
    return safe<GroupConnection>(main)->remove_incoming_video(endpoint);
}

void GroupCall::send_broadcast_part(int64_t segmentId, int32_t partId,
                                    wrtc::models::MediaSegment::Part::Status status,
                                    bool qualityUpdate, const std::optional<bytes::binary>& data) {
    const auto main = get_connection();
    safe<GroupConnection>(main)->send_broadcast_part(segmentId, partId, status, qualityUpdate,
                                                     data);
}

void GroupCall::send_broadcast_timestamp(int64_t timestamp) {
    const auto main = get_connection();
    safe<GroupConnection>(main)->send_broadcast_timestamp(timestamp);
}

void GroupCall::on_request_broadcast_part(
    const std::function<bool(wrtc::models::SegmentPartRequest)>& callback) {
    broadcastPartCallback = callback;
}

void GroupCall::on_request_broadcast_timestamp(const std::function<bool()>& callback) {
    broadcastTimestampCallback = callback;
}

void GroupCall::on_upgrade(const std::function<void(media::MediaState)>& callback) {
    if (const auto manager = stream_manager()) {
        manager->on_upgrade(callback);
    }
}

std::string GroupCall::remote_video_constraints(const std::vector<std::string>& endpoints) {
    boost::json::object constraints;
    for (const std::string& endpoint : endpoints) {
        constraints[endpoint] = boost::json::object{{"maxHeight", kMaxHeight},
                                                    {"minHeight", kMinHeight}};
    }
    const boost::json::object message{
        {"colibriClass", "ReceiverVideoConstraints"},
        {"constraints", std::move(constraints)},
        {"defaultConstraints", boost::json::object{{"maxHeight", 0}}},
        {"onStageEndpoints", boost::json::array()},
    };
    return boost::json::serialize(message);
}

void GroupCall::update_remote_video_constraints(
    const std::shared_ptr<wrtc::interfaces::NetworkInterface>& connection) {
    auto* group = safe<GroupConnection>(connection);
    const std::string text = remote_video_constraints(group->get_endpoints());
    // It names every video kept: a newer one makes any that has not left yet needless.
    group->send_data_channel_state(bytes::binary(text.begin(), text.end()));
}

}  // namespace sonorix::instances
