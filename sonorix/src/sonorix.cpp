/*
 * Keeps a table of calls by chat id and gives the script its way in to them. An operation on a
 * call looks it up under the mutex, takes shared ownership and works on it with the lock released.
 * Events go the other way: setup_listeners wires a call's callbacks to slots, which run as tasks
 * on updateThread, except frames, which reach their slot on the thread that raises them. A main
 * connection that fails, times out or closes removes its call from the table after the script has
 * been told. Destruction empties the slots, stops the calls, then stops the thread.
 */
#include "sonorix.hpp"

#include <exception>
#include <tuple>
#include <utility>
#include <wrtc/interfaces/native_connection.hpp>
#include <wrtc/utils/json.hpp>

#include "e2e/session.hpp"
#include "instances/conference_call.hpp"
#include "instances/e2e_interface.hpp"
#include "instances/group_call.hpp"
#include "instances/p2p_call.hpp"
#include "kit/base/logging.h"
#include "media/devices/media_device.hpp"
#include "process_exit.hpp"
#include "signaling/signaling.hpp"
#include "utils/glib_loop_manager.hpp"
#include "utils/log_sink.hpp"
#include "utils/shutdown_hook.hpp"

namespace sonorix {
namespace {

using instances::CallInterface;
using CallType = CallInterface::Type;

constexpr int32_t kProtocolLayer = 92;

// Tests for overlap, not equality. With bits 6 (4 | 2) a type of 4 leaves 4 and matches, while a
// type of 1 leaves 0 and does not; the numbers are only an illustration.
bool has_any(CallType type, int32_t bits) {
    return (static_cast<int32_t>(type) & bits) != 0;
}

// Decides whether a call is over. Only the NORMAL connection counts: the same FAILED, TIMEOUT or
// CLOSED on a connection of another kind is reported to the script but leaves the call in the
// table.
bool ends_main_connection(const ConnectionInfo& info) {
    return info.kind == ConnectionInfo::Kind::NORMAL &&
           (info.state == ConnectionInfo::State::FAILED ||
            info.state == ConnectionInfo::State::TIMEOUT ||
            info.state == ConnectionInfo::State::CLOSED);
}

std::shared_ptr<wrtc::interfaces::NetworkInterface> make_native_connection(
    std::vector<wrtc::models::RTCServer> servers, bool p2pAllowed, bool outgoing,
    const wrtc::utils::json& customParameters) {
    return std::make_shared<wrtc::interfaces::NativeConnection>(std::move(servers), p2pAllowed,
                                                                outgoing, customParameters);
}

}  // namespace

Sonorix::Sonorix() : updateThread(wrtc::utils::SafeThread::Create()) {
    updateThread->Start();
    hardwareInfo = std::make_unique<utils::HardwareInfo>();
    utils::LogSink::get_or_create();
    hookId = utils::ShutdownHook::add([this] {
        stop_connections();
        // At exit this object is never used again, and its thread must not outlive what it uses.
        if (utils::ShutdownHook::exiting()) updateThread->Stop();
    });
    stop_threads_at_exit();
}

Sonorix::~Sonorix() {
    // Unregistered first, so that the hook does not run stop_connections on an object already
    // being taken apart.
    utils::ShutdownHook::remove(hookId);
    {
        std::lock_guard lock(mutex);
        RTC_LOG(LS_VERBOSE) << "Destroying Sonorix";
        // All twelve: a conference session's timer may still be raising events while the calls
        // stop, and the script object they would reach is going.
        requestParticipantsCallback = nullptr;
        outboundBlockCallback = nullptr;
        subchainRequestCallback = nullptr;
        streamEndCallback = nullptr;
        upgradeCallback = nullptr;
        updateEmojisCallback = nullptr;
        connectionChangeCallback = nullptr;
        signalingDataCallback = nullptr;
        remoteSourceCallback = nullptr;
        requestBroadcastTimestampCallback = nullptr;
        requestBroadcastPartCallback = nullptr;
        framesCallback = nullptr;
        hardwareInfo.reset();
    }
    // Runs after the block above has released the mutex, because it takes the mutex itself. The
    // thread is stopped only afterwards, since calls being stopped may still post events to it,
    // and queued tasks refer to this object's slots.
    stop_connections();
    updateThread->Stop();
    updateThread.reset();
    RTC_LOG(LS_VERBOSE) << "Sonorix destroyed";
    utils::LogSink::un_ref();
}

// Creating calls.

void Sonorix::create_p2p_call(int64_t chatId) {
    create(
        chatId,
        [](wrtc::utils::SafeThread& thread) {
            return std::make_shared<instances::P2PCall>(thread, make_native_connection);
        },
        [](instances::P2PCall& call) { call.init(); });
}

std::string Sonorix::create_call(int64_t chatId) {
    // The first lambda builds the call and the second initialises it; the string that init returns
    // in the second becomes the result of create_call.
    return create(
        chatId,
        [](wrtc::utils::SafeThread& update) {
            return std::make_shared<instances::GroupCall>(update);
        },
        [](instances::GroupCall& call) { return call.init(); });
}

p2p::ConferenceJoinParams Sonorix::init_conference(int64_t chatId, int64_t userId,
                                                   std::optional<Bytes> lastBlock) {
    // Refused before the private call is given up: no join block could be built on it.
    if (lastBlock) {
        // check_last_block returns a reason only when it refuses the block, and that reason goes
        // into the exception. Without a last block the check is skipped and the replacement goes
        // ahead.
        if (const auto why = e2e::Session::check_last_block(*lastBlock)) {
            throw InvalidParams("Invalid last block: " + *why);
        }
    }
    return replace<instances::P2PCall>(
        chatId,
        [](wrtc::utils::SafeThread& update) {
            return std::make_shared<instances::ConferenceCall>(update);
        },
        [](instances::ConferenceCall& call, instances::P2PCall& previous) {
            call.migrate(previous);
        },
        [&](instances::ConferenceCall& call) { return call.init_conference(userId, lastBlock); });
}

// The operations of one kind of call.

// Private calls.

Sonorix::Bytes Sonorix::init_exchange(int64_t chatId, p2p::DhConfig config,
                                      std::optional<Bytes> gAHash) {
    // The named shared pointer keeps the call alive until the method returns, even if another
    // thread removes it from the table meanwhile. The operation runs on a reference into that
    // object, so the pointer must outlive it; the typed operations below follow the same pattern.
    const auto call = safe_connection(chatId);
    return exactly<instances::P2PCall>(call).init_exchange(config, gAHash);
}

p2p::AuthParams Sonorix::exchange_keys(int64_t chatId, Bytes gAOrB, int64_t fingerprint) {
    const auto call = safe_connection(chatId);
    return exactly<instances::P2PCall>(call).exchange_keys(gAOrB, fingerprint);
}

void Sonorix::skip_exchange(int64_t chatId, Bytes key, bool isOutgoing) {
    const auto call = safe_connection(chatId);
    exactly<instances::P2PCall>(call).skip_exchange(key, isOutgoing);
}

void Sonorix::connect_p2p(int64_t chatId, std::vector<p2p::RTCServer> servers,
                          std::vector<std::string> versions, bool p2pAllowed,
                          std::optional<std::string> customParameters) {
    const auto call = safe_connection(chatId);
    exactly<instances::P2PCall>(call).connect(servers, versions, p2pAllowed, customParameters);
}

void Sonorix::send_signaling_data(int64_t chatId, Bytes data) {
    const auto call = safe_connection(chatId);
    exactly<instances::P2PCall>(call).send_signaling_data(data);
}

// Group and conference calls.

std::string Sonorix::init_presentation(int64_t chatId) {
    const auto call = safe_connection(chatId);
    return derived<instances::GroupCall>(call).init_presentation();
}

void Sonorix::connect(int64_t chatId, std::string params, bool isPresentation) {
    const auto call = safe_connection(chatId);
    derived<instances::GroupCall>(call).connect(params, isPresentation);
}

uint32_t Sonorix::add_incoming_video(int64_t chatId, int64_t userId, std::string endpoint,
                                     std::vector<wrtc::models::SsrcGroup> ssrcGroups) {
    const auto call = safe_connection(chatId);
    return derived<instances::GroupCall>(call).add_incoming_video(userId, endpoint, ssrcGroups);
}

bool Sonorix::remove_incoming_video(int64_t chatId, std::string endpoint) {
    const auto call = safe_connection(chatId);
    return derived<instances::GroupCall>(call).remove_incoming_video(endpoint);
}

void Sonorix::send_broadcast_timestamp(int64_t chatId, int64_t timestamp) {
    const auto call = safe_connection(chatId);
    derived<instances::GroupCall>(call).send_broadcast_timestamp(timestamp);
}

void Sonorix::send_broadcast_part(int64_t chatId, int64_t segmentId, int32_t partId,
                                  PartStatus status, bool qualityUpdate,
                                  std::optional<Bytes> data) {
    const auto call = safe_connection(chatId);
    derived<instances::GroupCall>(call).send_broadcast_part(segmentId, partId, status,
                                                            qualityUpdate, data);
}

void Sonorix::stop_presentation(int64_t chatId) {
    const auto call = safe_connection(chatId);
    derived<instances::GroupCall>(call).stop_presentation(true);
}

// Conference calls.

void Sonorix::update_audio_ssrc_mappings(int64_t chatId,
                                         std::vector<wrtc::models::SsrcMapping> mappings) {
    const auto call = safe_connection(chatId);
    exactly<instances::ConferenceCall>(call).update_audio_ssrc_mappings(mappings);
}

void Sonorix::apply_blocks(int64_t chatId, int32_t subchain, int32_t offset,
                           std::vector<Bytes> blocks, bool direct) {
    const auto call = safe_connection(chatId);
    exactly<instances::ConferenceCall>(call).apply_blocks(subchain, offset, blocks, direct);
}

void Sonorix::finish_subchain_request(int64_t chatId, int32_t subchain) {
    const auto call = safe_connection(chatId);
    exactly<instances::ConferenceCall>(call).finish_subchain_request(subchain);
}

// Private and conference calls.

std::string Sonorix::get_emojis_fingerprint(int64_t chatId) {
    const auto call = safe_connection(chatId);
    return derived<instances::E2EInterface>(call).get_fingerprint_emojis();
}

// Any call.

void Sonorix::set_stream_sources(int64_t chatId, Mode mode, media::MediaDescription description) {
    safe_connection(chatId)->set_stream_sources(mode, description);
}

bool Sonorix::pause(int64_t chatId) {
    return safe_connection(chatId)->pause();
}

bool Sonorix::resume(int64_t chatId) {
    return safe_connection(chatId)->resume();
}

bool Sonorix::mute(int64_t chatId) {
    return safe_connection(chatId)->mute();
}

bool Sonorix::unmute(int64_t chatId) {
    return safe_connection(chatId)->unmute();
}

void Sonorix::send_external_frame(int64_t chatId, Device device, Bytes data,
                                  wrtc::models::FrameData frameData) {
    safe_connection(chatId)->send_external_frame(device, data, frameData);
}

uint64_t Sonorix::time(int64_t chatId, Mode mode) {
    return safe_connection(chatId)->time(mode);
}

media::MediaState Sonorix::get_state(int64_t chatId) {
    return safe_connection(chatId)->get_state();
}

wrtc::ConnectionMode Sonorix::get_connection_mode(int64_t chatId) {
    return safe_connection(chatId)->get_connection_mode();
}

Sonorix::CallType Sonorix::get_call_type(int64_t chatId) {
    const CallType type = safe_connection(chatId)->type();
    // CONFERENCE is tested before GROUP, so a type with both bits set is reported as CONFERENCE;
    // whatever has neither falls through to P2P.
    if (has_any(type, static_cast<int32_t>(CallType::CONFERENCE))) {
        return CallType::CONFERENCE;
    }
    if (has_any(type, static_cast<int32_t>(CallType::GROUP))) {
        return CallType::GROUP;
    }
    return CallType::P2P;
}

void Sonorix::stop(int64_t chatId) {
    // An unknown chat id is logged and ignored by remove, unlike in the operations above, which
    // throw ConnectionNotFound through safe_connection.
    remove(chatId);
}

std::map<int64_t, media::StreamManager::CallInfo> Sonorix::calls() {
    std::vector<std::pair<int64_t, CallPtr>> listed;
    {
        // Only the list is copied under the mutex. The status queries run without it, so a slow
        // call does not hold up lookups, and the copied pointers keep alive a call that is removed
        // in between; such a call still appears in the result.
        std::lock_guard lock(mutex);
        listed.assign(connections.begin(), connections.end());
    }
    std::map<int64_t, media::StreamManager::CallInfo> result;
    for (const auto& [chatId, call] : listed) {
        result.emplace(chatId, media::StreamManager::CallInfo{call->status(Mode::PLAYBACK),
                                                              call->status(Mode::CAPTURE)});
    }
    return result;
}

double Sonorix::cpu_usage() const {
    return hardwareInfo->get_cpu_usage();
}

std::string Sonorix::ping() {
    return "pong";
}

p2p::Protocol Sonorix::get_protocol() {
    // The version list comes from Signaling itself, so what is announced to the peer follows what
    // that class supports.
    return {kProtocolLayer, kProtocolLayer, true, true, signaling::Signaling::supported_versions()};
}

void Sonorix::enable_glib_loop(bool enable) {
    utils::GLibLoopManager::enable_event_loop(enable);
}

media::devices::MediaDevices Sonorix::get_media_devices() {
    media::devices::MediaDevices devices;
    sort_audio_devices(media::devices::MediaDevice::get_audio_devices(), devices);
    devices.camera = media::devices::MediaDevice::get_camera_devices();
    devices.screen = media::devices::MediaDevice::get_screen_devices();
    return devices;
}

// Splits one list in two by a flag inside each device's metadata, which must be JSON with a
// boolean is_microphone. A device with true goes to microphone, one with false to speaker, and
// both lists keep the order of the input.
void Sonorix::sort_audio_devices(const std::vector<media::devices::DeviceInfo>& audio,
                                 media::devices::MediaDevices& devices) {
    for (const auto& device : audio) {
        const bool microphone =
            wrtc::utils::json::parse(device.metadata)["is_microphone"].get<bool>();
        (microphone ? devices.microphone : devices.speaker).push_back(device);
    }
}

// Event slots: the mutex, then the slot's own.

void Sonorix::on_request_participants(std::function<void(int64_t)> callback) {
    std::lock_guard lock(mutex);
    requestParticipantsCallback = std::move(callback);
}

void Sonorix::on_outbound_block(std::function<void(int64_t, const Bytes&)> callback) {
    std::lock_guard lock(mutex);
    outboundBlockCallback = std::move(callback);
}

void Sonorix::on_subchain_request(std::function<void(int64_t, e2e::SubchainRequest)> callback) {
    std::lock_guard lock(mutex);
    subchainRequestCallback = std::move(callback);
}

void Sonorix::on_stream_end(std::function<void(int64_t, StreamType, Device)> callback) {
    std::lock_guard lock(mutex);
    streamEndCallback = std::move(callback);
}

void Sonorix::on_upgrade(std::function<void(int64_t, media::MediaState)> callback) {
    std::lock_guard lock(mutex);
    upgradeCallback = std::move(callback);
}

void Sonorix::on_update_emojis(std::function<void(int64_t, std::string)> callback) {
    std::lock_guard lock(mutex);
    updateEmojisCallback = std::move(callback);
}

void Sonorix::on_connection_change(std::function<void(int64_t, ConnectionInfo)> callback) {
    std::lock_guard lock(mutex);
    connectionChangeCallback = std::move(callback);
}

void Sonorix::on_signaling_data(std::function<void(int64_t, const Bytes&)> callback) {
    std::lock_guard lock(mutex);
    signalingDataCallback = std::move(callback);
}

void Sonorix::on_remote_source_change(std::function<void(int64_t, RemoteSource)> callback) {
    std::lock_guard lock(mutex);
    remoteSourceCallback = std::move(callback);
}

void Sonorix::on_request_broadcast_timestamp(std::function<void(int64_t)> callback) {
    std::lock_guard lock(mutex);
    requestBroadcastTimestampCallback = std::move(callback);
}

void Sonorix::on_request_broadcast_part(
    std::function<void(int64_t, wrtc::models::SegmentPartRequest)> callback) {
    std::lock_guard lock(mutex);
    requestBroadcastPartCallback = std::move(callback);
}

void Sonorix::on_frames(
    std::function<void(int64_t, Mode, Device, const std::vector<wrtc::models::Frame>&)> callback) {
    std::lock_guard lock(mutex);
    framesCallback = std::move(callback);
}

// The table.

ConnectionNotFound Sonorix::not_found(int64_t chatId) {
    return ConnectionNotFound("Connection with chat id \"" + std::to_string(chatId) +
                              "\" not found");
}

ConnectionError Sonorix::invalid_call_type() {
    return ConnectionError("Invalid call type");
}

// Takes no lock: the caller must hold the mutex from this check until its insertion, or two
// creations for one chat id could both pass.
void Sonorix::refuse_existing(int64_t chatId) const {
    if (connections.contains(chatId)) {
        throw ConnectionError("Connection cannot be initialized more than once.");
    }
}

void Sonorix::log_migration(int64_t chatId) {
    RTC_LOG(LS_INFO) << "Migrating P2P call to conference call for " << chatId;
}

// An exception from stop ends here in the log, so it cannot replace the error that kept the call
// from starting.
void Sonorix::stop_after_failure(CallInterface& call) {
    try {
        call.stop();
    } catch (const std::exception& e) {
        RTC_LOG(LS_ERROR) << "Stopping a call that failed to start failed: " << e.what();
    }
}

// The lock covers only the lookup. Afterwards the operations rely on the returned copy of the
// shared pointer alone, so a found call may already be out of the table, and stopped, while they
// use it.
Sonorix::CallPtr Sonorix::safe_connection(int64_t chatId) {
    std::lock_guard lock(mutex);
    const auto entry = connections.find(chatId);
    if (entry == connections.end()) {
        throw not_found(chatId);
    }
    return entry->second;
}

// Takes a call out of the table, then stops it. With only given, the entry must still be that very
// call; an expired weak pointer locks to null, which matches no stored call, so nothing is
// removed.
void Sonorix::remove(int64_t chatId, const std::weak_ptr<CallInterface>* only) {
    RTC_LOG(LS_VERBOSE) << "Removing call " << chatId << ", Acquiring lock";
    CallPtr call;
    {
        std::lock_guard lock(mutex);
        RTC_LOG(LS_VERBOSE) << "Lock acquired, removing call " << chatId;
        const auto entry = connections.find(chatId);
        // A call that ended may have been replaced under its chat id meanwhile: the new one
        // stays.
        if (entry == connections.end() || (only != nullptr && entry->second != only->lock())) {
            RTC_LOG(LS_WARNING) << "Call " << chatId << " not found, already removed";
            return;
        }
        // Moved out before the erase, which would otherwise drop the table's reference and could
        // destroy the call before it is stopped.
        call = std::move(entry->second);
        connections.erase(entry);
    }
    // Stopped with the mutex released, so other calls stay reachable however long it takes. The
    // entry is gone by then: a stop that throws does not bring the call back, and a second remove
    // of it finds nothing.
    call->stop();
    RTC_LOG(LS_VERBOSE) << "Call " << chatId << " removed";
}

void Sonorix::stop_connections() {
    std::unordered_map<int64_t, CallPtr> stopping;
    {
        std::lock_guard lock(mutex);
        // The swap empties the table in one step under the mutex. Threads that look up one of
        // these calls from now on get ConnectionNotFound, and a repeated run, as when the shutdown
        // hook has already been through, does not stop them again.
        stopping.swap(connections);
    }
    // Every call is stopped, whatever one of them throws: this runs at teardown.
    for (const auto& [chatId, call] : stopping) {
        try {
            call->stop();
        } catch (const std::exception& e) {
            RTC_LOG(LS_ERROR) << "Stopping call " << chatId << " failed: " << e.what();
        }
    }
}

// Events.

void Sonorix::setup_listeners(int64_t chatId, CallInterface& call) {
    const CallType type = call.type();
    // A weak pointer because the call stores the callback that captures it: a shared one would
    // form a cycle and keep the call from being destroyed. shared_from_this requires the call to
    // be owned by a shared pointer already.
    const std::weak_ptr<CallInterface> weak = call.shared_from_this();
    call.on_stream_end([this, chatId](StreamType streamType, Device device) {
        post_event("onStreamEnd", streamEndCallback, chatId, streamType, device);
    });
    if (has_any(type, static_cast<int32_t>(CallType::GROUP) |
                          static_cast<int32_t>(CallType::CONFERENCE))) {
        if (auto* group = dynamic_cast<instances::GroupCall*>(&call)) {
            group->on_upgrade([this, chatId](media::MediaState state) {
                post_event("onUpgrade", upgradeCallback, chatId, state);
            });
            group->on_request_broadcast_part(
                [this, chatId](wrtc::models::SegmentPartRequest request) {
                    return post_request(requestBroadcastPartCallback, chatId, std::move(request));
                });
            group->on_request_broadcast_timestamp(
                [this, chatId] { return post_request(requestBroadcastTimestampCallback, chatId); });
        }
    }
    // The type bits narrow the choice and dynamic_cast confirms it before a listener is set.
    // CONFERENCE is in this mask and in the one above, so a conference call can raise both the
    // group events and the emoji updates.
    if (has_any(type,
                static_cast<int32_t>(CallType::P2P) | static_cast<int32_t>(CallType::CONFERENCE))) {
        if (auto* e2e = dynamic_cast<instances::E2EInterface*>(&call)) {
            e2e->on_update_emojis([this, chatId](std::string emojis) {
                post_event("onUpdateEmojis", updateEmojisCallback, chatId, std::move(emojis));
            });
        }
    }
    call.on_connection_change([this, chatId, weak](ConnectionInfo info) {
        deliver_connection_change(chatId, weak, info);
    });
    call.on_frames(
        [this, chatId](Mode mode, Device device, const std::vector<wrtc::models::Frame>& frames) {
            // Called straight on the raising thread, with no task: the frames are passed on by
            // reference, and a slow handler holds that thread up.
            framesCallback(chatId, mode, device, frames);
        });
    call.on_remote_source_change([this, chatId](RemoteSource source) {
        post_event("onRemoteSourceChange", remoteSourceCallback, chatId, source);
    });
    if (auto* conference = dynamic_cast<instances::ConferenceCall*>(&call)) {
        conference->on_outbound_block([this, chatId](const Bytes& block) {
            post_event("onOutboundBlock", outboundBlockCallback, chatId, block);
        });
        conference->on_subchain_request([this, chatId](e2e::SubchainRequest request) {
            post_event("onSubchainRequest", subchainRequestCallback, chatId, request);
        });
        conference->on_request_participants([this, chatId] {
            post_event("onRequestParticipants", requestParticipantsCallback, chatId);
        });
    }
    if (auto* p2p = dynamic_cast<instances::P2PCall*>(&call)) {
        p2p->on_signaling_data([this, chatId](const Bytes& data) {
            post_event("onSignalingData", signalingDataCallback, chatId, data);
        });
    }
}

// Queues one event for the script on updateThread. Args is deduced from the slot alone because
// type_identity_t takes the values out of deduction, so they convert to what the slot expects.
// name is kept as a bare pointer and must outlive the task, as the string literals passed here do.
template <typename... Args>
void Sonorix::post_event(const char* name, const Slot<Args...>& slot, int64_t chatId,
                         std::type_identity_t<Args>... args) {
    RTC_LOG(LS_VERBOSE) << name << ": Starting worker";
    // make_tuple decays its arguments, so the task owns its values and refers to nothing on the
    // raising thread's stack; a Bytes passed by reference is copied. The slot is captured by
    // reference, so the callback used is the one set when the task runs, not when the event was
    // raised.
    updateThread->PostTask(
        [name, &slot, chatId, arguments = std::make_tuple(std::move(args)...)]() mutable {
            RTC_LOG(LS_VERBOSE) << name << ": Worker started";
            std::apply([&](auto&... values) { slot(chatId, std::move(values)...); }, arguments);
            RTC_LOG(LS_VERBOSE) << "Worker finished";
        });
}

// Like post_event, but with an answer for the call: false means that no handler was set and
// nothing was queued. True means only that the request was queued; the script's reply comes later,
// through send_broadcast_part or send_broadcast_timestamp.
template <typename... Args>
bool Sonorix::post_request(const Slot<Args...>& slot, int64_t chatId,
                           std::type_identity_t<Args>... args) {
    if (!slot.is_set()) return false;
    updateThread->PostTask(
        [&slot, chatId, arguments = std::make_tuple(std::move(args)...)]() mutable {
            std::apply([&](auto&... values) { slot(chatId, std::move(values)...); }, arguments);
        });
    return true;
}

void Sonorix::deliver_connection_change(int64_t chatId, const std::weak_ptr<CallInterface>& weak,
                                        ConnectionInfo info) {
    // Works in up to two tasks. Suppose a NORMAL connection reports TIMEOUT: the first task tells
    // the script, and the second, queued behind whatever is already waiting, removes the call. For
    // another kind of connection the same state ends with the first task.
    RTC_LOG(LS_VERBOSE) << "onConnectionChange: Starting worker";
    updateThread->PostTask([this, chatId, weak, info] {
        // A call stopped meanwhile (by the script, or replaced by a conference call) reports
        // nothing more, also what it raised before.
        if (const auto call = weak.lock(); !call || call->is_stopped()) {
            return;
        }
        RTC_LOG(LS_VERBOSE) << "onConnectionChange: Worker started";
        connectionChangeCallback(chatId, info);
        RTC_LOG(LS_VERBOSE) << "Worker finished";
        if (!ends_main_connection(info)) {
            return;
        }
        updateThread->PostTask([this, chatId, weak] {
            try {
                // Passing weak limits the removal to the call that ended: the script may have put
                // another one under this chat id since the first task.
                remove(chatId, &weak);
            } catch (const std::exception& e) {
                RTC_LOG(LS_ERROR) << "Removing call " << chatId << " failed: " << e.what();
            }
        });
    });
}

}  // namespace sonorix
