/*
 * Checks the context built from a factory's dependencies: the threads and media engine it holds,
 * its SSRC generator under use from two threads, and its network manager and socket factory over
 * loopback. Each test fills the dependencies with the fixture's three running threads, passes them
 * to Create and then asks the context for its parts. The fixture owns the threads, and the context
 * is local to a test, so it is released before they are. Work on networks and sockets is done on
 * the network thread.
 */
#include "kit/pc/connection_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "kit/base/event.h"
#include "kit/net/async_packet_socket.h"
#include "kit/net/socket_address.h"
#include "kit/pc/peer_connection_factory_dependencies.h"
#include "kit/pc/tests/fake_video_codec_factories.h"

namespace webrtc {
namespace {

class ConnectionContextTest : public ::testing::Test {
protected:
    ConnectionContextTest()
        : network_(Thread::CreateWithSocketServer()),
          worker_(Thread::Create()),
          signaling_(Thread::Create()) {
        network_->Start();
        worker_->Start();
        signaling_->Start();
    }

    // The struct carries plain pointers, so the threads have to outlive whatever is built from it.
    PeerConnectionFactoryDependencies Dependencies() {
        PeerConnectionFactoryDependencies dependencies;
        dependencies.network_thread = network_.get();
        dependencies.worker_thread = worker_.get();
        dependencies.signaling_thread = signaling_.get();
        return dependencies;
    }

    std::unique_ptr<Thread> network_;
    std::unique_ptr<Thread> worker_;
    std::unique_ptr<Thread> signaling_;
};

TEST_F(ConnectionContextTest, HoldsTheThreadsAndMakesTheMediaEngine) {
    auto dependencies = Dependencies();
    // The factory offers VP8 alone, which makes the first video send codec checked below
    // predictable.
    dependencies.video_encoder_factory = std::make_unique<FormatListEncoderFactory>(
        std::vector<SdpVideoFormat>{SdpVideoFormat("VP8")});
    EnableMedia(dependencies);
    const Environment env = CreateEnvironment();
    auto context = ConnectionContext::Create(env, &dependencies);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->network_thread(), network_.get());
    EXPECT_EQ(context->worker_thread(), worker_.get());
    EXPECT_EQ(context->signaling_thread(), signaling_.get());
    // Compares addresses, not contents: the context must use the very same field trials object as
    // the environment passed in.
    EXPECT_EQ(&context->env().field_trials(), &env.field_trials());
    ASSERT_NE(context->media_engine(), nullptr);
    EXPECT_EQ(context->media_engine()->voice().send_codecs()[0].name, "opus");
    EXPECT_EQ(context->media_engine()->video().send_codecs()[0].name, "VP8");
    EXPECT_NE(context->media_factory(), nullptr);
}

TEST_F(ConnectionContextTest, WithoutMediaFactoryHasNoMediaEngine) {
    // EnableMedia is not called here, and that call is what makes the difference: both media
    // getters then give null.
    auto dependencies = Dependencies();
    auto context = ConnectionContext::Create(CreateEnvironment(), &dependencies);
    EXPECT_EQ(context->media_engine(), nullptr);
    EXPECT_EQ(context->media_factory(), nullptr);
}

TEST_F(ConnectionContextTest, SsrcGeneratorNeverRepeatsAcrossThreads) {
    auto dependencies = Dependencies();
    auto context = ConnectionContext::Create(CreateEnvironment(), &dependencies);
    std::vector<uint32_t> from_worker;
    std::vector<uint32_t> from_network;
    Event worker_done;
    Event network_done;
    worker_->PostTask([&] {
        // Each thread fills its own vector, so the generator is the only thing they share. The
        // vectors are read after the events are set.
        for (int i = 0; i < 2000; ++i) from_worker.push_back(context->ssrc_generator()->GenerateId());
        worker_done.Set();
    });
    network_->PostTask([&] {
        for (int i = 0; i < 2000; ++i) from_network.push_back(context->ssrc_generator()->GenerateId());
        network_done.Set();
    });
    ASSERT_TRUE(worker_done.Wait(TimeDelta::Seconds(30)));
    ASSERT_TRUE(network_done.Wait(TimeDelta::Seconds(30)));
    std::set<uint32_t> all(from_worker.begin(), from_worker.end());
    all.insert(from_network.begin(), from_network.end());
    // A set drops duplicates, so one repeat within a thread or between the two would bring 2000 +
    // 2000 below 4000. Zero must not be handed out either.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(all.count(0), 0u);
}

// Needs SONORIX_LOOPBACK_ONLY=1, as every test runs.
TEST_F(ConnectionContextTest, NetworkPartsWorkOnTheNetworkThreadOverLoopbackOnly) {
    ASSERT_TRUE(LoopbackOnly()) << "run with SONORIX_LOOPBACK_ONLY=1";
    auto dependencies = Dependencies();
    auto context = ConnectionContext::Create(CreateEnvironment(), &dependencies);
    Event received;
    // Declared outside the blocking call so that the sockets stay open while the test thread waits
    // for the packet.
    std::unique_ptr<AsyncPacketSocket> a;
    std::unique_ptr<AsyncPacketSocket> b;
    network_->BlockingCall([&] {
        NetworkManager* manager = context->default_network_manager();
        manager->StartUpdating();
        const auto networks = manager->GetNetworks();
        ASSERT_FALSE(networks.empty());
        for (const Network* network : networks) {
            EXPECT_EQ(network->type(), ADAPTER_TYPE_LOOPBACK) << network->ToString();
        }
        PacketSocketFactory* sockets = context->default_socket_factory();
        // Port 0 lets the system pick a free port; GetLocalAddress later gives the real one to
        // send to.
        a = sockets->CreateUdpSocket(SocketAddress("127.0.0.1", 0), 0, 0);
        b = sockets->CreateUdpSocket(SocketAddress("127.0.0.1", 0), 0, 0);
        ASSERT_TRUE(a && b);
        // Registered before the send, so the packet cannot arrive unheard.
        b->RegisterReceivedPacketCallback(
            [&](AsyncPacketSocket*, const ReceivedIpPacket&) { received.Set(); });
        const uint8_t byte = 7;
        EXPECT_EQ(a->SendTo(&byte, 1, b->GetLocalAddress(), PacketOptions()), 1);
    });
    // Delivered by the network thread's socket server, which the factory's sockets live on.
    EXPECT_TRUE(received.Wait(TimeDelta::Seconds(30)));
    // The sockets belong to the network thread, so they are closed there and not by the test
    // thread at the end of the scope.
    network_->BlockingCall([&] {
        a.reset();
        b.reset();
    });
}

}  // namespace
}  // namespace webrtc
