/*
 * Runs the packet sockets, the DNS resolver and the network manager against the real loopback
 * interface, and the two TCP framings against a stub socket. The loopback tests do their socket
 * work inside BlockingCall() on a network thread, then wait on an Event from the test thread, then
 * go back to check and destroy. The framing tests need no thread, since they pass bytes straight
 * to ProcessInput() and look at what a Collector gathered.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kit/net/async_tcp_socket.h"
#include "kit/net/async_udp_socket.h"
#include "kit/net/network.h"
#include "kit/net/tests/net_test_support.h"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(AsyncUdpSocketTest, SendsAndReceivesOnLoopback) {
  NetworkThread net;
  Event received;
  Bytes got;
  SocketAddress got_from;
  int64_t sent_id = -1;
  std::unique_ptr<AsyncPacketSocket> a, b;
  // BlockingCall() returns after the lambda has run, so capturing locals by reference is fine. The
  // packet callback set inside it runs later, so what it refers to has to live in the test body.
  net.thread->BlockingCall([&] {
    a = net.packet_factory->CreateUdpSocket(SocketAddress("127.0.0.1", 0), 0, 0);
    b = net.packet_factory->CreateUdpSocket(SocketAddress("127.0.0.1", 0), 0, 0);
    ASSERT_TRUE(a && b);
    // Binding to port 0 lets the OS pick a free port, which then has to be read back from the
    // socket.
    EXPECT_NE(a->GetLocalAddress().port(), 0);
    b->RegisterReceivedPacketCallback([&](AsyncPacketSocket*, const ReceivedIpPacket& p) {
      // The bytes are copied out because the check runs after the callback has returned.
      got.assign(p.payload().begin(), p.payload().end());
      got_from = p.source_address();
      EXPECT_TRUE(p.arrival_time().has_value());
      received.Set();
    });
    a->SignalSentPacket.AddReceiver(&sent_id, [&](AsyncPacketSocket*, const SentPacketInfo& s) {
      sent_id = s.packet_id;
    });
    PacketOptions options;
    options.packet_id = 42;
    const Bytes payload = ToBytes("hello");
    EXPECT_EQ(a->SendTo(payload.data(), payload.size(), b->GetLocalAddress(), options), 5);
  });
  // The wait is on the test thread; inside BlockingCall() it would hold up the very thread that
  // has to read the packet.
  ASSERT_TRUE(received.Wait(kLoopbackWait));
  net.thread->BlockingCall([&] {
    EXPECT_EQ(got, ToBytes("hello"));
    EXPECT_EQ(got_from, a->GetLocalAddress());
    EXPECT_EQ(sent_id, 42);
    // Reset here because sockets must be destroyed on the network thread, while the locals
    // themselves go out of scope on the test thread.
    a.reset();
    b.reset();
  });
}

TEST(AsyncUdpSocketTest, BindsWithinPortRange) {
  NetworkThread net;
  net.thread->BlockingCall([&] {
    auto first = net.packet_factory->CreateUdpSocket(SocketAddress("127.0.0.1", 0), 0, 0);
    ASSERT_TRUE(first);
    // first stays open until the lambda ends, so its port is still bound when a range of just that
    // port is asked for.
    const uint16_t taken = first->GetLocalAddress().port();
    // The only port of the range is taken: no socket.
    EXPECT_EQ(net.packet_factory->CreateUdpSocket(SocketAddress("127.0.0.1", 0), taken, taken),
              nullptr);
  });
}

// Collects what a socket delivers.
struct Collector {
  void Attach(AsyncPacketSocket* s) {
    // The callback keeps a pointer to this collector, which must therefore outlive the deliveries.
    s->RegisterReceivedPacketCallback([this](AsyncPacketSocket*, const ReceivedIpPacket& p) {
      packets.emplace_back(p.payload().begin(), p.payload().end());
      // Fires once, when the count reaches expected. Left at 0 it does not match, since a packet
      // has just been added; the ProcessInput() tests use it that way.
      if (packets.size() == expected) done.Set();
    });
  }
  std::vector<Bytes> packets;
  size_t expected = 0;
  Event done;
};

TEST(AsyncTcpSocketTest, FramesPacketsOverLoopback) {
  NetworkThread net;
  std::unique_ptr<AsyncListenSocket> server;
  std::unique_ptr<AsyncPacketSocket> accepted, client;
  Collector at_server;
  at_server.expected = 3;
  Event connected;
  net.thread->BlockingCall([&] {
    server = net.packet_factory->CreateServerTcpSocket(SocketAddress("127.0.0.1", 0), 0, 0, 0);
    ASSERT_TRUE(server);
    server->on_new_connection = [&](AsyncListenSocket*, std::unique_ptr<AsyncPacketSocket> s) {
      accepted = std::move(s);
      // Attached inside the callback, so the receiver is in place before control goes back to the
      // network thread's loop.
      at_server.Attach(accepted.get());
    };
    client = net.packet_factory->CreateClientTcpSocket(SocketAddress("127.0.0.1", 0),
                                                       server->GetLocalAddress(), {});
    ASSERT_TRUE(client);
    client->SignalConnect.AddReceiver(&connected, [&](AsyncPacketSocket*) { connected.Set(); });
  });
  ASSERT_TRUE(connected.Wait(kLoopbackWait));
  net.thread->BlockingCall([&] {
    EXPECT_EQ(client->GetState(), AsyncPacketSocket::STATE_CONNECTED);
    const Bytes big(3000, 0xAB);
    // The empty packet must arrive as a packet of its own, which is why the server expects three.
    // Send() reports the payload size without the framing.
    for (const Bytes& p : {ToBytes("one"), Bytes{}, big}) {
      EXPECT_EQ(client->Send(p.data(), p.size(), {}), static_cast<int>(p.size()));
    }
    // 70000 is more than 65535, the largest length a two-byte prefix can hold, so the packet must
    // be refused.
    const Bytes too_big(70000, 1);
    EXPECT_EQ(client->Send(too_big.data(), too_big.size(), {}), -1);
  });
  ASSERT_TRUE(at_server.done.Wait(kLoopbackWait));
  net.thread->BlockingCall([&] {
    ASSERT_EQ(at_server.packets.size(), 3u);
    EXPECT_EQ(at_server.packets[0], ToBytes("one"));
    EXPECT_TRUE(at_server.packets[1].empty());
    EXPECT_EQ(at_server.packets[2], Bytes(3000, 0xAB));
    // The two ends must describe the same connection, each seeing the other's address.
    EXPECT_EQ(accepted->GetRemoteAddress(), client->GetLocalAddress());
    client.reset();
    accepted.reset();
    server.reset();
  });
}

TEST(AsyncTcpSocketTest, ReportsClose) {
  NetworkThread net;
  std::unique_ptr<AsyncListenSocket> server;
  std::unique_ptr<AsyncPacketSocket> accepted, client;
  Event accepted_event, closed;
  net.thread->BlockingCall([&] {
    server = net.packet_factory->CreateServerTcpSocket(SocketAddress("127.0.0.1", 0), 0, 0, 0);
    server->on_new_connection = [&](AsyncListenSocket*, std::unique_ptr<AsyncPacketSocket> s) {
      accepted = std::move(s);
      accepted->SubscribeCloseEvent(&closed, [&](AsyncPacketSocket*, int) { closed.Set(); });
      accepted_event.Set();
    };
    client = net.packet_factory->CreateClientTcpSocket({}, server->GetLocalAddress(), {});
  });
  // Waits until the server side has subscribed to the close event; dropping the client earlier
  // could close the connection before there was a listener.
  ASSERT_TRUE(accepted_event.Wait(kLoopbackWait));
  net.thread->BlockingCall([&] { client.reset(); });
  ASSERT_TRUE(closed.Wait(kLoopbackWait));
  net.thread->BlockingCall([&] {
    accepted.reset();
    server.reset();
  });
}

// A socket that is never connected: enough to drive ProcessInput directly.
class IdleSocket : public Socket {
 public:
  SocketAddress GetLocalAddress() const override { return SocketAddress("127.0.0.1", 1); }
  SocketAddress GetRemoteAddress() const override { return SocketAddress("127.0.0.1", 2); }
  int Bind(const SocketAddress&) override { return 0; }
  int Connect(const SocketAddress&) override { return 0; }
  int Send(const void*, size_t size) override { return static_cast<int>(size); }
  int SendTo(const void*, size_t size, const SocketAddress&) override {
    return static_cast<int>(size);
  }
  // Reads fail, so the only input the framing code gets is what a test hands to ProcessInput().
  int Recv(void*, size_t, int64_t*) override { return -1; }
  int RecvFrom(void*, size_t, SocketAddress*, int64_t*) override { return -1; }
  int Listen(int) override { return 0; }
  std::unique_ptr<Socket> Accept(SocketAddress*) override { return nullptr; }
  int Close() override { return 0; }
  int GetError() const override { return 0; }
  void SetError(int) override {}
  ConnState GetState() const override { return CS_CONNECTED; }
  int GetOption(Option, int*) override { return -1; }
  int SetOption(Option, int) override { return -1; }
};

TEST(AsyncTcpSocketTest, Rfc4571InputSplitsAndWaits) {
  AsyncTCPSocket socket(std::make_unique<IdleSocket>());
  Collector c;
  c.Attach(&socket);
  const Bytes stream = {0, 2, 'h', 'i', 0, 3, 'a', 'b', 'c', 0, 5, 'x'};
  // The first two frames take 2+2 and 2+3 bytes, 9 in all. The third announces 5 bytes but has 1,
  // so its 3 bytes are left for a later call.
  EXPECT_EQ(socket.ProcessInput(stream.data(), stream.size()), 9u);
  ASSERT_EQ(c.packets.size(), 2u);
  EXPECT_EQ(c.packets[0], ToBytes("hi"));
  EXPECT_EQ(c.packets[1], ToBytes("abc"));
  // A single byte is not even a whole length prefix, so nothing is consumed.
  EXPECT_EQ(socket.ProcessInput(stream.data(), 1), 0u);
}

TEST(AsyncTcpSocketTest, StunFramingSplitsMessagesAndChannelData) {
  AsyncStunTCPSocket socket(std::make_unique<IdleSocket>());
  Collector c;
  c.Attach(&socket);
  // A STUN header with 4 bytes of attributes, then channel data of 5 bytes padded to 8.
  Bytes stream = {0x00, 0x01, 0x00, 0x04, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8,
                  9,    10,   11,   12,   0xAA, 0xBB, 0xCC, 0xDD};
  // The 4-byte header and 5 bytes of data make 9, which is padded to 12 on the stream.
  const Bytes channel = {0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
  stream.insert(stream.end(), channel.begin(), channel.end());
  // Without the padding the channel data is not complete yet.
  EXPECT_EQ(socket.ProcessInput(stream.data(), stream.size() - 1), 24u);
  // The whole stream is passed again, so the STUN message is delivered a second time and the
  // channel data becomes the third packet.
  EXPECT_EQ(socket.ProcessInput(stream.data(), stream.size()), stream.size());
  ASSERT_EQ(c.packets.size(), 3u);
  // The length field of 4 counts only what follows the 20-byte STUN header, which gives 24.
  EXPECT_EQ(c.packets[0].size(), 24u);
  // The delivered packet keeps the channel header but not the 3 bytes of padding.
  EXPECT_EQ(c.packets[2], Bytes(channel.begin(), channel.begin() + 9));
}

TEST(AsyncDnsResolverTest, ResolvesOnTheCallingThread) {
  NetworkThread net;
  Event done;
  std::unique_ptr<AsyncDnsResolverInterface> resolver;
  bool on_network_thread = false;
  net.thread->BlockingCall([&] {
    resolver = net.packet_factory->CreateAsyncDnsResolver();
    resolver->Start(SocketAddress("localhost", 3478), AF_INET, [&] {
      // Recorded inside the callback, since it has to run on the thread that called Start().
      on_network_thread = net.thread->IsCurrent();
      done.Set();
    });
  });
  ASSERT_TRUE(done.Wait(kLoopbackWait));
  net.thread->BlockingCall([&] {
    EXPECT_TRUE(on_network_thread);
    EXPECT_EQ(resolver->result().GetError(), 0);
    SocketAddress resolved;
    ASSERT_TRUE(resolver->result().GetResolvedAddress(AF_INET, &resolved));
    EXPECT_TRUE(resolved.IsLoopbackIP());
    // The result carries the name and port given to Start() along with the IP that was found.
    EXPECT_EQ(resolved.hostname(), "localhost");
    EXPECT_EQ(resolved.port(), 3478);
    resolver.reset();
  });
}

TEST(AsyncDnsResolverTest, DestroyedResolverNeverCallsBack) {
  NetworkThread net;
  bool called = false;
  Event second_done;
  std::unique_ptr<AsyncDnsResolverInterface> second;
  net.thread->BlockingCall([&] {
    auto first = net.packet_factory->CreateAsyncDnsResolver();
    first->Start(SocketAddress("localhost", 1), [&] { called = true; });
    // Start and destruction happen in one task, so nothing else can run on the network thread
    // between them.
    first.reset();
    // A later lookup of the same name; by its end the first one has usually finished too.
    second = net.packet_factory->CreateAsyncDnsResolver();
    second->Start(SocketAddress("localhost", 1), [&] { second_done.Set(); });
  });
  ASSERT_TRUE(second_done.Wait(kLoopbackWait));
  net.thread->BlockingCall([&] {
    // Read on the network thread, behind whatever was queued there before.
    EXPECT_FALSE(called);
    second.reset();
  });
}

TEST(NetworkManagerTest, LoopbackOnlyOffersOnlyLoopback) {
  for (const bool loopback_only : {true, false}) {
    if (loopback_only) {
      // Set before the manager is made, so it holds no matter when the manager reads it.
      setenv(kLoopbackOnlyEnv, "1", 1);
    } else {
      unsetenv(kLoopbackOnlyEnv);
    }
    BasicNetworkManager manager;
    int changes = 0;
    manager.SignalNetworksChanged.AddReceiver(&changes, [&] { ++changes; });
    manager.StartUpdating();
    bool has_v4_loopback = false;
    for (const Network* n : manager.GetNetworks()) {
      // One comparison covers both passes: each listed network must be loopback in the first and
      // none may be in the second.
      EXPECT_EQ(n->type() == ADAPTER_TYPE_LOOPBACK, loopback_only) << n->ToString();
      EXPECT_NE(n->id(), 0);
      for (const IPAddress& ip : n->GetIPs()) {
        EXPECT_EQ(IPIsLoopback(ip), loopback_only) << ip.ToString();
        has_v4_loopback |= ip == GetLoopbackIP(AF_INET);
      }
    }
    if (loopback_only) {
      EXPECT_TRUE(has_v4_loopback);
      // The notice has already come when StartUpdating() returns, so no wait is needed.
      EXPECT_EQ(changes, 1);
      // Nothing changed: no second notice, ids kept.
      const uint16_t id = manager.GetNetworks().front()->id();
      manager.StartUpdating();
      EXPECT_EQ(changes, 1);
      EXPECT_EQ(manager.GetNetworks().front()->id(), id);
      IPAddress def;
      ASSERT_TRUE(manager.GetDefaultLocalAddress(AF_INET, &def));
      EXPECT_TRUE(IPIsLoopback(def));
    }
  }
  // The last pass removed the variable; this puts it back for tests that run later in the same
  // process.
  setenv(kLoopbackOnlyEnv, "1", 1);
}

}  // namespace
}  // namespace webrtc
