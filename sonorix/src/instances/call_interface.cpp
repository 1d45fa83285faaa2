/*
 * Holds the behaviour calls share: it forwards media controls to the stream manager and turns
 * connection reports into events. Reports arrive on a connection's signaling thread, are posted to
 * the update thread and end in on_report, while a delayed task checks for a time-out. Queued tasks
 * hold the call weakly, so they do not keep it alive, and they check for a stop before raising an
 * event. The connection and the stream manager are copied or moved out under membersMutex and used
 * after it is released.
 */
#include "instances/call_interface.hpp"

#include <utility>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"

namespace sonorix::instances {

// One start of the state machine on one connection. The flags are touched only by the tasks on
// the update thread.
struct CallInterface::Observation {
    // Compared with the latest id stored for the kind, which tells a time-out whether a newer
    // observation has replaced its own.
    uint64_t id = 0;
    ConnectionInfo::Kind kind = ConnectionInfo::Kind::NORMAL;
    // The connection's first connect was reported before anyone listened, so the next connected
    // state is announced although the report calls it a reconnection.
    bool lateConnect = false;
    // A final report was handled; anything the connection reported before it was detached
    // comes too late.
    bool ended = false;
};

namespace {

// Lets listen() notice a connection that ended before its listener was installed. on_report ends
// an observation on the same three states, so the two lists must stay in step.
bool is_final(wrtc::ConnectionState state) {
    return state == wrtc::ConnectionState::Disconnected || state == wrtc::ConnectionState::Failed ||
           state == wrtc::ConnectionState::Closed;
}

}  // namespace

// The stream manager exists from construction, so sources can be set before the call has a
// connection.
CallInterface::CallInterface(wrtc::utils::SafeThread& updateThread)
    : updateThread(updateThread),
      streamManager(std::make_shared<media::StreamManager>(updateThread)) {}

CallInterface::~CallInterface() = default;

void CallInterface::stop() {
    // Raised before anything is torn down: tasks still queued on the update thread see it and
    // return, and connection listeners stop posting new ones.
    stopped.store(true);
    connectionChangeCallback = nullptr;
    remoteSourceCallback = nullptr;
    std::shared_ptr<media::StreamManager> manager;
    std::shared_ptr<NetworkInterface> main;
    {
        // Devices being attached are attached before this takes anything; a later attempt sees
        // the call stopped.
        std::lock_guard attaching(attachMutex);
        std::lock_guard lock(membersMutex);
        // Moving leaves both members null, which is what a second stop() finds. The closing
        // happens outside the locks, because neither mutex is recursive and a close that led back
        // into get_connection() would deadlock.
        manager = std::move(streamManager);
        main = std::move(connection);
    }
    if (manager) {
        manager->close();
    }
    if (main) {
        main->close();
    }
}

void CallInterface::set_stream_sources(Mode mode,
                                       const media::MediaDescription& description) const {
    const auto manager = require_stream_manager();
    manager->set_stream_sources(mode, description);
    if (mode == Mode::PLAYBACK) {
        // Without a connection the description has still been applied; only this step is skipped.
        if (const auto main = get_connection()) {
            manager->optimize_sources(main.get());
        }
    }
}

bool CallInterface::pause() const {
    // The local copy keeps the manager alive for the whole call even if another thread takes the
    // member meanwhile. The controls and queries below rely on the same pattern.
    const auto manager = stream_manager();
    return manager && manager->pause();
}

bool CallInterface::resume() const {
    const auto manager = stream_manager();
    return manager && manager->resume();
}

bool CallInterface::mute() const {
    const auto manager = stream_manager();
    return manager && manager->mute();
}

bool CallInterface::unmute() const {
    const auto manager = stream_manager();
    return manager && manager->unmute();
}

uint64_t CallInterface::time(Mode mode) const {
    const auto manager = stream_manager();
    return manager ? manager->time(mode) : 0;
}

CallInterface::Status CallInterface::status(Mode mode) const {
    const auto manager = stream_manager();
    return manager ? manager->status(mode) : Status::IDLING;
}

media::MediaState CallInterface::get_state() const {
    const auto manager = stream_manager();
    return manager ? manager->get_state() : media::MediaState{};
}

void CallInterface::send_external_frame(Device device, const bytes::binary& data,
                                        wrtc::models::FrameData frameData) const {
    require_stream_manager()->send_external_frame(device, data, frameData);
}

wrtc::ConnectionMode CallInterface::get_connection_mode() const {
    const auto main = get_connection();
    return main ? main->get_connection_mode() : wrtc::ConnectionMode::None;
}

void CallInterface::on_stream_end(const media::StreamManager::StreamEndCallback& callback) const {
    if (const auto manager = stream_manager()) {
        manager->on_stream_end(callback);
    }
}

void CallInterface::on_frames(const media::StreamManager::FramesCallback& callback) const {
    if (const auto manager = stream_manager()) {
        manager->on_frames(callback);
    }
}

void CallInterface::on_connection_change(const std::function<void(ConnectionInfo)>& callback) {
    connectionChangeCallback = callback;
}

void CallInterface::on_remote_source_change(const std::function<void(RemoteSource)>& callback) {
    remoteSourceCallback = callback;
}

// This does not mark the call as stopped. Its connection stays and a final report still raises
// FAILED or CLOSED, but a connect is no longer announced, since on_report finds no manager to
// start.
std::shared_ptr<media::StreamManager> CallInterface::release_stream_manager() {
    std::lock_guard attaching(attachMutex);
    std::lock_guard lock(membersMutex);
    return std::move(streamManager);
}

CallInterface::Status CallInterface::parse_video_state(
    signaling::messages::MediaStateMessage::VideoState state) {
    using VideoState = signaling::messages::MediaStateMessage::VideoState;
    switch (state) {
        case VideoState::Active:
            return Status::ACTIVE;
        case VideoState::Suspended:
            return Status::PAUSED;
        default:
            return Status::IDLING;
    }
}

std::shared_ptr<wrtc::interfaces::NetworkInterface> CallInterface::get_connection() const {
    std::lock_guard lock(membersMutex);
    return connection;
}

void CallInterface::set_connection(std::shared_ptr<NetworkInterface> main) {
    std::lock_guard lock(membersMutex);
    connection = std::move(main);
}

// Compares and moves under one lock, so when this races with stop() just one of them gets the
// connection. If stop() was first, the member is null, differs from `made`, and the caller gets
// null.
std::shared_ptr<CallInterface::NetworkInterface> CallInterface::take_connection(
    const std::shared_ptr<NetworkInterface>& made) {
    std::lock_guard lock(membersMutex);
    if (connection != made) {
        return nullptr;
    }
    return std::move(connection);
}

std::shared_ptr<media::StreamManager> CallInterface::stream_manager() const {
    std::lock_guard lock(membersMutex);
    return streamManager;
}

void CallInterface::set_stream_manager(std::shared_ptr<media::StreamManager> manager) {
    std::lock_guard lock(membersMutex);
    streamManager = std::move(manager);
}

std::shared_ptr<media::StreamManager> CallInterface::require_stream_manager() const {
    auto manager = stream_manager();
    if (!manager) {
        throw ConnectionError("Call already stopped");
    }
    return manager;
}

// Registers the observation as the latest of its kind, then posts listen() to the signaling thread
// and the time-out check to the update thread.
void CallInterface::set_connection_observer(const std::shared_ptr<NetworkInterface>& watched,
                                            ConnectionInfo::Kind kind) {
    RTC_LOG(LS_VERBOSE) << "Connecting...";
    connectionChangeCallback(ConnectionInfo(ConnectionInfo::State::CONNECTING, kind));
    const std::weak_ptr<CallInterface> weak = shared_from_this();

    auto observation = std::make_shared<Observation>();
    observation->kind = kind;
    bool first = false;
    {
        std::lock_guard lock(observedMutex);
        // A kind seen for the first time gets an entry with an empty weak pointer, which counts as
        // a different connection below.
        Observed& latest = observed[kind];
        const std::weak_ptr<NetworkInterface> weakWatched = watched;
        // Two weak pointers share an owner when neither orders before the other. Unlike comparing
        // addresses, this stays correct after the old connection is gone and its memory has been
        // reused.
        first = latest.connection.owner_before(weakWatched) ||
                weakWatched.owner_before(latest.connection);
        // Ids start at 1 and are shared by all kinds. Observing NORMAL twice gives 1 and 2; the
        // time-out of the first then finds 2 stored and stays silent.
        latest = {weakWatched, ++observationCount};
        observation->id = latest.observation;
    }
    // The listener is installed on the thread that reports, so that every report is either
    // heard or already reflected in the state read right after the installation.
    watched->signaling_thread().PostTask(
        [weak, observation, watched, first] { listen(weak, observation, watched, first); });
    // The task is not cancelled when the connection succeeds; on_timeout sorts that out. It owns
    // the connection until it has run, so the reference it passes stays valid even if the call has
    // dropped its own.
    updateThread.PostDelayedTask(
        [weak, observation, watched] {
            if (const auto self = weak.lock()) {
                self->on_timeout(*observation, *watched);
            }
        },
        kConnectionTimeout);
}

void CallInterface::listen(const std::weak_ptr<CallInterface>& weak,
                           const std::shared_ptr<Observation>& observation,
                           const std::shared_ptr<NetworkInterface>& watched, bool first) {
    const auto self = weak.lock();
    if (!self || self->is_stopped()) {
        return;
    }
    // The connection keeps the listener, so capturing a strong pointer to it there would make it
    // own itself and never be freed.
    const std::weak_ptr<NetworkInterface> weakConnection = watched;
    watched->on_connection_change(
        [weak, observation, weakConnection](wrtc::ConnectionState state, bool alreadyConnected) {
            const auto call = weak.lock();
            auto reporting = weakConnection.lock();
            // A stopped call's update thread may be going with its core object.
            if (!call || !reporting || call->is_stopped()) {
                return;
            }
            // Here the connection is held strongly, so it still exists when the report is handled,
            // while the call is looked up again at that moment.
            call->updateThread.PostTask(
                [weak, observation, reporting = std::move(reporting), state, alreadyConnected] {
                    if (const auto call = weak.lock()) {
                        call->on_report(*observation, *reporting, state, alreadyConnected);
                    }
                });
        });
    // Reports of a connection observed before went to the earlier listener, which stayed until
    // now; those of a new one may have been made while nobody listened.
    if (!first) {
        return;
    }
    const auto state = watched->get_connection_state();
    const bool alreadyConnected = watched->is_already_connected();
    // A connection still on its first connect needs no catch-up, as its next report will be heard.
    // One that connected and is now reconnecting passes through alreadyConnected.
    if (alreadyConnected || state == wrtc::ConnectionState::Connected || is_final(state)) {
        self->updateThread.PostTask([weak, observation, watched, state, alreadyConnected] {
            if (const auto call = weak.lock()) {
                call->on_catch_up(*observation, *watched, state, alreadyConnected);
            }
        });
    }
}

// Take a connection that connected and fell back to Connecting unobserved: lateConnect is set and
// nothing is raised yet. Its next Connected report, although marked as a reconnection, then raises
// CONNECTED.
void CallInterface::on_catch_up(Observation& observation, NetworkInterface& reporting,
                                wrtc::ConnectionState state, bool alreadyConnected) {
    // Every report this observation hears comes after this task, so nothing was announced yet.
    observation.lateConnect = alreadyConnected;
    on_report(observation, reporting, state, alreadyConnected);
}

void CallInterface::on_report(Observation& observation, NetworkInterface& reporting,
                              wrtc::ConnectionState state, bool alreadyConnected) {
    if (is_stopped() || observation.ended) {
        return;
    }
    const ConnectionInfo::Kind kind = observation.kind;
    switch (state) {
        case wrtc::ConnectionState::Disconnected:
        case wrtc::ConnectionState::Closed:
            // Reports posted before the listener was removed still run, and this flag makes them
            // return at the check above. Disconnected followed by Closed therefore raises a single
            // CLOSED.
            observation.ended = true;
            reporting.on_connection_change(nullptr);
            RTC_LOG(LS_VERBOSE) << "Connection closed";
            connectionChangeCallback(ConnectionInfo(ConnectionInfo::State::CLOSED, kind));
            return;
        case wrtc::ConnectionState::Failed:
            observation.ended = true;
            reporting.on_connection_change(nullptr);
            RTC_LOG(LS_ERROR) << "Connection failed";
            connectionChangeCallback(ConnectionInfo(ConnectionInfo::State::FAILED, kind));
            return;
        case wrtc::ConnectionState::Connected: {
            RTC_LOG(LS_VERBOSE) << "Connection established";
            // A plain reconnection: the manager was started on the first connect, so it is neither
            // started again nor announced.
            if (alreadyConnected && !observation.lateConnect) {
                return;
            }
            const auto manager = stream_manager();
            if (!manager) {
                return;
            }
            // Used up by one announcement, so the next report marked as already connected counts
            // as a reconnection again.
            observation.lateConnect = false;
            manager->start();
            RTC_LOG(LS_VERBOSE) << "Stream started";
            connectionChangeCallback(ConnectionInfo(ConnectionInfo::State::CONNECTED, kind));
            return;
        }
        case wrtc::ConnectionState::Connecting:
            if (alreadyConnected) {
                RTC_LOG(LS_VERBOSE) << "Reconnecting...";
            }
            return;
        default:
            return;
    }
}

// Raises an event but does not end the observation: a connection that gets through after 12 s
// gives TIMEOUT at 10 s and CONNECTED afterwards.
void CallInterface::on_timeout(const Observation& observation, const NetworkInterface& watched) {
    if (is_stopped() || !is_current(observation)) {
        return;
    }
    // The state alone would also match a reconnection in progress, which the second test rules
    // out.
    if (watched.get_connection_state() == wrtc::ConnectionState::Connecting &&
        !watched.is_already_connected()) {
        RTC_LOG(LS_ERROR) << "Connection timeout";
        connectionChangeCallback(ConnectionInfo(ConnectionInfo::State::TIMEOUT, observation.kind));
    }
}

bool CallInterface::is_current(const Observation& observation) const {
    // Observations may start on another thread while the update thread looks here, hence the lock.
    std::lock_guard lock(observedMutex);
    const auto latest = observed.find(observation.kind);
    return latest != observed.end() && latest->second.observation == observation.id;
}

}  // namespace sonorix::instances
