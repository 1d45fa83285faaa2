// The one process-wide owner of what every call shares: the three kit threads, the connection
// context (network manager, socket factory, SSRC generator, media engine), the kit factory that
// makes tracks, and the audio device whose playout pulls drive every call's received audio.
// Made on first use; lives until the process exits. At exit, before anything process-wide is
// destroyed, the steps its users added stop what uses the threads, and then the threads stop.
//
//   auto* factory = PeerConnectionFactory::get_or_create_default();   // any thread
//   factory->network_thread().PostTask([] { ... });                   // "srx-net"
//   webrtc::Environment env = PeerConnectionFactory::environment();   // one per connection
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/scoped_refptr.h"
#include "kit/base/unique_id_generator.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/pc/connection_context.h"
#include "kit/pc/media_engine.h"
#include "kit/pc/media_factory.h"
#include "kit/pc/peer_connection_factory.h"
#include "kit/video/sdp_video_format.h"

#include <wrtc/interfaces/media/audio_device_module.hpp>
#include <wrtc/utils/process_instance.hpp>
#include <wrtc/utils/safe_thread.hpp>

namespace wrtc::interfaces::peer_connection {

class PeerConnectionFactory {
public:
    // The field trials of the factory and of every connection's environment.
    static constexpr char kFieldTrials[] =
        "WebRTC-DataChannel-Dcsctp/Enabled/WebRTC-Audio-MinimizeResamplingOnMobile/Enabled/"
        "WebRTC-Audio-iOS-Holding/Enabled/WebRTC-IceFieldTrials/"
        "skip_relay_to_non_relay_connections:true/";
    static constexpr char kNetworkThreadName[] = "srx-net";
    static constexpr char kWorkerThreadName[] = "srx-work";
    static constexpr char kSignalingThreadName[] = "srx-media";

    // The process-wide instance, never null; the first call creates it and its threads. When
    // creating it throws, the exception reaches that caller and the next call tries again.
    static PeerConnectionFactory* get_or_create_default();
    // Adds a step that the process's exit runs before the instance's threads stop, after the
    // steps added earlier; the caller stops there whatever of its own uses them. Also without an
    // instance: the step runs at exit all the same.
    static void add_exit_step(std::function<void()> step);
    // A new environment with new field trials parsed from kFieldTrials.
    static webrtc::Environment environment();

    PeerConnectionFactory(const PeerConnectionFactory&) = delete;
    PeerConnectionFactory& operator=(const PeerConnectionFactory&) = delete;
    ~PeerConnectionFactory();

    webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory() const;
    utils::SafeThread& network_thread() const { return *networkThread; }
    utils::SafeThread& worker_thread() const { return *workerThread; }
    utils::SafeThread& signaling_thread() const { return *signalingThread; }
    // The network manager and socket factory are used on the network thread only.
    webrtc::NetworkManager* network_manager() const;
    webrtc::PacketSocketFactory* socket_factory() const;
    webrtc::UniqueRandomIdGenerator* ssrc_generator() const;
    webrtc::MediaFactory* media_factory() const;
    webrtc::MediaEngineInterface* media_engine() const;
    // The formats the video encoder factory reported, in its order.
    std::vector<webrtc::SdpVideoFormat> get_supported_video_formats() const;

private:
    PeerConnectionFactory();

    // Once per process, after OpenSSL is initialised: at exit, the steps, then the threads stop.
    static void register_exit_handler();
    static void stop_at_exit();

    std::unique_ptr<utils::SafeThread> networkThread;
    std::unique_ptr<utils::SafeThread> workerThread;
    std::unique_ptr<utils::SafeThread> signalingThread;
    webrtc::scoped_refptr<webrtc::ConnectionContext> connectionContext;
    webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
    // Made and released on the worker thread.
    webrtc::scoped_refptr<media::AudioDeviceModule> audioDeviceModule;
    std::vector<webrtc::SdpVideoFormat> supportedVideoFormats;

    static utils::ProcessInstance<PeerConnectionFactory> default_;
};

}  // namespace wrtc::interfaces::peer_connection
