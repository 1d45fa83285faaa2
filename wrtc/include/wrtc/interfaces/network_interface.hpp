// The abstract connection every call owns: the operations the call core and the stream manager
// use on any connection, the four callbacks through which a connection reports to its call,
// and the state every connection keeps.
//
// Callbacks: subclasses report through the notify_* helpers, never through the slots, so that
// a closed connection reports nothing. close() returns only once no callback is running on
// another thread, and no callback starts afterwards; a callback may close its own connection,
// but must not block on a thread that may be closing it.
//
// State: the flags are atomic; any thread may read them while the signaling thread (state) or
// the network thread (data channel) writes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "kit/base/environment.h"
#include "kit/base/scoped_refptr.h"
#include "kit/p2p/ice_candidate.h"
#include "kit/pc/media_stream_interface.h"

#include <wrtc/crypto/bytes.hpp>
#include <wrtc/interfaces/connection_state.hpp>
#include <wrtc/models/ice_candidate.hpp>
#include <wrtc/utils/safe_thread.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

namespace wrtc::interfaces {

namespace peer_connection {
class PeerConnectionFactory;
}

namespace media {
class RemoteAudioSink;
class RemoteVideoSink;
namespace tracks {
class MediaTrackInterface;
}
}  // namespace media

class NetworkInterface {
public:
    // Takes a new environment from the process-wide factory, creating the factory (and its
    // threads) on first use. Touches no network.
    NetworkInterface();
    NetworkInterface(const NetworkInterface&) = delete;
    NetworkInterface& operator=(const NetworkInterface&) = delete;

    virtual void open() = 0;
    virtual ~NetworkInterface();
    // Stops every callback for good (see above) and marks the connection closed. Subclasses tear
    // their transports down first and call this last.
    virtual void close();
    virtual void send_data_channel_message(const bytes::binary& message) const = 0;
    // A message that describes the whole of some state, so that a newer one makes any not yet
    // sent needless. Connections that can replace such a message while it waits do; this one
    // sends it as any other.
    virtual void send_data_channel_state(const bytes::binary& message) const {
        send_data_channel_message(message);
    }
    // Throws wrtc::SdpParseException for a candidate line that does not parse.
    virtual void add_ice_candidate(const models::IceCandidate& candidate) const = 0;
    // Throws wrtc::RTCException "Unsupported track type" for a track that is neither audio nor
    // video.
    virtual std::unique_ptr<media::tracks::MediaTrackInterface> add_outgoing_track(
        const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>& track) = 0;
    virtual void add_incoming_audio_track(const std::weak_ptr<media::RemoteAudioSink>& sink) = 0;
    virtual void add_incoming_video_track(const std::weak_ptr<media::RemoteVideoSink>& sink,
                                          bool isScreen) = 0;
    virtual ConnectionMode get_connection_mode() const = 0;
    virtual void enable_audio_incoming(bool enable);
    virtual void enable_video_incoming(bool enable, bool isScreen);

    utils::SafeThread& network_thread() const;
    utils::SafeThread& signaling_thread() const;
    utils::SafeThread& worker_thread() const;
    const webrtc::Environment& environment() const { return env; }

    void on_data_channel_opened(const std::function<void()>& callback);
    void on_ice_candidate(const std::function<void(const models::IceCandidate&)>& callback);
    void on_connection_change(const std::function<void(ConnectionState, bool)>& callback);
    void on_data_channel_message(const std::function<void(const bytes::binary&)>& callback);

    bool is_data_channel_open() const { return dataChannelOpen.load(); }
    ConnectionState get_connection_state() const { return connectionState.load(); }
    bool is_already_connected() const { return alreadyConnected.load(); }

    // Throws wrtc::SdpParseException built from the kit's parse error.
    static std::unique_ptr<webrtc::IceCandidate> parse_ice_candidate(
        const models::IceCandidate& candidate);

protected:
    // Marks the connection closed: from now on no callback starts. Returns whether it already
    // was. close() does it too; a subclass may do it first, so that its teardown reports nothing.
    bool mark_closed();
    bool is_closed() const { return closed.load(); }

    // Each runs the callback on the calling thread unless the connection is closed; true when
    // a callback was set and ran.
    bool notify_data_channel_opened() const;
    bool notify_ice_candidate(const models::IceCandidate& candidate) const;
    bool notify_connection_change(ConnectionState state, bool wasConnected) const;
    bool notify_data_channel_message(const bytes::binary& message) const;

    peer_connection::PeerConnectionFactory* factory;
    webrtc::Environment env;

    std::atomic<ConnectionState> connectionState{ConnectionState::Connecting};
    std::atomic<bool> dataChannelOpen{false};
    // Set right after the first report of Connected was delivered.
    std::atomic<bool> alreadyConnected{false};
    std::atomic<bool> audioIncoming{false};
    std::atomic<bool> cameraIncoming{false};
    std::atomic<bool> screenIncoming{false};

private:
    // Runs `deliver` as one callback in flight, unless closed.
    template <typename Deliver>
    bool guarded(Deliver&& deliver) const;

    utils::synchronized_callback<void()> dataChannelOpenedCallback;
    utils::synchronized_callback<void(models::IceCandidate)> iceCandidateCallback;
    utils::synchronized_callback<void(ConnectionState, bool)> connectionChangeCallback;
    utils::synchronized_callback<void(const bytes::binary&)> dataChannelMessageCallback;

    // Guards closed together with the count of callbacks running, so close() can wait for them.
    mutable std::mutex callbacksMutex;
    mutable std::condition_variable callbacksDone;
    mutable int callbacksRunning = 0;
    std::atomic<bool> closed{false};
};

}  // namespace wrtc::interfaces
