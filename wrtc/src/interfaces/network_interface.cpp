/*
 * Base of a connection: it holds the callbacks that report data channel, ICE and state events, and
 * lends out the threads of the default factory. A notification passes through guarded(), which
 * counts it as running under callbacksMutex before its slot is called and counts it off
 * afterwards. close() first sets the closed flag, then waits until the only calls left are those
 * the closing thread is itself inside, and then clears the slots. So no slot is emptied while
 * another thread runs it.
 */
#include <wrtc/interfaces/network_interface.hpp>

#include <algorithm>
#include <vector>

#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>
#include <wrtc/utils/exceptions.hpp>

namespace wrtc::interfaces {
namespace {

// The connections whose callbacks the current thread is running, innermost last: a callback that
// closes its own connection must not wait for itself.
thread_local std::vector<const NetworkInterface*> runningHere;

}  // namespace

NetworkInterface::NetworkInterface()
    : factory(nullptr), env(peer_connection::PeerConnectionFactory::environment()) {
    factory = peer_connection::PeerConnectionFactory::get_or_create_default();
}

NetworkInterface::~NetworkInterface() = default;

// The flag is set under the same mutex that guarded() holds while it tests the flag and counts
// itself in. A notification is therefore either counted first, and close() waits for it, or it
// sees the flag and never starts. Returns the earlier value: true means it was closed already.
bool NetworkInterface::mark_closed() {
    std::lock_guard<std::mutex> lock(callbacksMutex);
    return closed.exchange(true);
}

void NetworkInterface::close() {
    mark_closed();
    {
        // Nested notifications put this on the list more than once, so the entries are counted.
        // With three calls running, one of them on this thread, own is 1 and the wait ends when
        // the other two are done.
        const auto own = std::count(runningHere.begin(), runningHere.end(), this);
        std::unique_lock<std::mutex> lock(callbacksMutex);
        callbacksDone.wait(lock, [&] { return callbacksRunning == own; });
    }
    dataChannelOpenedCallback = nullptr;
    iceCandidateCallback = nullptr;
    connectionChangeCallback = nullptr;
    dataChannelMessageCallback = nullptr;
}

// Returns false when the connection is closed, otherwise what the slot returned. The mutex is free
// while the slot runs, so a callback may itself call close() or raise another notification.
template <typename Deliver>
bool NetworkInterface::guarded(Deliver&& deliver) const {
    {
        std::lock_guard<std::mutex> lock(callbacksMutex);
        if (closed.load()) {
            return false;
        }
        ++callbacksRunning;
    }
    runningHere.push_back(this);
    // The slots swallow what their functions throw, so this always runs to the end.
    const bool ran = deliver();
    runningHere.pop_back();
    // Notified under the lock: once close() sees the count drop, its caller may destroy this.
    std::lock_guard<std::mutex> lock(callbacksMutex);
    --callbacksRunning;
    callbacksDone.notify_all();
    return ran;
}

bool NetworkInterface::notify_data_channel_opened() const {
    return guarded([&] { return dataChannelOpenedCallback(); });
}

bool NetworkInterface::notify_ice_candidate(const models::IceCandidate& candidate) const {
    return guarded([&] { return iceCandidateCallback(candidate); });
}

bool NetworkInterface::notify_connection_change(ConnectionState state, bool wasConnected) const {
    return guarded([&] { return connectionChangeCallback(state, wasConnected); });
}

bool NetworkInterface::notify_data_channel_message(const bytes::binary& message) const {
    return guarded([&] { return dataChannelMessageCallback(message); });
}

void NetworkInterface::enable_audio_incoming(bool enable) { audioIncoming = enable; }

void NetworkInterface::enable_video_incoming(bool enable, bool isScreen) {
    if (isScreen) {
        screenIncoming = enable;
    } else {
        cameraIncoming = enable;
    }
}

utils::SafeThread& NetworkInterface::network_thread() const { return factory->network_thread(); }

utils::SafeThread& NetworkInterface::signaling_thread() const {
    return factory->signaling_thread();
}

utils::SafeThread& NetworkInterface::worker_thread() const { return factory->worker_thread(); }

void NetworkInterface::on_data_channel_opened(const std::function<void()>& callback) {
    dataChannelOpenedCallback = callback;
}

void NetworkInterface::on_ice_candidate(
    const std::function<void(const models::IceCandidate&)>& callback) {
    // An empty function wrapped in the lambda would look like a set slot and throw when called, so
    // it becomes an empty slot instead.
    if (!callback) {
        iceCandidateCallback = nullptr;
        return;
    }
    iceCandidateCallback = [callback](models::IceCandidate candidate) { callback(candidate); };
}

void NetworkInterface::on_connection_change(
    const std::function<void(ConnectionState, bool)>& callback) {
    connectionChangeCallback = callback;
}

void NetworkInterface::on_data_channel_message(
    const std::function<void(const bytes::binary&)>& callback) {
    dataChannelMessageCallback = callback;
}

std::unique_ptr<webrtc::IceCandidate> NetworkInterface::parse_ice_candidate(
    const models::IceCandidate& candidate) {
    webrtc::SdpParseError error;
    auto parsed = webrtc::CreateIceCandidate(candidate.mid, candidate.mLine, candidate.sdp, &error);
    if (!parsed) {
        throw wrap_sdp_parse_error(error);
    }
    return parsed;
}

}  // namespace wrtc::interfaces
