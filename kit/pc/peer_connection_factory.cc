#include "kit/pc/peer_connection_factory.h"

#include <utility>

#include "kit/base/checks.h"

namespace webrtc {

PeerConnectionFactory::PeerConnectionFactory(const Environment& env,
                                             scoped_refptr<ConnectionContext> context)
    : env_(env), context_(std::move(context)) {
    RTC_CHECK(context_) << "a peer-connection factory needs a connection context";
}

PeerConnectionFactory::~PeerConnectionFactory() = default;

}  // namespace webrtc
