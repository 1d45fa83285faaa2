/*
 * Drives the epoll socket server directly through pipes, then through a network thread that uses
 * one as its event loop. A descriptor is registered with an interest mask and a handler, and
 * Wait() runs the handlers of whatever is ready. In the direct tests handlers run on the test's
 * own thread, inside Wait(). In the network tests registration and removal go through
 * BlockingCall, so they happen on the thread that polls. A descriptor must be removed before the
 * objects its handler refers to are gone.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/epoll_socket_server.h"
#include "kit/base/event.h"
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"

namespace webrtc {
namespace {

// Bounds waits that should end almost at once, so just a failing run takes this long.
constexpr TimeDelta kSocketTestDeadline = TimeDelta::Seconds(10);

// A pipe whose ends close with the object.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    // Storing -1 keeps the destructor from closing the number a second time, when it might already
    // belong to another descriptor.
    void CloseWriter() {
        close(fds[1]);
        fds[1] = -1;
    }
    int reader() const { return fds[0]; }
    int writer() const { return fds[1]; }
    int fds[2] = {-1, -1};
};

TEST(EpollSocketServer, RunsTheHandlerOfAReadyDescriptor) {
    EpollSocketServer server;
    Pipe p;
    std::vector<uint32_t> events;
    ASSERT_TRUE(server.AddFd(p.reader(), SocketServer::kIoRead,
                             [&events](uint32_t e) { events.push_back(e); }));
    // The result is true although nothing was ready, so true does not mean that a handler ran.
    EXPECT_TRUE(server.Wait(TimeDelta::Zero(), true));
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(write(p.writer(), "x", 1), 1);
    EXPECT_TRUE(server.Wait(kSocketTestDeadline, true));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], SocketServer::kIoRead);
}

TEST(EpollSocketServer, RegistrationErrorsAreReported) {
    EpollSocketServer server;
    Pipe p;
    auto ignore = [](uint32_t) {};
    EXPECT_TRUE(server.AddFd(p.reader(), SocketServer::kIoRead, ignore));
    // A descriptor takes one registration at a time; a second one fails until RemoveFd is called.
    EXPECT_FALSE(server.AddFd(p.reader(), SocketServer::kIoRead, ignore));
    // The writer was never added, so there is nothing to modify.
    EXPECT_FALSE(server.ModifyFd(p.writer(), SocketServer::kIoWrite));
    EXPECT_FALSE(server.AddFd(-1, SocketServer::kIoRead, ignore));
    EXPECT_FALSE(server.AddFd(p.writer(), SocketServer::kIoWrite, nullptr));
    server.RemoveFd(p.reader());
    server.RemoveFd(p.reader());  // removing twice is harmless
    EXPECT_TRUE(server.AddFd(p.reader(), SocketServer::kIoRead, ignore));

    NullSocketServer null_server;
    // This server takes no descriptors, so even a registration that is otherwise valid is refused.
    EXPECT_FALSE(null_server.AddFd(p.reader(), SocketServer::kIoRead, ignore));
}

TEST(EpollSocketServer, WriteInterestCanBeTurnedOnAndOff) {
    EpollSocketServer server;
    Pipe p;
    int writable = 0;
    // An empty pipe can be written from the start, so a count of zero after the first wait shows
    // that the empty mask is respected.
    ASSERT_TRUE(server.AddFd(p.writer(), 0, [&writable](uint32_t e) {
        if (e & SocketServer::kIoWrite) ++writable;
    }));
    server.Wait(TimeDelta::Zero(), true);
    EXPECT_EQ(writable, 0);
    ASSERT_TRUE(server.ModifyFd(p.writer(), SocketServer::kIoWrite));
    server.Wait(TimeDelta::Zero(), true);
    EXPECT_EQ(writable, 1);
    ASSERT_TRUE(server.ModifyFd(p.writer(), 0));
    server.Wait(TimeDelta::Zero(), true);
    EXPECT_EQ(writable, 1);
}

TEST(EpollSocketServer, HangUpIsReportedAsErrorAndRead) {
    EpollSocketServer server;
    Pipe p;
    uint32_t seen = 0;
    ASSERT_TRUE(server.AddFd(p.reader(), SocketServer::kIoRead, [&seen](uint32_t e) { seen = e; }));
    p.CloseWriter();
    server.Wait(kSocketTestDeadline, true);
    // No byte was ever written. Closing the last writer alone raises the hang-up, and the read bit
    // comes with it so that a handler interested in reads learns of the end of the stream.
    EXPECT_EQ(seen, SocketServer::kIoRead | SocketServer::kIoError);
}

TEST(EpollSocketServer, HandlerRemovedInTheSameRoundIsNotCalled) {
    EpollSocketServer server;
    Pipe a;
    Pipe b;
    int calls = 0;
    // Whichever handler runs first removes the other; both descriptors are ready.
    ASSERT_TRUE(server.AddFd(a.reader(), SocketServer::kIoRead, [&](uint32_t) {
        ++calls;
        server.RemoveFd(b.reader());
    }));
    ASSERT_TRUE(server.AddFd(b.reader(), SocketServer::kIoRead, [&](uint32_t) {
        ++calls;
        server.RemoveFd(a.reader());
    }));
    // Both bytes are written before the wait, so one round can return both events. A server that
    // ran the round without looking for removals would reach 2 calls.
    ASSERT_EQ(write(a.writer(), "x", 1), 1);
    ASSERT_EQ(write(b.writer(), "x", 1), 1);
    server.Wait(kSocketTestDeadline, true);
    EXPECT_EQ(calls, 1);
}

TEST(EpollSocketServer, WakeUpEndsAWaitFromAnotherThread) {
    EpollSocketServer server;
    std::thread waker([&server] { server.WakeUp(); });
    // There is no timeout to fall back on, so a lost wake-up would hang here whether it came
    // before or during the wait.
    EXPECT_TRUE(server.Wait(SocketServer::kForever, true));
    waker.join();
    // A wake-up made before the wait is not lost either.
    server.WakeUp();
    EXPECT_TRUE(server.Wait(SocketServer::kForever, true));
}

TEST(NullSocketServer, WakeUpEndsAWait) {
    NullSocketServer server;
    std::thread waker([&server] { server.WakeUp(); });
    EXPECT_TRUE(server.Wait(SocketServer::kForever, true));
    waker.join();
}

// A UDP socket on the network thread receives a datagram sent over loopback.
TEST(NetworkThread, ReceivesUdpOnLoopback) {
    auto network = Thread::CreateWithSocketServer();
    network->SetName("srx-net", nullptr);
    ASSERT_TRUE(network->Start());

    const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one; getsockname below reads
    // it back for the sender.
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    Event received;
    std::string payload;
    bool on_network_thread = false;
    ASSERT_TRUE(network->BlockingCall([&] {
        return network->socketserver()->AddFd(rx, SocketServer::kIoRead, [&](uint32_t) {
            char buffer[64];
            const ssize_t n = recv(rx, buffer, sizeof(buffer), 0);
            if (n > 0) payload.assign(buffer, static_cast<size_t>(n));
            on_network_thread = network->IsCurrent();
            // Comes last in the handler, because the test thread reads payload and
            // on_network_thread without a lock once the event is set.
            received.Set();
        });
    }));

    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tx, 0);
    ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 4);
    ASSERT_TRUE(received.Wait(kSocketTestDeadline));
    // Runs on the network thread, so no handler can be active when it returns, and the socket is
    // unregistered before it is closed.
    network->BlockingCall([&] { network->socketserver()->RemoveFd(rx); });
    EXPECT_EQ(payload, "ping");
    EXPECT_TRUE(on_network_thread);
    network->Stop();
    close(tx);
    close(rx);
}

// A queue that never runs dry must not starve I/O.
TEST(NetworkThread, BusyTaskQueueStillServesIo) {
    auto network = Thread::CreateWithSocketServer();
    ASSERT_TRUE(network->Start());
    Pipe p;
    std::atomic<bool> readable{false};
    network->BlockingCall([&] {
        network->socketserver()->AddFd(p.reader(), SocketServer::kIoRead,
                                       [&readable](uint32_t) { readable = true; });
    });
    ASSERT_EQ(write(p.writer(), "x", 1), 1);
    constexpr int kLimit = 100'000;
    int spins = 0;
    Event done;
    // Each run posts the next, so the queue does not run dry until the pipe is seen readable or
    // the limit is reached.
    std::function<void()> spin = [&] {
        // If readable is already true, the increment is skipped and spins stays below the limit.
        // If I/O is starved, spins ends at exactly 100,000 and both checks below fail.
        if (readable || ++spins >= kLimit) {
            done.Set();
            return;
        }
        network->PostTask([&] { spin(); });
    };
    network->PostTask([&] { spin(); });
    ASSERT_TRUE(done.Wait(kSocketTestDeadline));
    EXPECT_TRUE(readable.load());
    EXPECT_LT(spins, kLimit);
    // p is destroyed before network, so the descriptor has to be unregistered here, while it is
    // still open.
    network->BlockingCall([&] { network->socketserver()->RemoveFd(p.reader()); });
}

}  // namespace
}  // namespace webrtc
