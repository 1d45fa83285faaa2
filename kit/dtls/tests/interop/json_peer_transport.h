#pragma once

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <string>

#include "kit/base/environment.h"
#include "kit/base/field_trials.h"
#include "kit/base/thread.h"
#include "kit/dtls/dtls_srtp_transport.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/p2p_transport_channel.h"

namespace webrtc::testing {

// One JSON object as a line on stdout; safe from any thread.
void EmitJson(const boost::json::object& message);

// What the kit's interop peers share: ICE (controlled, UDP), DTLS with a fresh ECDSA certificate
// in the given role and DTLS-SRTP over them, on one network thread, the parameters and
// candidates traded as JSON lines with the script that pairs the peer with another stack.
//
// Out: {"type":"params","ufrag","pwd","fingerprint",...}, {"type":"candidate","candidate"},
//      {"type":"ice","state"}, {"type":"dtls","state","srtp_suite"}.
class JsonPeerTransport {
public:
    // Makes the DTLS-SRTP transport, for a peer that runs a subclass of the kit's.
    using SrtpFactory =
        std::function<std::unique_ptr<DtlsSrtpTransport>(const FieldTrialsView& field_trials)>;

    JsonPeerTransport(Thread* thread, SSLRole dtls_role, SrtpFactory make_srtp = nullptr);

    // Network thread. Emits the parameters (with `extra` fields) and starts gathering.
    void Start(const boost::json::object& extra = {});
    // {"ufrag","pwd","fingerprint"} of the other side; false for a fingerprint that does not
    // parse or is refused.
    bool SetRemoteParameters(const boost::json::object& message);
    // {"candidate"} of the other side.
    void AddRemoteCandidate(const boost::json::object& message);
    void Stop();

    Thread* thread() const { return thread_; }
    const Environment& env() const { return env_; }
    P2PTransportChannel* ice() const { return ice_.get(); }
    DtlsTransportInternalImpl* dtls() const { return dtls_.get(); }
    DtlsSrtpTransport* srtp() const { return srtp_.get(); }

private:
    Thread* thread_;
    SSLRole dtls_role_;
    SrtpFactory make_srtp_;
    FieldTrials trials_;
    Environment env_;
    std::unique_ptr<PhysicalSocketFactory> socket_factory_;
    std::unique_ptr<BasicPacketSocketFactory> packet_factory_;
    std::unique_ptr<BasicNetworkManager> network_manager_;
    std::unique_ptr<BasicAsyncDnsResolverFactory> dns_factory_;
    std::unique_ptr<BasicPortAllocator> allocator_;
    std::unique_ptr<P2PTransportChannel> ice_;
    scoped_refptr<RTCCertificate> certificate_;
    std::unique_ptr<DtlsTransportInternalImpl> dtls_;
    std::unique_ptr<DtlsSrtpTransport> srtp_;
};

// Runs a peer: `start` once, then each JSON object read from stdin through `handle` until it
// returns false, {"type":"quit"} comes or stdin ends, then `stop`; all on `thread`.
void RunJsonLines(Thread* thread, const std::function<void()>& start,
                  const std::function<bool(const boost::json::object&)>& handle,
                  const std::function<void()>& stop);

// The whole of a peer program: a network thread, the peer (made with that thread and the DTLS
// role named by the first argument, "client" or "server"), and its JSON lines until the end.
template <typename Peer>
int RunJsonPeer(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "client";
    std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
    thread->Start();
    Peer peer(thread.get(), role == "server" ? SSL_SERVER : SSL_CLIENT);
    RunJsonLines(
        thread.get(), [&] { peer.Start(); }, [&](const boost::json::object& o) { return peer.Handle(o); },
        [&] { peer.Stop(); });
    thread->Stop();
    return 0;
}

}  // namespace webrtc::testing
