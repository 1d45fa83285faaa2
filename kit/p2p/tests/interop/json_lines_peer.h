// What the test peers that a script drives over stdin/stdout share: one JSON object per line
// each way, and an ICE transport whose parameters and candidates travel in those lines.
//
// Out: {"type":"params","ufrag","pwd",...} (the caller adds its own members),
//      {"type":"candidate","candidate"}.
// In:  {"type":"params","ufrag","pwd","renomination"?}, {"type":"candidate","candidate"}.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "kit/base/environment.h"
#include "kit/base/random.h"
#include "kit/base/thread.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/ice_candidate.h"
#include "kit/p2p/p2p_transport_channel.h"

namespace webrtc::testing {

// One line to stdout; any thread.
inline void EmitJson(const boost::json::object& message) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << boost::json::serialize(message) << std::endl;
}

inline std::string JsonString(const boost::json::object& o, const char* key) {
    return std::string(o.at(key).as_string());
}

// An ICE transport on host candidates (UDP) whose gathered candidates go out as lines.
class JsonLinesIceTransport {
public:
    // The component a peer using one bundled transport with RTCP multiplexing expects.
    static constexpr int kComponent = 1;

    // On the network thread. Returns the local parameters; gathering starts with Gather.
    IceParameters Create(Thread* thread, const Environment& env, IceRole role) {
        socket_factory_ = std::make_unique<PhysicalSocketFactory>(thread->socketserver());
        packet_factory_ = std::make_unique<BasicPacketSocketFactory>(socket_factory_.get());
        network_manager_ = std::make_unique<BasicNetworkManager>();
        dns_factory_ = std::make_unique<BasicAsyncDnsResolverFactory>();
        allocator_ = std::make_unique<BasicPortAllocator>(env, network_manager_.get(),
                                                          packet_factory_.get());
        allocator_->set_flags(PORTALLOCATOR_DISABLE_TCP);
        allocator_->Initialize();
        IceTransportInit init(env);
        init.set_port_allocator(allocator_.get());
        init.set_async_dns_resolver_factory(dns_factory_.get());
        channel_ = P2PTransportChannel::Create("transport", kComponent, std::move(init));
        const IceParameters local(CreateRandomString(ICE_UFRAG_LENGTH),
                                  CreateRandomString(ICE_PWD_LENGTH), false);
        channel_->SetIceParameters(local);
        channel_->SetIceRole(role);
        channel_->SubscribeCandidateGathered([](IceTransportInternal*, const Candidate& c) {
            EmitJson({{"type", "candidate"}, {"candidate", SerializeCandidate(c)}});
        });
        return local;
    }

    void Gather() { channel_->MaybeStartGathering(); }

    // A "params" line from the script.
    void SetRemoteParameters(const boost::json::object& o) {
        const bool renomination = o.contains("renomination") && o.at("renomination").as_bool();
        channel_->SetRemoteIceParameters(
            IceParameters(JsonString(o, "ufrag"), JsonString(o, "pwd"), renomination));
    }

    // A "candidate" line from the script.
    void AddRemoteCandidate(const boost::json::object& o) {
        SdpParseError error;
        auto candidate = CreateIceCandidate("0", 0, JsonString(o, "candidate"), &error);
        if (!candidate) {
            std::cerr << "unparsable candidate: " << error.description << std::endl;
            return;
        }
        channel_->AddRemoteCandidate(candidate->candidate());
    }

    P2PTransportChannel* channel() { return channel_.get(); }

    void Destroy() {
        channel_.reset();
        allocator_.reset();
    }

private:
    std::unique_ptr<PhysicalSocketFactory> socket_factory_;
    std::unique_ptr<BasicPacketSocketFactory> packet_factory_;
    std::unique_ptr<BasicNetworkManager> network_manager_;
    std::unique_ptr<BasicAsyncDnsResolverFactory> dns_factory_;
    std::unique_ptr<BasicPortAllocator> allocator_;
    std::unique_ptr<P2PTransportChannel> channel_;
};

// Feeds each line from stdin, parsed, to `handle` on `thread` until it returns false (a "quit")
// or stdin ends. Lines that are not JSON objects are skipped.
inline void RunJsonLines(Thread* thread,
                         const std::function<bool(const boost::json::object&)>& handle) {
    std::string line;
    while (std::getline(std::cin, line)) {
        boost::json::error_code ec;
        const boost::json::value value = boost::json::parse(line, ec);
        if (ec || !value.is_object()) {
            std::cerr << "bad line: " << line << std::endl;
            continue;
        }
        if (!thread->BlockingCall([&] { return handle(value.as_object()); })) break;
    }
}

}  // namespace webrtc::testing
