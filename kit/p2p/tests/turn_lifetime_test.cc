// Relayed calls through coturn servers that grant allocations of 30 s and of 20 s only, for more
// than a minute of real time: each side's allocation must be refreshed before it runs out, or
// the relay stops carrying packets half a minute in. The calls run side by side, and the test on
// its own beside the other tests, since it takes over a minute whatever it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/p2p/connection.h"
#include "kit/p2p/tests/ice_endpoint.h"
#include "kit/p2p/tests/turn_server.h"
#include "kit/p2p/turn_port.h"

namespace webrtc {
namespace {

constexpr uint32_t kRelayOnly =
    PORTALLOCATOR_DISABLE_UDP | PORTALLOCATOR_DISABLE_STUN | PORTALLOCATOR_DISABLE_TCP;
constexpr int64_t kConnectLimitMs = 15000;
// Past two of the longer lifetime.
constexpr auto kCallLength = std::chrono::seconds(65);
// A packet each way every 100 ms or more; of each 50 of them (5 s or more), at least half must
// arrive.
constexpr auto kPacketInterval = std::chrono::milliseconds(100);
constexpr int kPacketsPerWindow = 50;

// Two relay-only endpoints through one coturn whose allocations last `lifetime_s` at most. The
// kit keeps real time, as coturn does: its grants run out on the real clock, and so must the
// client's refreshes be due (a fake clock stands in for it only up to a step).
struct RelayedCall {
  explicit RelayedCall(int lifetime_s) : lifetime_s(lifetime_s) {}

  ::testing::AssertionResult Start() {
    if (!server.Start({"--max-allocate-lifetime=" + std::to_string(lifetime_s)})) {
      return ::testing::AssertionFailure() << "coturn did not start; log: " << server.log_path();
    }
    const RelayServerConfig turn("127.0.0.1", server.port(), TurnServerProcess::kUser,
                                 TurnServerProcess::kPassword, PROTO_UDP);
    a = h.AddEndpoint("aaaa", ICEROLE_CONTROLLING, true, kRelayOnly, {turn});
    b = h.AddEndpoint("bbbb", ICEROLE_CONTROLLED, true, kRelayOnly, {turn});
    h.Connect(a, b);
    return ::testing::AssertionSuccess();
  }
  bool Connected() {
    return h.AdvanceUntil(
               [&] {
                 return a->channel->GetIceTransportState() == IceTransportState::kConnected &&
                        b->channel->GetIceTransportState() == IceTransportState::kConnected &&
                        a->channel->selected_connection()->writable() &&
                        b->channel->selected_connection()->writable();
               },
               kConnectLimitMs) >= 0;
  }
  void Send(int n) {
    h.Run([&] {
      const std::string packet = std::to_string(n);
      for (IceEndpoint* e : {a, b}) {
        e->channel->SendPacket(packet.data(), packet.size(), PacketOptions(), 0);
      }
    });
  }

  const int lifetime_s;
  TurnServerProcess server;
  IceHarness h{IceHarness::Clock::kReal};
  IceEndpoint* a = nullptr;
  IceEndpoint* b = nullptr;
};

// Which of the packets 0 .. sent - 1 `e` received.
std::vector<bool> Arrived(IceEndpoint* e, int sent) {
  std::vector<bool> arrived(static_cast<size_t>(sent), false);
  for (const std::string& packet : e->received) {
    const int n = std::stoi(packet);
    if (n >= 0 && n < sent) arrived[static_cast<size_t>(n)] = true;
  }
  return arrived;
}

// 30 s as such a server is set up in use; 20 s is also less than the half minute after which
// a refresh used to be sent at the soonest.
TEST(TurnLifetimeTest, RelayedCallsOutlastShortAllocationLifetimes) {
  std::vector<std::unique_ptr<RelayedCall>> calls;
  for (const int lifetime_s : {30, 20}) {
    calls.push_back(std::make_unique<RelayedCall>(lifetime_s));
    ASSERT_TRUE(calls.back()->Start());
  }
  for (const auto& call : calls) {
    ASSERT_TRUE(call->Connected()) << call->lifetime_s << " s lifetimes";
    call->h.Run([&] {
      for (IceEndpoint* e : {call->a, call->b}) {
        EXPECT_TRUE(e->channel->selected_connection()->local_candidate().is_relay());
        e->received.clear();
      }
    });
  }

  // The kit's threads run on their own on the real clock: the test only sends and waits.
  const auto end = std::chrono::steady_clock::now() + kCallLength;
  int packets = 0;
  for (; std::chrono::steady_clock::now() < end; ++packets) {
    for (const auto& call : calls) call->Send(packets);
    std::this_thread::sleep_for(kPacketInterval);
  }
  // The last ones are on their way.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  for (const auto& call : calls) {
    call->h.Run([&] {
      for (IceEndpoint* e : {call->a, call->b}) {
        SCOPED_TRACE(std::to_string(call->lifetime_s) + " s lifetimes, at " +
                     (e == call->a ? "a" : "b"));
        const std::vector<bool> arrived = Arrived(e, packets);
        for (int first = 0; first < packets; first += kPacketsPerWindow) {
          const int last = std::min(first + kPacketsPerWindow, packets);
          const int count =
              static_cast<int>(std::count(arrived.begin() + first, arrived.begin() + last, true));
          EXPECT_GE(count, (last - first) / 2) << "packets " << first << " to " << last - 1;
        }
        const Connection* selected = e->channel->selected_connection();
        if (selected == nullptr) {
          ADD_FAILURE() << "no pair left";
          continue;
        }
        EXPECT_EQ(static_cast<const TurnPort*>(selected->port())->state(), TurnPort::STATE_READY);
      }
    });
  }
}

}  // namespace
}  // namespace webrtc
