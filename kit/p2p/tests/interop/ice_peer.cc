// A kit ICE endpoint driven over stdin/stdout with one JSON object per line, so that a script
// can pair it with another ICE implementation.
//
// Out: {"type":"params","ufrag":..,"pwd":..}, {"type":"candidate","candidate":"candidate:.."},
//      {"type":"gathered"}, {"type":"state","state":N} (IceTransportState values),
//      {"type":"selected","local":..,"remote":..}, {"type":"data","text":..} (a packet received).
// In:  {"type":"params","ufrag":..,"pwd":..,"renomination":bool}, {"type":"candidate",
//      "candidate":"candidate:.."}, {"type":"send","text":..}, {"type":"quit"}.
// Argument: "controlling" or "controlled".
#include <boost/json.hpp>
#include <cstdio>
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

namespace {

using webrtc::Candidate;

// The component a peer using one bundled transport with RTCP multiplexing expects.
constexpr int kComponent = 1;

// Held for the length of one write, so that two messages cannot mix within a line.
std::mutex g_out_mutex;

void Emit(const boost::json::object& message) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  // Line breaks inside strings are escaped by the serializer, so a message stays on one line. The
  // flush in std::endl matters when stdout is a pipe: without it the script could wait for a line
  // still in the buffer.
  std::cout << boost::json::serialize(message) << std::endl;
}

// Later members hold raw pointers to earlier ones, so the declaration order matters: destruction
// runs in reverse and ends with the socket factory.
struct Peer {
  webrtc::Environment env = webrtc::CreateEnvironment();
  std::unique_ptr<webrtc::PhysicalSocketFactory> socket_factory;
  std::unique_ptr<webrtc::BasicPacketSocketFactory> packet_factory;
  std::unique_ptr<webrtc::BasicNetworkManager> network_manager;
  std::unique_ptr<webrtc::BasicAsyncDnsResolverFactory> dns_factory;
  std::unique_ptr<webrtc::BasicPortAllocator> allocator;
  std::unique_ptr<webrtc::P2PTransportChannel> channel;
};

// Runs on the network thread. Builds the stack bottom up, subscribes to the channel's events, and
// only then starts gathering, so that no candidate is found before there is a callback to print
// it.
void Start(webrtc::Thread* thread, Peer& peer, webrtc::IceRole role) {
  peer.socket_factory = std::make_unique<webrtc::PhysicalSocketFactory>(thread->socketserver());
  peer.packet_factory =
      std::make_unique<webrtc::BasicPacketSocketFactory>(peer.socket_factory.get());
  peer.network_manager = std::make_unique<webrtc::BasicNetworkManager>();
  peer.dns_factory = std::make_unique<webrtc::BasicAsyncDnsResolverFactory>();
  peer.allocator = std::make_unique<webrtc::BasicPortAllocator>(
      peer.env, peer.network_manager.get(), peer.packet_factory.get());
  peer.allocator->set_flags(webrtc::PORTALLOCATOR_DISABLE_TCP);
  peer.allocator->Initialize();
  webrtc::IceTransportInit init(peer.env);
  init.set_port_allocator(peer.allocator.get());
  init.set_async_dns_resolver_factory(peer.dns_factory.get());
  peer.channel = webrtc::P2PTransportChannel::Create("transport", kComponent, std::move(init));
  // Fresh credentials for each run. The last argument is the renomination flag, the same position
  // that Handle fills from the script's "renomination" member.
  const webrtc::IceParameters local(webrtc::CreateRandomString(webrtc::ICE_UFRAG_LENGTH),
                                    webrtc::CreateRandomString(webrtc::ICE_PWD_LENGTH), true);
  peer.channel->SetIceParameters(local);
  peer.channel->SetIceRole(role);
  webrtc::P2PTransportChannel* channel = peer.channel.get();
  channel->SubscribeCandidateGathered([](webrtc::IceTransportInternal*, const Candidate& c) {
    Emit({{"type", "candidate"}, {"candidate", webrtc::SerializeCandidate(c)}});
  });
  channel->SubscribeIceTransportStateChanged([channel](webrtc::IceTransportInternal*) {
    Emit({{"type", "state"}, {"state", static_cast<int>(channel->GetIceTransportState())}});
  });
  channel->SetCandidatePairChangeCallback([](const webrtc::CandidatePairChangeEvent& e) {
    Emit({{"type", "selected"},
          {"local", e.selected_candidate_pair.local_candidate().address().ToString()},
          {"remote", e.selected_candidate_pair.remote_candidate().address().ToString()}});
  });
  // Fires on gathering state changes; only completion becomes a line.
  channel->SignalGatheringState.AddReceiver(nullptr, [channel](webrtc::IceTransportInternal*) {
    if (channel->gathering_state() == webrtc::kIceGatheringComplete) Emit({{"type", "gathered"}});
  });
  channel->RegisterReceivedPacketCallback(
      nullptr, [](webrtc::PacketTransportInternal*, const webrtc::ReceivedIpPacket& packet) {
        Emit({{"type", "data"},
              {"text", std::string(packet.payload().begin(), packet.payload().end())}});
      });
  // Written before gathering starts, so the script has the credentials before the first candidate
  // line.
  Emit({{"type", "params"}, {"ufrag", local.ufrag}, {"pwd", local.pwd}});
  channel->MaybeStartGathering();
}

// Applies one line from the script; false on "quit".
bool Handle(Peer& peer, const std::string& line) {
  boost::json::error_code ec;
  const boost::json::value value = boost::json::parse(line, ec);
  // Complaints go to stderr, as stdout carries only protocol lines. Returning true keeps the
  // session going after a bad line.
  if (ec || !value.is_object()) {
    std::cerr << "ice_peer: bad line: " << line << std::endl;
    return true;
  }
  const boost::json::object& o = value.as_object();
  // A line without a type gets the empty string, matches no branch below and is ignored, as is an
  // unknown type.
  const std::string type = o.contains("type") ? std::string(o.at("type").as_string()) : "";
  if (type == "quit") return false;
  if (type == "params") {
    // An absent member counts as false.
    const bool renomination = o.contains("renomination") && o.at("renomination").as_bool();
    peer.channel->SetRemoteIceParameters(webrtc::IceParameters(
        std::string(o.at("ufrag").as_string()), std::string(o.at("pwd").as_string()),
        renomination));
  } else if (type == "candidate") {
    webrtc::SdpParseError error;
    // The "0" and 0 only fill the media id and line index; just the inner candidate is passed to
    // the channel.
    auto candidate =
        webrtc::CreateIceCandidate("0", 0, std::string(o.at("candidate").as_string()), &error);
    if (!candidate) {
      std::cerr << "ice_peer: unparsable candidate: " << error.description << std::endl;
      return true;
    }
    peer.channel->AddRemoteCandidate(candidate->candidate());
  } else if (type == "send") {
    const std::string text(o.at("text").as_string());
    // A negative result means the packet was not sent, for example ENOTCONN while no pair is
    // connected. It is reported and the loop continues.
    if (peer.channel->SendPacket(text.data(), text.size(), webrtc::PacketOptions(), 0) < 0) {
      std::cerr << "ice_peer: send failed: " << peer.channel->GetError() << std::endl;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Anything but "controlling", including no argument, gives the controlled role.
  const std::string role_text = argc > 1 ? argv[1] : "controlled";
  const webrtc::IceRole role =
      role_text == "controlling" ? webrtc::ICEROLE_CONTROLLING : webrtc::ICEROLE_CONTROLLED;
  // Start builds the socket factory on this thread's socket server.
  std::unique_ptr<webrtc::Thread> thread = webrtc::Thread::CreateWithSocketServer();
  thread->Start();
  // Declared after the thread, so it is destroyed first, while the socket server its factory
  // points to still exists.
  Peer peer;
  // Blocks until Start returns, so the channel exists before the first input line is handled.
  thread->BlockingCall([&] { Start(thread.get(), peer, role); });
  std::string line;
  // End of input stops the peer just as "quit" does.
  while (std::getline(std::cin, line)) {
    // Handle runs on the network thread, where the channel was created; this thread only waits for
    // input.
    if (!thread->BlockingCall([&] { return Handle(peer, line); })) break;
  }
  // The channel goes before the allocator it points to, on the thread that created both, and
  // before Stop, since the call needs a running thread.
  thread->BlockingCall([&] {
    peer.channel.reset();
    peer.allocator.reset();
  });
  thread->Stop();
  return 0;
}
