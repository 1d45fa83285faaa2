// The library's main object: one per script object. It keeps the table of calls by chat id,
// creates the calls, checks on every request that the chat id exists and that its call is of the
// kind the request needs, and passes the request on. It owns the update thread on which every
// event of its calls is delivered, in the order raised (raw frames excepted: they reach their
// handler on the thread that produced them), and removes a call by itself once its main
// connection has failed, timed out or closed.
//
//   sonorix::Sonorix core;
//   core.on_connection_change([](int64_t chat, ConnectionInfo info) { ... });
//   core.set_stream_sources(chat, Mode::CAPTURE, description);
//   core.stop(chat);
//
// Operations run on any thread, several at once; only the table is locked, and only while it is
// searched or changed (creating operations hold the lock until the new call is initialised).
// Lock order: the shutdown-hook list, then this object's mutex, then an event slot's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/interfaces/connection_state.hpp>
#include <wrtc/models/frame.hpp>
#include <wrtc/models/media_content.hpp>
#include <wrtc/models/media_segment.hpp>
#include <wrtc/models/segment_part_request.hpp>
#include <wrtc/utils/safe_thread.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "e2e/subchain_request.hpp"
#include "exceptions/exceptions.hpp"
#include "instances/call_interface.hpp"
#include "instances/connection_info.hpp"
#include "media/devices/device_info.hpp"
#include "media/media_description.hpp"
#include "media/media_state.hpp"
#include "media/stream_manager.hpp"
#include "p2p/auth_params.hpp"
#include "p2p/conference_join_params.hpp"
#include "p2p/dh_config.hpp"
#include "p2p/protocol.hpp"
#include "p2p/rtc_server.hpp"
#include "utils/hardware_info.hpp"

namespace sonorix {

namespace testing {
struct SonorixTestPeer;
}

class Sonorix {
public:
    using Bytes = bytes::binary;
    using Mode = media::StreamManager::Mode;
    using Device = media::StreamManager::Device;
    using StreamType = media::StreamManager::Type;
    using CallType = instances::CallInterface::Type;
    using PartStatus = wrtc::models::MediaSegment::Part::Status;

    // Starts the update thread, takes the first CPU sample, a reference on the process's log sink
    // and an entry in the process's shutdown hooks (which stops every call at teardown).
    Sonorix();
    // Silences every event slot, stops every call, then the update thread.
    ~Sonorix();
    Sonorix(const Sonorix&) = delete;
    Sonorix& operator=(const Sonorix&) = delete;

    // Creating calls. A chat id already in the table is refused with ConnectionError
    // "Connection cannot be initialized more than once.".
    void create_p2p_call(int64_t chatId);
    // Returns the join payload.
    std::string create_call(int64_t chatId);
    // Turns the chat's private call into a conference call.
    p2p::ConferenceJoinParams init_conference(int64_t chatId, int64_t userId,
                                              std::optional<Bytes> lastBlock);

    // Every operation below refuses a chat id that is not in the table with ConnectionNotFound
    // "Connection with chat id "<id>" not found", and a call of another kind than it needs with
    // ConnectionError "Invalid call type"; the call's own exceptions pass through unchanged.

    // Private calls.
    Bytes init_exchange(int64_t chatId, p2p::DhConfig config, std::optional<Bytes> gAHash);
    p2p::AuthParams exchange_keys(int64_t chatId, Bytes gAOrB, int64_t fingerprint);
    void skip_exchange(int64_t chatId, Bytes key, bool isOutgoing);
    void connect_p2p(int64_t chatId, std::vector<p2p::RTCServer> servers,
                     std::vector<std::string> versions, bool p2pAllowed,
                     std::optional<std::string> customParameters);
    void send_signaling_data(int64_t chatId, Bytes data);

    // Group and conference calls.
    std::string init_presentation(int64_t chatId);
    void connect(int64_t chatId, std::string params, bool isPresentation);
    uint32_t add_incoming_video(int64_t chatId, int64_t userId, std::string endpoint,
                                std::vector<wrtc::models::SsrcGroup> ssrcGroups);
    bool remove_incoming_video(int64_t chatId, std::string endpoint);
    void send_broadcast_timestamp(int64_t chatId, int64_t timestamp);
    void send_broadcast_part(int64_t chatId, int64_t segmentId, int32_t partId, PartStatus status,
                             bool qualityUpdate, std::optional<Bytes> data);
    void stop_presentation(int64_t chatId);

    // Conference calls.
    void update_audio_ssrc_mappings(int64_t chatId,
                                    std::vector<wrtc::models::SsrcMapping> mappings);
    void apply_blocks(int64_t chatId, int32_t subchain, int32_t offset, std::vector<Bytes> blocks,
                      bool direct);
    void finish_subchain_request(int64_t chatId, int32_t subchain);

    // Private and conference calls.
    std::string get_emojis_fingerprint(int64_t chatId);

    // Any call.
    void set_stream_sources(int64_t chatId, Mode mode, media::MediaDescription description);
    bool pause(int64_t chatId);
    bool resume(int64_t chatId);
    bool mute(int64_t chatId);
    bool unmute(int64_t chatId);
    void send_external_frame(int64_t chatId, Device device, Bytes data,
                             wrtc::models::FrameData frameData);
    // Whole seconds.
    uint64_t time(int64_t chatId, Mode mode);
    media::MediaState get_state(int64_t chatId);
    wrtc::ConnectionMode get_connection_mode(int64_t chatId);
    // CONFERENCE, GROUP or P2P: a private call's direction is not told.
    CallType get_call_type(int64_t chatId);

    // Takes the call out of the table and stops it; a chat id not in the table is only logged.
    void stop(int64_t chatId);
    // Every call's playback and capture status, by ascending chat id.
    std::map<int64_t, media::StreamManager::CallInfo> calls();
    double cpu_usage() const;

    static std::string ping();
    static p2p::Protocol get_protocol();
    // Throws MediaDeviceError while a screen capture exists and the setting would change.
    static void enable_glib_loop(bool enable);
    // Throws the JSON value's exception for an audio device whose metadata is not an object
    // with a boolean "is_microphone".
    static media::devices::MediaDevices get_media_devices();

    // The event slots. A handler takes effect at once for every call, also those made before it;
    // an empty function silences the event. Each is called on the update thread, except the
    // frames handler, which runs on the thread that produced the frames.
    void on_request_participants(std::function<void(int64_t)> callback);
    void on_outbound_block(std::function<void(int64_t, const Bytes&)> callback);
    void on_subchain_request(std::function<void(int64_t, e2e::SubchainRequest)> callback);
    void on_stream_end(std::function<void(int64_t, StreamType, Device)> callback);
    void on_upgrade(std::function<void(int64_t, media::MediaState)> callback);
    void on_update_emojis(std::function<void(int64_t, std::string)> callback);
    void on_connection_change(std::function<void(int64_t, ConnectionInfo)> callback);
    void on_signaling_data(std::function<void(int64_t, const Bytes&)> callback);
    void on_remote_source_change(std::function<void(int64_t, RemoteSource)> callback);
    void on_request_broadcast_timestamp(std::function<void(int64_t)> callback);
    void on_request_broadcast_part(
        std::function<void(int64_t, wrtc::models::SegmentPartRequest)> callback);
    void on_frames(
        std::function<void(int64_t, Mode, Device, const std::vector<wrtc::models::Frame>&)>
            callback);

private:
    friend struct testing::SonorixTestPeer;

    using CallPtr = std::shared_ptr<instances::CallInterface>;
    template <typename... Args>
    using Slot = wrtc::utils::synchronized_callback<void(int64_t, Args...)>;

    // The creating operations' path, under the mutex from start to end: refuses a chat id in the
    // table, makes the call with `make` (given the update thread), stores it, sets up its
    // listeners, and returns what `init` gives. An exception of `init` leaves the call in the
    // table with its listeners, for the script to stop.
    template <typename Make, typename Init>
    auto create(int64_t chatId, Make&& make, Init&& init) {
        std::lock_guard lock(mutex);
        refuse_existing(chatId);
        auto call = make(*updateThread);
        connections[chatId] = call;
        setup_listeners(chatId, *call);
        return init(*call);
    }

    // Replaces the chat's call, which must be exactly a `From`, by a new one, under the mutex
    // from start to end: `make` makes it, `migrate` hands it what it takes over from the old
    // call, which is then stopped and released; the new call takes its place and `init`
    // initialises it, and only then are its listeners set up. When `init` fails, the new call
    // is taken out of the table again and stopped, so that no call without listeners is left
    // behind.
    template <typename From, typename Make, typename Migrate, typename Init>
    auto replace(int64_t chatId, Make&& make, Migrate&& migrate, Init&& init) {
        std::lock_guard lock(mutex);
        const auto entry = connections.find(chatId);
        if (entry == connections.end()) {
            throw not_found(chatId);
        }
        auto call = make(*updateThread);
        From& previous = exactly<From>(entry->second);
        log_migration(chatId);
        migrate(*call, previous);
        previous.stop();
        entry->second = call;
        try {
            auto result = init(*call);
            setup_listeners(chatId, *call);
            return result;
        } catch (...) {
            connections.erase(chatId);
            stop_after_failure(*call);
            throw;
        }
    }

    // Kind checks: `T` or a class derived from it, or exactly `T`.
    template <typename T>
    static T& derived(const CallPtr& call) {
        auto* result = dynamic_cast<T*>(call.get());
        if (result == nullptr) {
            throw invalid_call_type();
        }
        return *result;
    }
    template <typename T>
    static T& exactly(const CallPtr& call) {
        if (!call) {
            throw invalid_call_type();
        }
        instances::CallInterface& object = *call;
        if (typeid(object) != typeid(T)) {
            throw invalid_call_type();
        }
        return static_cast<T&>(object);
    }

    static ConnectionNotFound not_found(int64_t chatId);
    static ConnectionError invalid_call_type();
    // Mutex held.
    void refuse_existing(int64_t chatId) const;
    static void log_migration(int64_t chatId);
    static void stop_after_failure(instances::CallInterface& call);

    CallPtr safe_connection(int64_t chatId);
    // Takes the call out of the table and stops it; with `only`, only when the table still holds
    // that call.
    void remove(int64_t chatId, const std::weak_ptr<instances::CallInterface>* only = nullptr);
    void stop_connections();
    // Mutex held.
    void setup_listeners(int64_t chatId, instances::CallInterface& call);

    // Delivers an event through its slot on the update thread.
    template <typename... Args>
    void post_event(const char* name, const Slot<Args...>& slot, int64_t chatId,
                    std::type_identity_t<Args>... args);
    // The same without log lines, for the broadcast requests that come many times a second.
    // Posts nothing and returns false when no handler is set: the request was not taken, and
    // the stream asks again, so a handler set later is still asked.
    template <typename... Args>
    bool post_request(const Slot<Args...>& slot, int64_t chatId,
                      std::type_identity_t<Args>... args);
    void deliver_connection_change(int64_t chatId,
                                   const std::weak_ptr<instances::CallInterface>& weak,
                                   ConnectionInfo info);

    // Audio devices go to the microphone or speaker list by their metadata's "is_microphone".
    static void sort_audio_devices(const std::vector<media::devices::DeviceInfo>& audio,
                                   media::devices::MediaDevices& devices);

    std::unordered_map<int64_t, CallPtr> connections;

    Slot<> requestParticipantsCallback;
    Slot<Bytes> outboundBlockCallback;
    Slot<e2e::SubchainRequest> subchainRequestCallback;
    Slot<StreamType, Device> streamEndCallback;
    Slot<media::MediaState> upgradeCallback;
    Slot<std::string> updateEmojisCallback;
    Slot<ConnectionInfo> connectionChangeCallback;
    Slot<Bytes> signalingDataCallback;
    Slot<RemoteSource> remoteSourceCallback;
    Slot<> requestBroadcastTimestampCallback;
    Slot<wrtc::models::SegmentPartRequest> requestBroadcastPartCallback;
    // The frame list is lent for the call: the handler copies what it keeps.
    Slot<Mode, Device, const std::vector<wrtc::models::Frame>&> framesCallback;

    std::unique_ptr<wrtc::utils::SafeThread> updateThread;
    std::unique_ptr<utils::HardwareInfo> hardwareInfo;
    mutable std::mutex mutex;
    uint64_t hookId = 0;
};

}  // namespace sonorix
