// Two-sided ICE test harness: endpoints (allocator + channel) on one network thread, with
// candidates and parameters passed between them the way signaling would.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/fake_clock.h"
#include "kit/base/thread.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/p2p_transport_channel.h"

namespace webrtc {

struct IceEndpoint {
  std::unique_ptr<Environment> env;
  std::unique_ptr<BasicPortAllocator> allocator;
  std::unique_ptr<P2PTransportChannel> channel;
  IceParameters parameters;
  std::vector<Candidate> gathered;
  std::vector<std::string> received;
  std::vector<IceCandidateErrorEvent> candidate_errors;
  int role_conflicts = 0;
  bool flip_role_on_conflict = true;
  // Peer to hand each gathered candidate to; null while candidates are held back.
  IceEndpoint* peer = nullptr;
  std::function<bool(const Candidate&)> candidate_filter;
  // What the peer is given for each candidate that passes the filter (signaling may rewrite).
  std::function<Candidate(const Candidate&)> candidate_transform;
};

class IceHarness {
 public:
  enum class Clock {
    kFake,
    // The kit keeps real time, as against an outside server whose grants run out on it: a step
    // then waits its length instead of advancing a clock.
    kReal,
  };
  explicit IceHarness(Clock clock = Clock::kFake);
  ~IceHarness();

  Thread* thread() { return thread_.get(); }
  // Makes an endpoint on the network thread (call before Start).
  IceEndpoint* AddEndpoint(const std::string& ufrag, IceRole role, bool renomination,
                           uint32_t flags, const std::vector<RelayServerConfig>& turn = {},
                           const std::string& field_trials = "", const IceConfig& config = {},
                           RelayPortFactoryInterface* relay_port_factory = nullptr);
  // Exchanges ICE parameters and starts gathering on both; candidates trickle to the peer.
  void Connect(IceEndpoint* a, IceEndpoint* b);
  // Runs `fn` on the network thread.
  template <typename F>
  auto Run(F&& fn) {
    return thread_->BlockingCall(std::forward<F>(fn));
  }
  // Advances the fake clock by `step_ms` until `done` (read on the network thread) holds or
  // `limit_ms` passed; returns the fake milliseconds it took, or -1.
  int64_t AdvanceUntil(const std::function<bool()>& done, int64_t limit_ms, int step_ms = 10);
  // With an outside server (coturn), which answers on the real clock, each step also lets as much
  // real time pass, so the fake clock never runs ahead and times out a request still in flight.
  void PaceWithRealTime(bool pace = true) { real_time_pacing_ = pace; }
  // Makes sockets on the network thread's socket server; use it there.
  SocketFactory* socket_factory() { return socket_factory_.get(); }
  IceTransportState State(IceEndpoint* e);
  void DestroyEndpoint(IceEndpoint* e);

 private:
  std::optional<ScopedFakeClock> clock_;
  bool real_time_pacing_ = false;
  std::unique_ptr<Thread> thread_;
  std::unique_ptr<PhysicalSocketFactory> socket_factory_;
  std::unique_ptr<BasicPacketSocketFactory> packet_factory_;
  std::unique_ptr<BasicNetworkManager> network_manager_;
  std::unique_ptr<BasicAsyncDnsResolverFactory> dns_factory_;
  std::vector<std::unique_ptr<IceEndpoint>> endpoints_;
};

}  // namespace webrtc
