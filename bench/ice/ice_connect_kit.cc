// Time from handing over the gathered candidates to ICE connected, for two kit ICE channels on
// loopback, on the real clock. Both sides know each other's ICE parameters and have finished
// gathering before the clock starts, as in ice_connect_wrtc.js, so that both time the same work:
// connectivity checks and nomination.
// Prints one line "kit_ice_connect_ms <median> <min> <max> <runs>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/event.h"
#include "kit/base/thread.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/p2p_transport_channel.h"

namespace {

using namespace webrtc;

constexpr int kDefaultRuns = 20;
// Applies to gathering and to connecting separately, so a single run can take up to about 20 s.
constexpr TimeDelta kRunLimit = TimeDelta::Seconds(10);

// The channel uses the allocator through a raw pointer and so must be destroyed before it. The
// parameters are kept because the other side needs them as its remote ones.
struct Side {
  std::unique_ptr<BasicPortAllocator> allocator;
  std::unique_ptr<P2PTransportChannel> channel;
  IceParameters parameters;
};

// Shared by all runs, so socket and network setup happens once. Each later member or allocator
// points into these objects, which must outlive every Side.
struct Stack {
  Environment env = CreateEnvironment();
  std::unique_ptr<PhysicalSocketFactory> socket_factory;
  std::unique_ptr<BasicPacketSocketFactory> packet_factory;
  std::unique_ptr<BasicNetworkManager> network_manager;
};

// Builds one end without starting it; call it on the network thread. The password is derived from
// the ufrag: "aaaa" gives 26 characters, above ICE's minimum of 22.
void MakeSide(Stack& net, Side& side, const char* ufrag, IceRole role) {
  side.allocator = std::make_unique<BasicPortAllocator>(net.env, net.network_manager.get(),
                                                        net.packet_factory.get());
  side.allocator->set_flags(PORTALLOCATOR_DISABLE_TCP);
  side.allocator->Initialize();
  IceTransportInit init(net.env);
  init.set_port_allocator(side.allocator.get());
  side.channel = P2PTransportChannel::Create("bench", 1, std::move(init));
  side.parameters = IceParameters(ufrag, std::string(ufrag) + "-bench-password-012345", false);
  side.channel->SetIceParameters(side.parameters);
  side.channel->SetIceRole(role);
}

// One run: both sides gather with the other's parameters known; the gathered candidates are
// handed over at t0; returns milliseconds until both are connected.
double RunOnce(Thread* thread, Stack& net) {
  Side a, b;
  Event gathered;
  Event done;
  std::vector<Candidate> from_a, from_b;
  std::chrono::steady_clock::time_point start;
  thread->BlockingCall([&] {
    MakeSide(net, a, "aaaa", ICEROLE_CONTROLLING);
    MakeSide(net, b, "bbbb", ICEROLE_CONTROLLED);
    for (auto [side, held] : {std::pair{&a, &from_a}, std::pair{&b, &from_b}}) {
      // Candidates are held back instead of being passed on, so neither side has an address to
      // check before the clock starts.
      side->channel->SubscribeCandidateGathered(
          [held](IceTransportInternal*, const Candidate& c) { held->push_back(c); });
      side->channel->SignalGatheringState.AddReceiver(&gathered, [&](IceTransportInternal*) {
        // Each side's notice looks at both states, so the event is set by whichever side finishes
        // last.
        if (a.channel->gathering_state() == kIceGatheringComplete &&
            b.channel->gathering_state() == kIceGatheringComplete) {
          gathered.Set();
        }
      });
      side->channel->SubscribeIceTransportStateChanged([&](IceTransportInternal*) {
        if (a.channel->GetIceTransportState() == IceTransportState::kConnected &&
            b.channel->GetIceTransportState() == IceTransportState::kConnected) {
          done.Set();
        }
      });
    }
    // Set after all subscriptions and before gathering, so that no candidate or state change goes
    // unseen.
    a.channel->SetRemoteIceParameters(b.parameters);
    b.channel->SetRemoteIceParameters(a.parameters);
    a.channel->MaybeStartGathering();
    b.channel->MaybeStartGathering();
  });
  if (!gathered.Wait(kRunLimit)) return -1;
  thread->BlockingCall([&] {
    // Read on the network thread, right before the first candidate is added, so the hop to that
    // thread is not counted.
    start = std::chrono::steady_clock::now();
    for (const Candidate& c : from_a) b.channel->AddRemoteCandidate(c);
    for (const Candidate& c : from_b) a.channel->AddRemoteCandidate(c);
  });
  // The connected handler sets the event on the network thread; the time is read here after
  // waking, so it includes that wake-up. After a timeout the time is discarded and -1 returned.
  const bool ok = done.Wait(kRunLimit);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The channels' callbacks refer to this function's locals, so the channels must be gone before
  // it returns. They go on the thread they work on, ahead of the allocators they use.
  thread->BlockingCall([&] {
    a.channel.reset();
    b.channel.reset();
    a.allocator.reset();
    b.allocator.reset();
  });
  return ok ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and, like a negative count, is raised to 1, so the list
  // of times below can't be empty.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
  std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
  thread->Start();
  Stack net;
  // The factories are created on the thread whose socket server they use, before any run starts.
  thread->BlockingCall([&] {
    net.socket_factory = std::make_unique<PhysicalSocketFactory>(thread->socketserver());
    net.packet_factory = std::make_unique<BasicPacketSocketFactory>(net.socket_factory.get());
    net.network_manager = std::make_unique<BasicNetworkManager>();
  });
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double ms = RunOnce(thread.get(), net);
    if (ms < 0) {
      std::fprintf(stderr, "run %d did not connect\n", i);
      return 1;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  // After sorting, the first and last entries are the minimum and maximum. With 20 runs the median
  // is index 10, the upper of the two middle values.
  std::printf("kit_ice_connect_ms %.2f %.2f %.2f %d\n", times[times.size() / 2], times.front(),
              times.back(), runs);
  // Released in reverse order of creation, and before Stop, while the thread can still run the
  // call.
  thread->BlockingCall([&] {
    net.network_manager.reset();
    net.packet_factory.reset();
    net.socket_factory.reset();
  });
  thread->Stop();
  return 0;
}
