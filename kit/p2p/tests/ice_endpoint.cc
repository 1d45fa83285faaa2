/*
 * Runs complete ICE endpoints against each other on one network thread and moves time forward for
 * them. AddEndpoint builds an allocator and a channel whose callbacks record events and hand
 * gathered candidates straight to the peer's channel. Connect then links two endpoints and starts
 * gathering, and AdvanceUntil steps the clock and polls the sockets until a condition holds.
 * Endpoint objects are touched inside blocking calls on that thread.
 */
#include "kit/p2p/tests/ice_endpoint.h"

#include <chrono>
#include <thread>

namespace webrtc {
namespace {

constexpr int kLoopbackRounds = 4;

}  // namespace

IceHarness::IceHarness(Clock clock) {
  // The fake clock is installed before the thread is created, so the thread never sees real time
  // first.
  if (clock == Clock::kFake) {
    clock_.emplace();
    // Time zero would read as "never" to the checks' bookkeeping.
    clock_->SetTime(Timestamp::Seconds(1000));
  }
  thread_ = Thread::CreateWithSocketServer();
  thread_->Start();
  thread_->BlockingCall([this] {
    socket_factory_ = std::make_unique<PhysicalSocketFactory>(thread_->socketserver());
    packet_factory_ = std::make_unique<BasicPacketSocketFactory>(socket_factory_.get());
    network_manager_ = std::make_unique<BasicNetworkManager>();
    dns_factory_ = std::make_unique<BasicAsyncDnsResolverFactory>();
  });
}

IceHarness::~IceHarness() {
  thread_->BlockingCall([this] {
    // Endpoints go first because their allocators and channels hold plain pointers to the
    // factories and the network manager, which then go in reverse order of creation.
    endpoints_.clear();
    network_manager_.reset();
    packet_factory_.reset();
    socket_factory_.reset();
  });
  thread_->Stop();
}

IceEndpoint* IceHarness::AddEndpoint(const std::string& ufrag, IceRole role, bool renomination,
                                     uint32_t flags, const std::vector<RelayServerConfig>& turn,
                                     const std::string& field_trials, const IceConfig& config,
                                     RelayPortFactoryInterface* relay_port_factory) {
  // Each endpoint has its own heap allocation, so the raw pointer held by the callbacks and the
  // caller survives growth of the vector.
  auto e = std::make_unique<IceEndpoint>();
  IceEndpoint* raw = e.get();
  endpoints_.push_back(std::move(e));
  thread_->BlockingCall([&] {
    raw->env = std::make_unique<Environment>(
        CreateEnvironment(std::make_unique<FieldTrials>(field_trials)));
    raw->allocator = std::make_unique<BasicPortAllocator>(
        *raw->env, network_manager_.get(), packet_factory_.get(), nullptr, relay_port_factory);
    raw->allocator->set_flags(flags);
    raw->allocator->Initialize();
    raw->allocator->SetConfiguration({}, turn, 0, NO_PRUNE);
    IceTransportInit init(*raw->env);
    init.set_port_allocator(raw->allocator.get());
    init.set_async_dns_resolver_factory(dns_factory_.get());
    raw->channel = P2PTransportChannel::Create("transport", 0, std::move(init));
    raw->channel->SetIceConfig(config);
    // The suffix alone has 23 characters, so the password passes ICE's minimum of 22 with any
    // ufrag.
    raw->parameters = IceParameters(ufrag, ufrag + "-password-0123456789abc", renomination);
    raw->channel->SetIceParameters(raw->parameters);
    raw->channel->SetIceRole(role);
    // `gathered` keeps the candidate as it was before filter and transform. With no peer set, it
    // is only recorded and not sent later.
    raw->channel->SubscribeCandidateGathered([raw](IceTransportInternal*, const Candidate& c) {
      raw->gathered.push_back(c);
      if (raw->peer && (!raw->candidate_filter || raw->candidate_filter(c))) {
        raw->peer->channel->AddRemoteCandidate(raw->candidate_transform ? raw->candidate_transform(c)
                                                                        : c);
      }
    });
    raw->channel->SignalCandidateError.AddReceiver(
        raw, [raw](IceTransportInternal*, const IceCandidateErrorEvent& e) {
          raw->candidate_errors.push_back(e);
        });
    raw->channel->SubscribeRoleConflict([raw](IceTransportInternal* t) {
      ++raw->role_conflicts;
      if (raw->flip_role_on_conflict) {
        t->SetIceRole(t->GetIceRole() == ICEROLE_CONTROLLING ? ICEROLE_CONTROLLED
                                                             : ICEROLE_CONTROLLING);
      }
    });
    raw->channel->RegisterReceivedPacketCallback(
        raw, [raw](PacketTransportInternal*, const ReceivedIpPacket& p) {
          raw->received.emplace_back(p.payload().begin(), p.payload().end());
        });
  });
  return raw;
}

// Peers and remote parameters are set on both sides before either gathers, since a candidate may
// be handed over as soon as gathering starts.
void IceHarness::Connect(IceEndpoint* a, IceEndpoint* b) {
  thread_->BlockingCall([&] {
    a->peer = b;
    b->peer = a;
    a->channel->SetRemoteIceParameters(b->parameters);
    b->channel->SetRemoteIceParameters(a->parameters);
    a->channel->MaybeStartGathering();
    b->channel->MaybeStartGathering();
  });
}

// The condition is tested before the first step and again at the limit itself: with limit 20 and
// step 10 it is read at 0, 10 and 20.
int64_t IceHarness::AdvanceUntil(const std::function<bool()>& done, int64_t limit_ms,
                                 int step_ms) {
  for (int64_t elapsed = 0; elapsed <= limit_ms; elapsed += step_ms) {
    if (thread_->BlockingCall(done)) return elapsed;
    // Real time passes before the fake clock moves, so the fake clock doesn't get ahead of an
    // outside server.
    if (real_time_pacing_ || !clock_)
      std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    if (clock_) clock_->AdvanceTime(TimeDelta::Millis(step_ms));
    // Lets the tasks the advance made due run, then reads what they sent over loopback before
    // fake time moves on. The thread runs the tasks posted to it before it polls its sockets,
    // so on a loaded machine a packet would otherwise be read steps (hundreds of fake
    // milliseconds) after it was sent. A check, its response and the triggered check it may
    // bring each take one round.
    thread_->BlockingCall([] {});
    for (int round = 0; round < kLoopbackRounds; ++round) {
      // A zero wait handles what is ready and returns at once.
      thread_->BlockingCall([this] { thread_->socketserver()->Wait(TimeDelta::Zero(), true); });
    }
  }
  return -1;
}

IceTransportState IceHarness::State(IceEndpoint* e) {
  return thread_->BlockingCall([e] { return e->channel->GetIceTransportState(); });
}

// Clears the peer's link first, so its later candidates aren't handed to a channel that is gone.
// The IceEndpoint itself stays in the list, and what it recorded can still be read.
void IceHarness::DestroyEndpoint(IceEndpoint* e) {
  thread_->BlockingCall([e] {
    if (e->peer) e->peer->peer = nullptr;
    e->channel.reset();
    e->allocator.reset();
    e->env.reset();
  });
}

}  // namespace webrtc
