/*
 * Checks the dependencies, then builds the shared network and media objects from them in member
 * order. That order matters: the packet socket factory keeps to the socket factory made just
 * before it, and the media engine comes from the media factory once that has been moved in.
 */
#include "kit/pc/connection_context.h"

#include <utility>

#include "kit/base/checks.h"

namespace webrtc {

scoped_refptr<ConnectionContext> ConnectionContext::Create(
    const Environment& env, PeerConnectionFactoryDependencies* dependencies) {
    RTC_CHECK(dependencies != nullptr);
    RTC_CHECK(dependencies->network_thread && dependencies->worker_thread &&
              dependencies->signaling_thread)
        << "a connection context needs its network, worker and signaling threads";
    // Checked before construction because the socket factory is built on this server in the
    // initializer list.
    RTC_CHECK(dependencies->network_thread->socketserver() != nullptr);
    return make_ref_counted<ConnectionContext>(env, dependencies);
}

ConnectionContext::ConnectionContext(const Environment& env,
                                     PeerConnectionFactoryDependencies* dependencies)
    : env_(env),
      network_thread_(dependencies->network_thread),
      worker_thread_(dependencies->worker_thread),
      signaling_thread_(dependencies->signaling_thread),
      socket_factory_(std::make_unique<PhysicalSocketFactory>(network_thread_->socketserver())),
      packet_socket_factory_(std::make_unique<BasicPacketSocketFactory>(socket_factory_.get())),
      network_manager_(std::make_unique<BasicNetworkManager>()),
      media_factory_(std::move(dependencies->media_factory)) {
    // The factory has already left the dependencies here, but the rest of them is still passed on
    // for it to draw from. Without a factory the engine stays null.
    if (media_factory_) media_engine_ = media_factory_->CreateMediaEngine(*dependencies);
}

// The network manager and the factories own no socket, so any thread may destroy them.
ConnectionContext::~ConnectionContext() = default;

}  // namespace webrtc
