// The factory that makes the media objects connections share (tracks and their sources), over
// one connection context. Connections themselves are not made here: they build their transports
// from the context's parts.
#pragma once

#include "kit/base/environment.h"
#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"
#include "kit/pc/connection_context.h"

namespace webrtc {

class PeerConnectionFactoryInterface : public RefCountInterface {
protected:
    ~PeerConnectionFactoryInterface() override = default;
};

class PeerConnectionFactory : public PeerConnectionFactoryInterface {
public:
    const Environment& env() const { return env_; }

protected:
    PeerConnectionFactory(const Environment& env, scoped_refptr<ConnectionContext> context);
    ~PeerConnectionFactory() override;

    ConnectionContext* context() const { return context_.get(); }

private:
    const Environment env_;
    const scoped_refptr<ConnectionContext> context_;
};

}  // namespace webrtc
