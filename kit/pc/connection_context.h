// What every connection made from one peer-connection factory shares: the three threads, the
// network manager and packet socket factory of the network thread, the SSRC generator and the
// media engine.
//
//   auto context = ConnectionContext::Create(env, &dependencies);
//   network_thread->PostTask([context] {
//       context->default_network_manager()->StartUpdating();     // network thread only
//   });
//   uint32_t ssrc = context->ssrc_generator()->GenerateId();     // any thread
#pragma once

#include <memory>

#include "kit/base/environment.h"
#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"
#include "kit/base/thread.h"
#include "kit/base/unique_id_generator.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/pc/media_engine.h"
#include "kit/pc/media_factory.h"
#include "kit/pc/peer_connection_factory_dependencies.h"

namespace webrtc {

class ConnectionContext : public RefCountInterface {
public:
    // Takes the media factory and what it uses out of `dependencies`. The three threads must be
    // set, the network thread with a socket server; the context does not own them.
    static scoped_refptr<ConnectionContext> Create(const Environment& env,
                                                   PeerConnectionFactoryDependencies* dependencies);

    ConnectionContext(const ConnectionContext&) = delete;
    ConnectionContext& operator=(const ConnectionContext&) = delete;

    const Environment& env() const { return env_; }
    Thread* network_thread() const { return network_thread_; }
    Thread* worker_thread() const { return worker_thread_; }
    Thread* signaling_thread() const { return signaling_thread_; }

    // Used on the network thread only. Offers only loopback when SONORIX_LOOPBACK_ONLY=1.
    NetworkManager* default_network_manager() const { return network_manager_.get(); }
    // Its sockets live on the network thread's socket server and are used there only.
    PacketSocketFactory* default_socket_factory() const { return packet_socket_factory_.get(); }
    // SSRCs (and other ids) unique among every connection of the context.
    UniqueRandomIdGenerator* ssrc_generator() { return &ssrc_generator_; }
    // Null when the dependencies had no media factory.
    MediaFactory* media_factory() const { return media_factory_.get(); }
    MediaEngineInterface* media_engine() const { return media_engine_.get(); }

protected:
    ConnectionContext(const Environment& env, PeerConnectionFactoryDependencies* dependencies);
    ~ConnectionContext() override;

private:
    const Environment env_;
    Thread* const network_thread_;
    Thread* const worker_thread_;
    Thread* const signaling_thread_;
    const std::unique_ptr<SocketFactory> socket_factory_;
    const std::unique_ptr<PacketSocketFactory> packet_socket_factory_;
    const std::unique_ptr<NetworkManager> network_manager_;
    UniqueRandomIdGenerator ssrc_generator_;
    const std::unique_ptr<MediaFactory> media_factory_;
    std::unique_ptr<MediaEngineInterface> media_engine_;
};

}  // namespace webrtc
