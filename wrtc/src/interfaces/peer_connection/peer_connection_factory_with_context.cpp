/*
 * Builds a peer connection factory that also hands out the ConnectionContext it runs on, so that
 * its creator can reach the context's network manager, socket factory and media engine.
 */
#include <wrtc/interfaces/peer_connection/peer_connection_factory_with_context.hpp>

#include <utility>

#include "kit/base/ref_count.h"

namespace wrtc::interfaces::peer_connection {

// The base gets its own copy of the reference before the parameter is moved into connContext,
// since bases are initialised first.
PeerConnectionFactoryWithContext::PeerConnectionFactoryWithContext(
    const webrtc::Environment& env, webrtc::scoped_refptr<webrtc::ConnectionContext> context)
    : webrtc::PeerConnectionFactory(env, context), connContext(std::move(context)) {}

PeerConnectionFactoryWithContext::PeerConnectionFactoryWithContext(
    const webrtc::Environment& env, webrtc::PeerConnectionFactoryDependencies& dependencies)
    : PeerConnectionFactoryWithContext(env,
                                       webrtc::ConnectionContext::Create(env, &dependencies)) {}

PeerConnectionFactoryWithContext::~PeerConnectionFactoryWithContext() { connContext = nullptr; }

webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>
create_modular_peer_connection_factory_with_context(
    const webrtc::Environment& env, webrtc::PeerConnectionFactoryDependencies dependencies,
    webrtc::scoped_refptr<webrtc::ConnectionContext>& context) {
    webrtc::Thread* signaling = dependencies.signaling_thread;
    // The factory is built on the signaling thread while the caller waits, which keeps the
    // captured references valid. context is filled there too, so it is set once this returns.
    return signaling->BlockingCall([&] {
        auto factory = webrtc::make_ref_counted<PeerConnectionFactoryWithContext>(env, dependencies);
        context = factory->get_context();
        return webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>(std::move(factory));
    });
}

}  // namespace wrtc::interfaces::peer_connection
