// The base of every call of the core's table: it owns the call's main connection and its stream
// manager, holds the call's connection-change and remote-source listeners, passes the media
// controls on to the stream manager, and turns the state reports of each connection it observes
// into ConnectionInfo events on the core's update thread, with a 10 s connection time-out.
//
//   class GroupCall : public CallInterface { ... };
//   auto call = std::make_shared<GroupCall>(updateThread);   // always shared
//   call->on_connection_change([](ConnectionInfo info) { ... });
//   // in the subclass, once a connection has its remote parameters:
//   set_connection_observer(connection, ConnectionInfo::Kind::NORMAL);
//   ...
//   call->stop();   // no event of the call follows
//
// Events of one observed connection: CONNECTING at once, on the observing thread; then, on the
// update thread, CONNECTED on the first connect (the stream manager starts first), FAILED or
// CLOSED on a final report, after which the connection is no longer listened to, and TIMEOUT when
// 10 s after the start it is still connecting and was never connected. A reconnection raises no
// event. A connect reported before the observation began is still announced, and a time-out of
// an observation that a newer one of the same kind replaced stays silent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/interfaces/connection_state.hpp>
#include <wrtc/interfaces/network_interface.hpp>
#include <wrtc/models/frame.hpp>
#include <wrtc/utils/safe_thread.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "instances/connection_info.hpp"
#include "media/media_description.hpp"
#include "media/media_state.hpp"
#include "media/stream_manager.hpp"
#include "signaling/messages/media_state_message.hpp"

namespace sonorix::instances {

class CallInterface : public std::enable_shared_from_this<CallInterface> {
public:
    // Bit flags: a private call is OUTGOING or INCOMING once its direction is known, P2P (both)
    // before.
    enum class Type : int32_t {
        GROUP = 1,
        OUTGOING = 2,
        INCOMING = 4,
        P2P = 6,
        CONFERENCE = 8,
    };

    using Mode = media::StreamManager::Mode;
    using Device = media::StreamManager::Device;
    using Status = media::StreamManager::Status;
    using StreamType = media::StreamManager::Type;
    using NetworkInterface = wrtc::interfaces::NetworkInterface;

    // `updateThread` (the core's, not owned) runs every state task and the stream manager's work.
    explicit CallInterface(wrtc::utils::SafeThread& updateThread);
    // Only releases the members; stop() is the caller's business.
    virtual ~CallInterface();
    CallInterface(const CallInterface&) = delete;
    CallInterface& operator=(const CallInterface&) = delete;

    // Ends the call: its listeners are cleared first, so no event of it is delivered afterwards;
    // then the stream manager and the main connection are closed and released. A second call
    // finds nothing left to close.
    virtual void stop();
    // Applies the description; a PLAYBACK one also tells the main connection (when there is one)
    // which incoming media are wanted. Throws ConnectionError "Call already stopped" once the
    // call has no stream manager, and what the stream manager throws.
    virtual void set_stream_sources(Mode mode, const media::MediaDescription& description) const;
    virtual Type type() const = 0;

    // Media controls and queries of the stream manager. Once the call has no stream manager
    // (stopped, or handed to another call) the controls answer false, time 0, status IDLING and
    // the state the default one.
    bool pause() const;
    bool resume() const;
    bool mute() const;
    bool unmute() const;
    uint64_t time(Mode mode) const;
    Status status(Mode mode) const;
    media::MediaState get_state() const;
    // Throws ConnectionError "Call already stopped" without a stream manager, and what the
    // stream manager throws for the frame.
    virtual void send_external_frame(Device device, const bytes::binary& data,
                                     wrtc::models::FrameData frameData) const;
    // The main connection's mode; None before the subclass opened it and after stop().
    wrtc::ConnectionMode get_connection_mode() const;

    // Listeners of the stream manager, held by it (nothing happens without one).
    void on_stream_end(const media::StreamManager::StreamEndCallback& callback) const;
    void on_frames(const media::StreamManager::FramesCallback& callback) const;
    // The call's own listeners; each replaces the previous one.
    void on_connection_change(const std::function<void(ConnectionInfo)>& callback);
    void on_remote_source_change(const std::function<void(RemoteSource)>& callback);

    // Moves the stream manager out (a private call that becomes a conference call hands it
    // over); the call is left without one.
    std::shared_ptr<media::StreamManager> release_stream_manager();

    // Whether stop() has begun.
    bool is_stopped() const { return stopped.load(); }

    // A signaling video state as a stream status: active ACTIVE, suspended PAUSED, any other
    // IDLING.
    static Status parse_video_state(signaling::messages::MediaStateMessage::VideoState state);

    // The connection as the subclass's own connection class. Throws std::runtime_error "Null
    // pointer exception" for none and "Invalid NetworkInterface type" when its exact class is
    // another.
    template <typename T>
    static T* safe(const std::shared_ptr<NetworkInterface>& connection) {
        if (!connection) {
            throw std::runtime_error("Null pointer exception");
        }
        NetworkInterface& object = *connection;
        if (typeid(object) != typeid(T)) {
            throw std::runtime_error("Invalid NetworkInterface type");
        }
        return static_cast<T*>(&object);
    }

    // How long a connection may stay connecting, never connected, before TIMEOUT.
    static constexpr webrtc::TimeDelta kConnectionTimeout = webrtc::TimeDelta::Seconds(10);

protected:
    // Starts the state machine of a connection the subclass opened (once per connect): raises
    // CONNECTING at once on this thread, listens to the connection's reports and arms the
    // time-out. Throws std::bad_weak_ptr when the call is not shared.
    void set_connection_observer(const std::shared_ptr<NetworkInterface>& connection,
                                 ConnectionInfo::Kind kind);

    // The main connection and the stream manager are read by the state tasks on the update
    // thread while stop() may reset them on another: they are only reached through these.
    std::shared_ptr<NetworkInterface> get_connection() const;
    void set_connection(std::shared_ptr<NetworkInterface> connection);
    // Takes `made` back out of the call if it is still the one stored (a stop may have taken it).
    std::shared_ptr<NetworkInterface> take_connection(const std::shared_ptr<NetworkInterface>& made);
    std::shared_ptr<media::StreamManager> stream_manager() const;
    void set_stream_manager(std::shared_ptr<media::StreamManager> manager);

    // Held by an operation while it checks that the call is neither stopped nor without its
    // stream manager and then attaches devices to a connection; stop() and
    // release_stream_manager() wait for it, so nothing is attached after them. Taken before
    // the members' lock, never on a connection's or the update thread.
    std::mutex attachMutex;

    wrtc::utils::synchronized_callback<void(ConnectionInfo)> connectionChangeCallback;
    wrtc::utils::synchronized_callback<void(RemoteSource)> remoteSourceCallback;
    wrtc::utils::SafeThread& updateThread;

    // The remote media states a private call last reported; touched only on the connection's
    // signaling thread.
    Status remoteCameraState = Status::IDLING;
    Status remoteScreenState = Status::IDLING;
    Status remoteMicrophoneState = Status::IDLING;

private:
    struct Observation;
    // The latest observation of each kind and the connection it watches.
    struct Observed {
        std::weak_ptr<NetworkInterface> connection;
        uint64_t observation = 0;
    };

    std::shared_ptr<media::StreamManager> require_stream_manager() const;
    static void listen(const std::weak_ptr<CallInterface>& weak,
                       const std::shared_ptr<Observation>& observation,
                       const std::shared_ptr<NetworkInterface>& connection, bool first);
    // On the update thread.
    void on_report(Observation& observation, NetworkInterface& connection,
                   wrtc::ConnectionState state, bool alreadyConnected);
    void on_catch_up(Observation& observation, NetworkInterface& connection,
                     wrtc::ConnectionState state, bool alreadyConnected);
    void on_timeout(const Observation& observation, const NetworkInterface& connection);
    bool is_current(const Observation& observation) const;

    mutable std::mutex membersMutex;
    std::shared_ptr<NetworkInterface> connection;
    std::shared_ptr<media::StreamManager> streamManager;

    mutable std::mutex observedMutex;
    std::map<ConnectionInfo::Kind, Observed> observed;
    uint64_t observationCount = 0;

    std::atomic<bool> stopped{false};
};

}  // namespace sonorix::instances
