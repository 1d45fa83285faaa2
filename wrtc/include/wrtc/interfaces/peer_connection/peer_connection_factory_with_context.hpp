// The kit's peer-connection factory, made to hand out the connection context it was built
// with, from which connections take their network manager, socket factory, SSRC generator and
// media engine.
#pragma once

#include "kit/base/environment.h"
#include "kit/base/scoped_refptr.h"
#include "kit/pc/connection_context.h"
#include "kit/pc/peer_connection_factory.h"
#include "kit/pc/peer_connection_factory_dependencies.h"

namespace wrtc::interfaces::peer_connection {

// Made only through webrtc::make_ref_counted, destroyed with its last reference.
class PeerConnectionFactoryWithContext : public webrtc::PeerConnectionFactory {
public:
    webrtc::scoped_refptr<webrtc::ConnectionContext> get_context() const { return connContext; }

protected:
    PeerConnectionFactoryWithContext(const webrtc::Environment& env,
                                     webrtc::scoped_refptr<webrtc::ConnectionContext> context);
    // Creates the context from `dependencies` first.
    PeerConnectionFactoryWithContext(const webrtc::Environment& env,
                                     webrtc::PeerConnectionFactoryDependencies& dependencies);
    ~PeerConnectionFactoryWithContext() override;

private:
    webrtc::scoped_refptr<webrtc::ConnectionContext> connContext;
};

// Builds the factory and its context on the dependencies' signaling thread (a blocking call)
// and stores the context into `context`, releasing what it held.
webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>
create_modular_peer_connection_factory_with_context(
    const webrtc::Environment& env, webrtc::PeerConnectionFactoryDependencies dependencies,
    webrtc::scoped_refptr<webrtc::ConnectionContext>& context);

}  // namespace wrtc::interfaces::peer_connection
