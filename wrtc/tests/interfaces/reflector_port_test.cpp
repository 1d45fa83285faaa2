// The reflector port against a reflector the test plays by hand: a UDP or TCP socket on
// loopback whose every packet the test sees and answers. Hello timers run on the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <wrtc/interfaces/raw_tcp_socket.hpp>
#include <wrtc/interfaces/reflector_port.hpp>
#include <wrtc/interfaces/reflector_relay_port_factory.hpp>

#include "kit/base/fake_clock.h"
#include "kit/base/field_trials.h"
#include "kit/base/testing/log_capture.h"
#include "kit/base/thread.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/p2p/connection.h"
#include "kit/p2p/stun_message.h"
#include "kit/p2p/turn_port.h"

namespace wrtc::interfaces {
namespace {

using Bytes = std::vector<uint8_t>;
using webrtc::SocketAddress;

// Thirty-two hex digits decode to 16 bytes. shared() keeps the first 12, 00 to bb; in a packet the
// place of the last four is taken by a suffix.
constexpr char kPassword[] = "00112233445566778899aabbccddeeff";
// Several tests spell this id out inside names such as "reflector-3-42.reflector", so changing it
// means changing those strings too. It has to be nonzero, because the NoServerId case expects id 0
// to be refused.
constexpr uint8_t kServerId = 3;
constexpr int kPriority = 7;

// Decodes two digits at a time. An odd digit at the end is dropped because the loop needs a full
// pair: "abc" gives the single byte ab. std::stoi throws on a pair that doesn't start with a hex
// digit.
Bytes fromHex(std::string_view hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(
            static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// Low byte first, so 5 becomes 05 00 00 00. Tag suffixes and the TCP frame length use this order,
// while the payload size inside a data packet uses be32().
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// High byte first, so 5 becomes 00 00 00 05. Mixing it up with le32() still gives four bytes, so a
// mistake shows up as a wrong value and not as a wrong packet length.
Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The left operand is taken by value, so a chain of sums appends from left to right in wire order
// without touching the callers' vectors. Bytes is a std::vector, so argument-dependent lookup
// would not search this namespace; the operator is found because its callers sit in it.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A string literal converts to a view without its terminating zero, so text("hello") is 5 bytes.
// The length fields and padding in the expected packets depend on that.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The first 12 bytes every packet of the call starts with.
Bytes shared() {
    Bytes bytes = fromHex(kPassword);
    // Cutting the decoded password to 12 bytes leaves room for the caller to append its own le32()
    // suffix, which completes the 16-byte tag.
    bytes.resize(12);
    return bytes;
}

// A data packet as the reflector forwards it: bytes 12-15 are the receiver's suffix.
Bytes dataFrom(uint32_t sender, uint32_t receiver, const Bytes& payload) {
    // The header is 12 + 4 + 4 + 4 = 24 bytes: shared bytes, receiver, sender, payload size. The
    // size counts the payload without padding, which lets the receiving port cut the padding off
    // again.
    Bytes packet = shared() + le32(receiver) + le32(sender) +
                   be32(static_cast<uint32_t>(payload.size())) + payload;
    // Rounds the length up to a multiple of four and fills with zeros. For "hello" the packet is
    // 24 + 5 = 29 bytes, and (29 + 3) / 4 * 4 = 32, so three zeros are added.
    packet.resize((packet.size() + 3) / 4 * 4, 0);
    return packet;
}

// Resolves the names it was told, on the thread that asks, after that thread's queued work.
class FakeResolver : public webrtc::AsyncDnsResolverInterface,
                     public webrtc::AsyncDnsResolverResult {
public:
    // The table is copied, so a name added to the factory after this resolver was created is not
    // found by it.
    explicit FakeResolver(const std::map<std::string, webrtc::IPAddress>& table) : table(table) {}
    void Start(const SocketAddress& address, std::function<void()> callback) override {
        Start(address, AF_UNSPEC, std::move(callback));
    }
    // The requested family is ignored here. A mismatch comes out later, when GetResolvedAddress()
    // compares the family it is asked for with the one in the table.
    void Start(const SocketAddress& address, int, std::function<void()> callback) override {
        asked = address;
        // Posting the callback lets Start() return before the caller hears of the result, as with
        // a real lookup. It needs a current task queue, so Start() must run on such a thread. The
        // safety flag drops the callback if the resolver is destroyed first.
        webrtc::TaskQueueBase::Current()->PostTask(
            webrtc::SafeTask(safety.flag(), [callback = std::move(callback)] { callback(); }));
    }
    const webrtc::AsyncDnsResolverResult& result() const override { return *this; }
    bool GetResolvedAddress(int family, SocketAddress* address) const override {
        auto it = table.find(asked.hostname());
        // An unknown name and a known name of the other family both fail, and *address is left as
        // it was.
        if (it == table.end() || it->second.family() != family) return false;
        *address = asked;
        // Copying the asked address first keeps its host name and port; the IP from the table is
        // then added to them.
        address->SetResolvedIP(it->second);
        return true;
    }
    // Zero means the name is in the table. The LookupFails case asks for a name that isn't there,
    // so the port sees a nonzero error and must report code 701.
    int GetError() const override { return table.count(asked.hostname()) ? 0 : -2; }

private:
    std::map<std::string, webrtc::IPAddress> table;
    SocketAddress asked;
    webrtc::ScopedTaskSafety safety;
};

// Sockets made here are real ones; just the name lookup is replaced. Tests fill names on the
// network thread before PrepareAddress(), since a resolver copies the table when it is created.
class FakeDnsSocketFactory : public webrtc::BasicPacketSocketFactory {
public:
    using BasicPacketSocketFactory::BasicPacketSocketFactory;
    std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAsyncDnsResolver() override {
        return std::make_unique<FakeResolver>(names);
    }
    std::map<std::string, webrtc::IPAddress> names;
};

// Filled on the network thread by the handlers that makePort() connects. There is no lock, so
// tests read it inside run() or waitFor(), which execute on that same thread.
struct PortEvents {
    std::vector<webrtc::Candidate> candidates;
    std::vector<webrtc::IceCandidateErrorEvent> errors;
    int portErrors = 0;
    int completes = 0;
    std::vector<SocketAddress> unknownAddresses;
};

// The defaults describe a port that gets an answer from udpServer. A test changes the one or two
// fields it is about, so a failure points at that change.
struct PortOptions {
    std::string host = "127.0.0.1";
    // A negative value makes makePort() fill in the port udpServer was given. Zero is not a
    // placeholder: it is passed on unchanged, which the test of the default port relies on.
    int port = -1;  // the fake reflector's port
    webrtc::ProtocolType proto = webrtc::PROTO_UDP;
    std::string password = kPassword;
    uint8_t serverId = kServerId;
    bool standalone = false;
    // Set together with standalone. The port then uses this value as its tag suffix instead of
    // drawing one, so a test can predict the candidate's name.
    uint32_t standaloneSuffix = 0;
    // When set, makePort() opens sharedSocket and hands it to the port, and the test's own
    // callback passes packets on. Otherwise the port is created without a socket from the test.
    bool shared = false;
};

class ReflectorPortTest : public ::testing::Test {
protected:
    // Runs f on the network thread and waits for its result, which is how the test thread reaches
    // sockets, ports and recorded events without locks. An ASSERT_ inside f returns from f alone;
    // the test body goes on after it.
    template <typename F>
    auto run(F&& f) -> decltype(f()) {
        return thread->BlockingCall(std::forward<F>(f));
    }

    // The thread needs a socket server because PhysicalSocketFactory is built on it. Sockets and
    // factories are created inside run() so that they belong to the thread that will later serve
    // and destroy them.
    ReflectorPortTest() : thread(webrtc::Thread::CreateWithSocketServer()) {
        // Set before the thread starts, so nothing on it can see time jump from the clock's
        // initial value to 1000 seconds.
        clock.SetTime(webrtc::Timestamp::Seconds(1000));
        thread->Start();
        run([this] {
            sockets = std::make_unique<webrtc::PhysicalSocketFactory>(thread->socketserver());
            packets = std::make_unique<FakeDnsSocketFactory>(sockets.get());
            network = std::make_unique<webrtc::Network>("lo", "loopback",
                                                        webrtc::IPAddress(INADDR_LOOPBACK), 8,
                                                        webrtc::ADAPTER_TYPE_LOOPBACK);
            // The network has an IPv4 address and no IPv6 one. The OtherFamily case depends on
            // this when it asks for a server at ::1.
            network->AddIP(webrtc::IPAddress(INADDR_LOOPBACK));
            // Port 0 lets the system pick a free one, so test runs don't collide. The number is
            // therefore read back from the socket wherever a test needs it.
            udpServer = packets->CreateUdpSocket(SocketAddress("127.0.0.1", 0), 0, 0);
            udpServer->RegisterReceivedPacketCallback(
                [this](webrtc::AsyncPacketSocket*, const webrtc::ReceivedIpPacket& p) {
                    // The payload is copied because the packet is just a view of the receive
                    // buffer. Entries are in order of arrival, so back() is the latest packet and
                    // its first member the address to answer.
                    received.push_back(
                        {p.source_address(), Bytes(p.payload().begin(), p.payload().end())});
                });
        });
    }

    ~ReflectorPortTest() override {
        // Teardown happens on the network thread and in order of use: ports before the sockets
        // they send through, sockets before the factories that made them. Doing the ports and
        // sharedSocket in one task also means no packet can reach the shared socket's callback
        // after its port is gone.
        run([this] {
            ports.clear();
            sharedSocket.reset();
            tcpServerSide.reset();
            tcpListener.reset();
            udpServer.reset();
            packets.reset();
            sockets.reset();
        });
        // Comes last because the blocking call above needs a running thread.
        thread->Stop();
    }

    // Loopback packets arrive between the network thread's tasks: waits for them in real time.
    bool waitFor(const std::function<bool()>& done) {
        // Real time on purpose: the fake clock moves just when a test advances it, so a deadline
        // measured on it would not pass while a packet is missing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            // The condition is evaluated on the network thread, so it may read fixture state
            // freely. Between two calls that thread can go back to its sockets and take in
            // packets. A timeout gives false, so callers wrap the result in ASSERT_TRUE or
            // EXPECT_TRUE.
            if (run(done)) return true;
            std::this_thread::yield();
        }
        return false;
    }

    void advance(int ms) {
        clock.AdvanceTime(webrtc::TimeDelta::Millis(ms));
        // The empty call returns after the network thread has worked through what was queued ahead
        // of it. A hello that came due has been sent by then but may not have arrived, so tests
        // follow up with waitFor() before they look at its contents.
        run([] {});
    }

    size_t receivedCount() {
        return run([this] { return received.size(); });
    }

    uint16_t udpServerPort() {
        return run([this] { return udpServer->GetLocalAddress().port(); });
    }

    // Creates and wires up a port without starting it; the caller runs PrepareAddress() when it is
    // ready. The fixture owns the port and the returned pointer is valid until ports is cleared.
    // The handlers hold events as a raw pointer, so it must outlive the signals they receive.
    ReflectorPort* makePort(const PortOptions& options, PortEvents* events) {
        return run([&]() -> ReflectorPort* {
            const int serverPort =
                options.port >= 0 ? options.port : udpServer->GetLocalAddress().port();
            // The arguments below take the addresses of serverAddress and config, so both are
            // fixture members and not locals that end with this lambda. A second makePort() call
            // overwrites the same two objects.
            serverAddress =
                webrtc::ProtocolAddress(SocketAddress(options.host, serverPort), options.proto);
            config = webrtc::RelayServerConfig(options.host, serverPort, "reflector",
                                               options.password, options.proto);
            webrtc::CreateRelayPortArgs args;
            args.env = &env;
            args.network_thread = thread.get();
            args.socket_factory = packets.get();
            args.network = network.get();
            args.server_address = &serverAddress;
            args.config = &config;
            // The connectivity check in the unknown-address test is addressed to this user name
            // and keyed with this password, so the strings there have to change along with these.
            args.username = "ufrag";
            args.password = "local-ice-password-0123";
            args.relative_priority = kPriority;
            std::unique_ptr<ReflectorPort> port;
            if (options.shared) {
                sharedSocket = packets->CreateUdpSocket(SocketAddress("127.0.0.1", 0), 0, 0);
                port =
                    ReflectorPort::create(args, sharedSocket.get(), sockets.get(), options.serverId,
                                          kPriority, options.standalone, options.standaloneSuffix);
                // Taken now for the callback below, because port is moved into the fixture's list
                // further down.
                ReflectorPort* raw = port.get();
                sharedSocket->RegisterReceivedPacketCallback(
                    [raw](webrtc::AsyncPacketSocket* s, const webrtc::ReceivedIpPacket& p) {
                        // Plays the part of an allocator that shares one socket: it first asks
                        // whether the port wants packets from this source, then hands the packet
                        // over. The callback keeps a raw pointer, so it has to be removed or its
                        // socket destroyed before another packet can arrive once the port is gone.
                        if (raw->CanHandleIncomingPacketsFrom(p.source_address())) {
                            raw->HandleIncomingPacket(s, p);
                        }
                    });
            } else {
                port = ReflectorPort::create(args, 0, 0, sockets.get(), options.serverId, kPriority,
                                             options.standalone, options.standaloneSuffix);
            }
            ReflectorPort* raw = port.get();
            // Handlers are connected before the port is returned, so events raised synchronously
            // by PrepareAddress() are caught as well. The test with a bad password on a shared
            // socket checks its error in the very same task.
            raw->SignalCandidateReady.AddReceiver(
                events, [events](webrtc::Port*, const webrtc::Candidate& c) {
                    events->candidates.push_back(c);
                });
            raw->SignalCandidateError.AddReceiver(
                events, [events](webrtc::Port*, const webrtc::IceCandidateErrorEvent& e) {
                    events->errors.push_back(e);
                });
            raw->SignalPortError.AddReceiver(events,
                                             [events](webrtc::Port*) { ++events->portErrors; });
            raw->SignalPortComplete.AddReceiver(events,
                                                [events](webrtc::Port*) { ++events->completes; });
            // Of all the arguments just the address is kept, since the tests identify a new peer
            // by its reflector name.
            raw->SignalUnknownAddress.AddReceiver(
                events, [events](webrtc::Port*, const SocketAddress& a, webrtc::ProtocolType,
                                 const webrtc::StunMessage&, const std::string&,
                                 bool) { events->unknownAddresses.push_back(a); });
            ports.push_back(std::move(port));
            return raw;
        });
    }

    // A port whose reflector answered its first hello.
    ReflectorPort* readyUdpPort(PortEvents* events, const PortOptions& options = {}) {
        // Takes a port from creation to STATE_READY by sending its own hello back as the answer.
        // It waits for received to be non-empty, so it suits the first port a test starts. EXPECT_
        // is used because ASSERT_ cannot return from a function with a result.
        ReflectorPort* port = makePort(options, events);
        run([port] { port->PrepareAddress(); });
        EXPECT_TRUE(waitFor([this] { return !received.empty(); }));
        replyFromServer(received.back().second);
        EXPECT_TRUE(waitFor([port] { return port->state() == ReflectorPort::STATE_READY; }));
        return port;
    }

    // A TCP listener on loopback whose one accepted connection the test reads and writes raw.
    uint16_t startTcpServer() {
        // Call this before makePort(), whose options need the returned port number. Reading and
        // accepting run as socket events on the network thread, so the test thread doesn't block
        // in either.
        return run([this] {
            tcpListener = sockets->CreateSocket(AF_INET, SOCK_STREAM);
            tcpListener->Bind(SocketAddress("127.0.0.1", 0));
            tcpListener->Listen(5);
            tcpListener->SignalReadEvent.AddReceiver(this, [this](webrtc::Socket* listener) {
                SocketAddress from;
                // Just one connection is kept: a second accept would replace, and so close, the
                // first.
                tcpServerSide = listener->Accept(&from);
                tcpServerSide->SignalReadEvent.AddReceiver(this, [this](webrtc::Socket* c) {
                    // 1 << 17 is 131072 bytes. A read may hold part of a frame or several of them,
                    // so bytes are appended to one stream and tests compare the stream, not single
                    // reads.
                    std::vector<uint8_t> buffer(1 << 17);
                    const int n = c->Recv(buffer.data(), buffer.size(), nullptr);
                    if (n > 0)
                        tcpReceived.insert(tcpReceived.end(), buffer.begin(), buffer.begin() + n);
                    // Zero from Recv() on a stream is the other end closing it. A negative result,
                    // such as nothing to read yet, changes neither the data nor this flag.
                    if (n == 0) tcpClosedByPeer = true;
                });
            });
            return tcpListener->GetLocalAddress().port();
        });
    }

    void writeFromTcpServer(const Bytes& bytes) {
        run([&] {
            // The whole block must go out in one call, or the stream the port sees would be cut
            // somewhere the test didn't choose.
            ASSERT_EQ(tcpServerSide->Send(bytes.data(), bytes.size()),
                      static_cast<int>(bytes.size()));
        });
    }

    void replyFromServer(const Bytes& packet) {
        run([&] {
            // The answer goes to whoever sent the latest packet, so at least one packet must have
            // arrived. It leaves from udpServer, the address the port expects its reflector to
            // use.
            const SocketAddress to = received.back().first;
            udpServer->SendTo(packet.data(), packet.size(), to, webrtc::PacketOptions());
        });
    }

    // Adds up to 40 bytes: 12 shared, 4 of suffix and 24 fixed. Of two ports with the same
    // password, the hellos differ just in bytes 12 to 15.
    Bytes expectedUdpHello(uint32_t suffix) {
        return shared() + le32(suffix) + Bytes(12, 0xFF) + Bytes{0xFE} + Bytes(3, 0xFF) +
               Bytes(7, 0x00) + Bytes{0x7B};
    }

    // For suffix 5 the name is "reflector-3-5.reflector". Peers behind one reflector have the same
    // IP and port, so the name is what tells them apart. The port argument should be the
    // reflector's own, or CreateConnection() refuses the candidate.
    webrtc::Candidate peerCandidate(uint32_t suffix, uint16_t port) {
        webrtc::Candidate c;
        c.set_protocol("udp");
        c.set_type(webrtc::IceCandidateType::kRelay);
        SocketAddress address(
            "reflector-" + std::to_string(kServerId) + "-" + std::to_string(suffix) + ".reflector",
            port);
        // Set before the address goes into the candidate. The name stays in place and the IP is
        // added to it.
        address.SetResolvedIP(webrtc::IPAddress(INADDR_LOOPBACK));
        c.set_address(address);
        c.set_username("peer");
        c.set_password("peer-password-0123456789");
        return c;
    }

    // Declared first, so it is destroyed last: the thread and the objects that ask for the time
    // are gone before the fake clock is.
    webrtc::ScopedFakeClock clock;
    std::unique_ptr<webrtc::Thread> thread;
    webrtc::Environment env = webrtc::CreateEnvironment(std::make_unique<webrtc::FieldTrials>(""));
    std::unique_ptr<webrtc::PhysicalSocketFactory> sockets;
    std::unique_ptr<FakeDnsSocketFactory> packets;
    std::unique_ptr<webrtc::Network> network;
    std::unique_ptr<webrtc::AsyncPacketSocket> udpServer;
    std::unique_ptr<webrtc::AsyncPacketSocket> sharedSocket;
    std::unique_ptr<webrtc::Socket> tcpListener;
    std::unique_ptr<webrtc::Socket> tcpServerSide;
    std::vector<std::pair<SocketAddress, Bytes>> received;
    // The raw byte stream from the port, with markers and length prefixes still in it. Written by
    // the read handler on the network thread.
    Bytes tcpReceived;
    bool tcpClosedByPeer = false;
    webrtc::ProtocolAddress serverAddress;
    webrtc::RelayServerConfig config;
    std::vector<std::unique_ptr<ReflectorPort>> ports;
};

// Covers both origins of the suffix: drawn by the port and given by the caller. A drawn one must
// not be 0, since "reflector-3-0.reflector" is refused as a destination.
TEST_F(ReflectorPortTest, PeerTagIsTheSharedPasswordBytesAndTheSuffix) {
    PortEvents events;
    ReflectorPort* drawn = makePort({}, &events);
    PortOptions standalone;
    standalone.standalone = true;
    standalone.standaloneSuffix = 2;
    ReflectorPort* fixed = makePort(standalone, &events);
    run([&] {
        for (ReflectorPort* port : {drawn, fixed}) {
            ASSERT_TRUE(port->peer_tag());
            EXPECT_NE(port->tag_suffix(), 0u);
            const Bytes tag(port->peer_tag()->begin(), port->peer_tag()->end());
            // For the fixed port the tag is 00 to bb followed by 02 00 00 00. Comparing whole
            // vectors also checks that the tag is 16 bytes long.
            EXPECT_EQ(tag, shared() + le32(port->tag_suffix()));
        }
        EXPECT_EQ(fixed->tag_suffix(), 2u);
    });
}

struct AllocationErrorCase {
    const char* name;
    PortOptions options;
    int code;
    const char* reason;
    const char* url;  // with "PORT" for the server's port
};

class ReflectorAllocationErrorTest : public ReflectorPortTest,
                                     public ::testing::WithParamInterface<AllocationErrorCase> {};

// Each case fails at some stage before the first hello. What is checked is one error with the
// right code, text and URL, one port error, no candidate, and silence towards the server.
TEST_P(ReflectorAllocationErrorTest, ReportsTheErrorAndNoCandidate) {
    const AllocationErrorCase& c = GetParam();
    PortEvents events;
    ReflectorPort* port = makePort(c.options, &events);
    run([port] { port->PrepareAddress(); });
    ASSERT_TRUE(waitFor([&] { return events.portErrors > 0; }));
    // A second covers two of the 500 ms hello intervals, so a hello timer left running after the
    // failure would show up in the count below.
    advance(1000);
    run([&] {
        EXPECT_TRUE(events.candidates.empty());
        ASSERT_EQ(events.errors.size(), 1u);
        EXPECT_EQ(events.errors[0].error_code, c.code);
        EXPECT_EQ(events.errors[0].error_text, c.reason);
        std::string url = c.url;
        // The cases are built without a running server, so the URL carries a placeholder until the
        // port is known. With port 40000, "turn::PORT?transport=udp" becomes
        // "turn::40000?transport=udp".
        const size_t at = url.find("PORT");
        if (at != std::string::npos)
            url.replace(at, 4, std::to_string(udpServer->GetLocalAddress().port()));
        EXPECT_EQ(events.errors[0].url, url);
        EXPECT_EQ(events.portErrors, 1);
    });
    EXPECT_EQ(receivedCount(), 0u) << "nothing may reach the reflector";
}

// These small builders return options with one thing changed, so they can be written as
// expressions inside the case list below, where statements aren't possible.
PortOptions withPassword(std::string password) {
    PortOptions o;
    o.password = std::move(password);
    return o;
}

PortOptions withServerId(uint8_t id) {
    PortOptions o;
    o.serverId = id;
    return o;
}

PortOptions withHost(std::string host, webrtc::ProtocolType proto = webrtc::PROTO_UDP) {
    PortOptions o;
    o.host = std::move(host);
    o.proto = proto;
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReflectorAllocationErrorTest,
    ::testing::Values(
        AllocationErrorCase{"ShortPassword", withPassword("00112233445566778899aabbccddee"), 401,
                            "Missing REFLECTOR server credentials.", "turn::PORT?transport=udp"},
        AllocationErrorCase{"NotHex", withPassword("00112233445566778899aabbccddeexz"), 401,
                            "Missing REFLECTOR server credentials.", "turn::PORT?transport=udp"},
        AllocationErrorCase{"NoServerId", withServerId(0), 401, "Missing REFLECTOR server id.",
                            "turn::PORT?transport=udp"},
        AllocationErrorCase{"OtherFamily", withHost("::1"), 600,
                            "IP address family does not match.", "turn::PORT?transport=udp"},
        AllocationErrorCase{"LookupFails", withHost("nowhere.test"), 701,
                            "TURN host lookup received error.",
                            "turn:nowhere.test:PORT?transport=udp"},
        // Over TCP the name is tried as it is, which our sockets cannot connect to.
        AllocationErrorCase{"TcpLookupFails", withHost("nowhere.test", webrtc::PROTO_TCP), 701,
                            "TURN host lookup received error.",
                            "turn:nowhere.test:PORT?transport=tcp"}),
    [](const ::testing::TestParamInfo<AllocationErrorCase>& info) { return info.param.name; });

// Follows one port through the change of interval. Steps end 1 or 10 ms before a hello is due and
// then on the exact moment, so both an early and a late timer fail the test.
TEST_F(ReflectorPortTest, HellosEveryHalfSecondUntilTheReflectorAnswersThenEveryTenSeconds) {
    PortEvents events;
    ReflectorPort* port = makePort({}, &events);
    const uint32_t suffix = run([port] { return port->tag_suffix(); });
    run([port] { port->PrepareAddress(); });
    ASSERT_TRUE(waitFor([this] { return received.size() == 1; }));
    EXPECT_EQ(run([&] { return received[0].second; }), expectedUdpHello(suffix));
    // Over UDP this state is reached without word from the reflector. STATE_READY and the
    // candidate come with the first valid answer.
    EXPECT_EQ(run([port] { return port->state(); }), ReflectorPort::STATE_CONNECTED);

    advance(499);
    EXPECT_EQ(receivedCount(), 1u);
    advance(1);
    ASSERT_TRUE(waitFor([this] { return received.size() == 2; }));
    advance(500);
    ASSERT_TRUE(waitFor([this] { return received.size() == 3; }));
    run([&] { EXPECT_TRUE(events.candidates.empty()); });

    // The answer may differ from the hello in bytes 12-15: only the shared bytes must match.
    Bytes answer = expectedUdpHello(suffix);
    // Flips bits in the suffix part. The XOR value isn't zero, so the byte is sure to differ from
    // the one in the hello, while bytes 0 to 11 stay correct.
    answer[13] ^= 0x55;
    replyFromServer(answer);
    ASSERT_TRUE(waitFor([&] { return !events.candidates.empty(); }));
    replyFromServer(answer);
    advance(500);  // the hello scheduled before the answer
    ASSERT_TRUE(waitFor([this] { return received.size() == 4; }));
    // 9990 + 10 makes the 10 seconds counted from the fourth hello. Had the port stayed on the
    // half-second interval, extra packets would show up here.
    advance(9990);
    EXPECT_EQ(receivedCount(), 4u);
    advance(10);
    ASSERT_TRUE(waitFor([this] { return received.size() == 5; }));

    run([&] {
        EXPECT_EQ(port->state(), ReflectorPort::STATE_READY);
        ASSERT_EQ(events.candidates.size(), 1u) << "further answers change nothing";
        EXPECT_EQ(events.completes, 1);
        const webrtc::Candidate& c = events.candidates[0];
        const std::string port_text = std::to_string(udpServer->GetLocalAddress().port());
        EXPECT_EQ(c.address().hostname(), "reflector-3-" + std::to_string(suffix) + ".reflector");
        // An ordinary port publishes its name without an IP. A standalone one adds the server's
        // IP, as the next test checks.
        EXPECT_TRUE(c.address().IsUnresolvedIP());
        EXPECT_EQ(c.address().port(), udpServer->GetLocalAddress().port());
        EXPECT_EQ(c.type(), webrtc::IceCandidateType::kRelay);
        EXPECT_EQ(c.protocol(), "udp");
        EXPECT_EQ(c.relay_protocol(), "udp");
        EXPECT_EQ(c.url(), "turn:127.0.0.1:" + port_text + "?transport=udp");
        // The top eight bits of an ICE priority are the type preference. The TCP test expects 1
        // here, so a relay over UDP ranks above one over TCP.
        EXPECT_EQ(c.priority() >> 24, 3u);
        EXPECT_TRUE(c.related_address().IsNil());
    });
}

// The suffix is given, so the name can be written out in full. The resolved IP is the difference
// from the ordinary candidate checked above.
TEST_F(ReflectorPortTest, StandaloneCandidateCarriesTheServerAddressAsResolvedIp) {
    PortEvents events;
    PortOptions options;
    options.standalone = true;
    options.standaloneSuffix = 1;
    readyUdpPort(&events, options);
    run([&] {
        ASSERT_EQ(events.candidates.size(), 1u);
        const SocketAddress& address = events.candidates[0].address();
        EXPECT_EQ(address.hostname(), "reflector-3-1.reflector");
        EXPECT_EQ(address.ipaddr(), webrtc::IPAddress(INADDR_LOOPBACK));
    });
}

TEST_F(ReflectorPortTest, ServerPortZeroMeansPort599) {
    PortEvents events;
    PortOptions options;
    // makePort() passes 0 through because it replaces negative values alone, so the port itself
    // has to fill in its default.
    options.port = 0;
    ReflectorPort* port = makePort(options, &events);
    run([port] {
        EXPECT_EQ(port->server_address().address.port(), ReflectorPort::kDefaultServerPort);
        port->PrepareAddress();
        // No server needs to listen on the default port: the UDP state is reached without an
        // answer.
        EXPECT_EQ(port->state(), ReflectorPort::STATE_CONNECTED);
    });
}

TEST_F(ReflectorPortTest, ServerHostNameIsLookedUpFirst) {
    // Must precede PrepareAddress(), as the resolver works on a copy of the names made at its
    // creation.
    run([this] { packets->names["reflector.test"] = webrtc::IPAddress(INADDR_LOOPBACK); });
    PortEvents events;
    ReflectorPort* port = makePort(withHost("reflector.test"), &events);
    run([port] { port->PrepareAddress(); });
    ASSERT_TRUE(waitFor([this] { return received.size() == 1; }));
    replyFromServer(received.back().second);
    ASSERT_TRUE(waitFor([&] { return !events.candidates.empty(); }));
    run([&] {
        // After the lookup the server address and the candidate's URL carry the IP. When the
        // lookup fails, the error's URL keeps the name, as the LookupFails case shows.
        EXPECT_EQ(port->server_address().address.ipaddr(), webrtc::IPAddress(INADDR_LOOPBACK));
        EXPECT_EQ(events.candidates[0].url(),
                  "turn:127.0.0.1:" + std::to_string(udpServer->GetLocalAddress().port()) +
                      "?transport=udp");
    });
}

TEST_F(ReflectorPortTest, IncomingPacketsAreCheckedBeforeTheyCount) {
    PortEvents events;
    ReflectorPort* port = makePort({}, &events);
    run([port] { port->PrepareAddress(); });
    // The first hello tells the test which address the port listens on. The stranger below needs
    // it to reach the port at all.
    ASSERT_TRUE(waitFor([this] { return received.size() == 1; }));
    const uint32_t suffix = run([port] { return port->tag_suffix(); });
    // Created before the bad packets are sent, because the three refusals are recognized by their
    // log lines.
    webrtc::LogCapture logs(webrtc::LS_WARNING);
    // From another socket than the reflector's, too short, another call's tag: all ignored.
    run([&] {
        std::unique_ptr<webrtc::AsyncPacketSocket> stranger =
            packets->CreateUdpSocket(SocketAddress("127.0.0.1", 0), 0, 0);
        // The contents are a perfectly valid hello, so the source address is the one thing wrong
        // with this packet.
        const Bytes hello = expectedUdpHello(suffix);
        stranger->SendTo(hello.data(), hello.size(), received[0].first, webrtc::PacketOptions());
    });
    // One byte short of the 16-byte tag.
    replyFromServer(Bytes(15, 0x00));
    Bytes otherCall = expectedUdpHello(suffix);
    // Byte 0 lies in the shared part, which has to match. Compare the hello test, where a change
    // in byte 13 is accepted.
    otherCall[0] ^= 1;
    replyFromServer(otherCall);
    // A bare header goes after them and is accepted: the others were seen and refused first.
    replyFromServer(shared() + le32(suffix) + le32(0));
    ASSERT_TRUE(waitFor([port] { return port->state() == ReflectorPort::STATE_READY; }));
    bool unknownSource = false, tooShort = false, wrongTag = false;
    for (const auto& line : logs.lines()) {
        unknownSource |= line.text.find("Discarding REFLECTOR message from unknown address: ") !=
                         std::string::npos;
        tooShort |= line.text.find("Received REFLECTOR message that was too short (15)") !=
                    std::string::npos;
        wrongTag |= line.text.find("Received REFLECTOR message with incorrect peer_tag") !=
                    std::string::npos;
    }
    EXPECT_TRUE(unknownSource);
    EXPECT_TRUE(tooShort);
    EXPECT_TRUE(wrongTag);
    // One candidate, from the bare header. Had a refused packet counted too, its log line would be
    // missing.
    run([&] { EXPECT_EQ(events.candidates.size(), 1u); });
}

TEST_F(ReflectorPortTest, DataReachesTheConnectionOfItsSender) {
    PortEvents events;
    ReflectorPort* port = readyUdpPort(&events);
    const uint32_t own = run([port] { return port->tag_suffix(); });
    const uint16_t serverPort = udpServerPort();
    std::map<uint32_t, std::vector<Bytes>> delivered;
    run([&] {
        // Two peers behind the same reflector address: told apart by their names alone.
        for (uint32_t peer : {5u, 6u}) {
            webrtc::Connection* c = port->CreateConnection(peerCandidate(peer, serverPort),
                                                           webrtc::CandidateOrigin::ORIGIN_MESSAGE);
            ASSERT_NE(c, nullptr);
            // The handler captures peer by value because the loop variable is gone by the time
            // packets arrive.
            c->SignalReadPacket.AddReceiver(
                &delivered,
                [&delivered, peer](webrtc::Connection*, const webrtc::ReceivedIpPacket& p) {
                    delivered[peer].emplace_back(p.payload().begin(), p.payload().end());
                });
        }
        EXPECT_EQ(port->connections().size(), 2u);
    });
    // 24 + 5 bytes whose length tag claims 6: dropped, the packets after it still arrive.
    webrtc::LogCapture logs(webrtc::LS_WARNING);
    replyFromServer(shared() + le32(own) + le32(6) + be32(6) + text("trunc"));
    replyFromServer(dataFrom(5, own, text("hello")));
    replyFromServer(dataFrom(6, own, text("world!")));
    ASSERT_TRUE(waitFor([&] { return delivered[5].size() == 1 && delivered[6].size() == 1; }));
    run([&] {
        // On the wire "hello" was followed by three zeros and "world!" by two. An exact match
        // shows that the size field, not the packet's length, decides where the payload ends.
        EXPECT_EQ(delivered[5][0], text("hello"));
        EXPECT_EQ(delivered[6][0], text("world!"));
    });
    bool invalidSize = false;
    for (const auto& line : logs.lines()) {
        invalidSize |=
            line.text.find("Received data packet with invalid size tag") != std::string::npos;
    }
    EXPECT_TRUE(invalidSize);
}

TEST_F(ReflectorPortTest, SendToWrapsThePayloadForThePeersSuffix) {
    PortEvents events;
    ReflectorPort* port = readyUdpPort(&events);
    const uint32_t own = run([port] { return port->tag_suffix(); });
    // The fake clock stands still from here on, so no hello can slip in and before + 1 must be the
    // wrapped payload.
    const size_t before = receivedCount();
    const int sent = run([&] {
        // The suffix is above 2147483647, the largest signed 32-bit value, so it has to be parsed
        // as unsigned. On the wire it is 00 5e d0 b2. The address has a name and no IP, which is
        // enough for sending.
        const SocketAddress peer("reflector-3-3000000000.reflector",
                                 udpServer->GetLocalAddress().port());
        return port->SendTo("hello", 5, peer, webrtc::PacketOptions(), true);
    });
    // The result counts the caller's payload, not the 32 bytes that leave the socket.
    EXPECT_EQ(sent, 5);
    ASSERT_TRUE(waitFor([&] { return received.size() == before + 1; }));
    const Bytes packet = run([&] { return received.back().second; });
    // The peer's suffix comes first, in bytes 12 to 15, and the port's own follows in 16 to 19.
    // Padding is 32 - 29 = 3 zeros.
    EXPECT_EQ(packet,
              shared() + le32(3000000000u) + le32(own) + be32(5) + text("hello") + Bytes(3, 0));
    EXPECT_EQ(packet.size(), 32u);
}

TEST_F(ReflectorPortTest, SendToRefusesDestinationsThatAreNotPeersOfItsReflector) {
    PortEvents events;
    ReflectorPort* port = readyUdpPort(&events);
    const uint16_t serverPort = udpServerPort();
    // parseMessage tells the two kinds of refusal apart: true where the name belongs to this
    // reflector but its suffix can't be used, false where the name is not one of this reflector's
    // at all.
    struct Case {
        std::string host;
        bool parseMessage;
    };
    const std::vector<Case> cases = {
        {"reflector-4-77.reflector", false},         // another server's peer
        {"127.0.0.1", false},                        // no reflector name at all
        {"reflector-3-.reflector", true},            // no suffix
        {"reflector-3-0.reflector", true},           // suffix 0 names no port
        {"reflector-3-4294967296.reflector", true},  // above 32 bits
        {"reflector-3-99999999999999999999.reflector", true},
        {"reflector-3-+5.reflector", true},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so the check for exactly one error line isn't upset by the
        // cases before it.
        webrtc::LogCapture logs(webrtc::LS_ERROR);
        const size_t before = receivedCount();
        EXPECT_EQ(run([&] {
                      // The port is the reflector's own, so the host name has to be the reason for
                      // the refusal.
                      return port->SendTo("x", 1, SocketAddress(c.host, serverPort),
                                          webrtc::PacketOptions(), true);
                  }),
                  -1)
            << c.host;
        ASSERT_EQ(logs.lines().size(), 1u) << c.host;
        const std::string line = logs.lines()[0].text;
        EXPECT_NE(line.find(": Discarding SendTo request with destination " + c.host),
                  std::string::npos)
            << line;
        // Compares presence with the flag, so the extra text is required in five cases and
        // forbidden in the other two.
        EXPECT_EQ(line.find(" (could not parse peer tag)") != std::string::npos, c.parseMessage)
            << line;
        EXPECT_EQ(receivedCount(), before) << c.host;
    }
}

TEST_F(ReflectorPortTest, ConnectionsOnlyToPeersOfItsReflectorOverUdp) {
    PortEvents events;
    ReflectorPort* port = readyUdpPort(&events);
    const uint16_t serverPort = udpServerPort();
    run([&] {
        webrtc::Candidate tcp = peerCandidate(5, serverPort);
        tcp.set_protocol("tcp");
        webrtc::Candidate otherServer = peerCandidate(5, serverPort);
        // SetIP() with a name replaces the old host and drops the resolved IP, which is why the IP
        // is set again on the next line. The candidate then differs from an accepted one in the
        // server id alone.
        otherServer.address().SetIP("reflector-4-5.reflector");
        otherServer.address().SetResolvedIP(webrtc::IPAddress(INADDR_LOOPBACK));
        // At 65535 the cast wraps to 0, which is still a different port.
        webrtc::Candidate otherPort = peerCandidate(5, static_cast<uint16_t>(serverPort + 1));
        webrtc::Candidate host;
        host.set_protocol("udp");
        host.set_address(SocketAddress("127.0.0.1", serverPort));
        for (const webrtc::Candidate& c : {tcp, otherServer, otherPort, host}) {
            EXPECT_EQ(port->CreateConnection(c, webrtc::CandidateOrigin::ORIGIN_MESSAGE), nullptr)
                << c.address().ToString();
        }
        // The same port then accepts a proper candidate, so the refusals above were due to the
        // candidates and not to the port's state. The count below shows that they left no
        // connection behind.
        EXPECT_NE(port->CreateConnection(peerCandidate(5, serverPort),
                                         webrtc::CandidateOrigin::ORIGIN_MESSAGE),
                  nullptr);
        EXPECT_EQ(port->connections().size(), 1u);
    });
}

TEST_F(ReflectorPortTest, AChecksFromANewPeerRaisesUnknownAddressNamedBySuffix) {
    PortEvents events;
    ReflectorPort* port = readyUdpPort(&events);
    const uint32_t own = run([port] { return port->tag_suffix(); });
    // A Binding request as the peer's ICE agent would send it to this side's credentials.
    webrtc::StunMessage request(webrtc::STUN_BINDING_REQUEST);
    // The receiver's name comes first, then the sender's. The first half must equal the user name
    // makePort() gives the port.
    request.AddString(webrtc::STUN_ATTR_USERNAME, "ufrag:peer");
    request.AddUInt32(webrtc::STUN_ATTR_PRIORITY, 12345);
    const webrtc::StunBytes check = request.Write("local-ice-password-0123", true);
    // No connection exists for suffix 42, so the packet can't be delivered as data for one. The
    // port has to read it as a check and announce the sender.
    replyFromServer(dataFrom(42, own, Bytes(check.begin(), check.end())));
    ASSERT_TRUE(waitFor([&] { return !events.unknownAddresses.empty(); }));
    run([&] {
        const SocketAddress& from = events.unknownAddresses[0];
        // The name is put together from the port's server id and the sender's suffix. IP and port
        // are the reflector's, as packets for this peer go back through it.
        EXPECT_EQ(from.hostname(), "reflector-3-42.reflector");
        EXPECT_EQ(from.ipaddr(), webrtc::IPAddress(INADDR_LOOPBACK));
        EXPECT_EQ(from.port(), udpServer->GetLocalAddress().port());
    });
}

TEST_F(ReflectorPortTest, OptionsSetEarlyReachTheSocketLater) {
    PortEvents events;
    ReflectorPort* port = makePort({}, &events);
    run([port] {
        int value = 0;
        // Nothing has been set and no socket exists, so there is no value to return.
        EXPECT_EQ(port->GetOption(webrtc::Socket::OPT_DSCP, &value), -1);
        // Succeeds before PrepareAddress(): the port remembers the value and can already return
        // it, and later applies it to the socket.
        EXPECT_EQ(port->SetOption(webrtc::Socket::OPT_DSCP, webrtc::DSCP_AF41), 0);
        EXPECT_EQ(port->GetOption(webrtc::Socket::OPT_DSCP, &value), 0);
        EXPECT_EQ(value, webrtc::DSCP_AF41);
        EXPECT_EQ(port->StunDscpValue(), webrtc::DSCP_AF41);
        port->PrepareAddress();
        // Cleared so that the next check can't pass on the value left over from the first read.
        value = 0;
        EXPECT_EQ(port->GetOption(webrtc::Socket::OPT_DSCP, &value), 0);
        EXPECT_EQ(value, webrtc::DSCP_AF41);
    });
}

TEST_F(ReflectorPortTest, APortGoneLeavesItsSharedSocketAndTimersAlone) {
    PortEvents events;
    PortOptions options;
    options.shared = true;
    ReflectorPort* port = readyUdpPort(&events, options);
    run([&] {
        EXPECT_EQ(port->GetProtocol(), webrtc::PROTO_UDP);
        // Destroying the port and removing the callback happen in one task. No packet can be
        // dispatched in between, so the callback's raw pointer is not used after the port is gone.
        ports.clear();
        sharedSocket->RegisterReceivedPacketCallback(nullptr);
        // The shared socket lives on: its notices must reach nobody.
        sharedSocket->SignalReadyToSend.Send(sharedSocket.get());
        sharedSocket->SignalSentPacket.Send(sharedSocket.get(), webrtc::SentPacketInfo(1, 1));
    });
    const size_t before = receivedCount();
    // Twenty seconds cover both the pending half-second hello and two of the ten-second intervals.
    advance(20000);
    EXPECT_EQ(receivedCount(), before) << "no hello after the port is gone";
}

// The length is little-endian and doesn't count its own four bytes: a 20-byte hello is preceded by
// 14 00 00 00.
Bytes frame(const Bytes& packet) {
    return le32(static_cast<uint32_t>(packet.size())) + packet;
}

TEST_F(ReflectorPortTest, TcpPortIsReadyOnceConnectedAndHellosEveryTenSeconds) {
    PortOptions options;
    options.port = startTcpServer();
    options.proto = webrtc::PROTO_TCP;
    PortEvents events;
    ReflectorPort* port = makePort(options, &events);
    run([port] { port->PrepareAddress(); });
    // The test server has sent nothing, so the candidate comes from the connection alone. Over UDP
    // the port would still be waiting for an answer.
    ASSERT_TRUE(waitFor([&] { return !events.candidates.empty(); }));
    const uint32_t suffix = run([port] { return port->tag_suffix(); });
    // 12 + 4 + 4 = 20 bytes, with none of the 24 fixed bytes that end the UDP hello.
    const Bytes hello = shared() + le32(suffix) + Bytes(4, 0);
    // 4 bytes of marker, 4 of length and 20 of hello make 28. The second hello adds 24, for 52 in
    // total.
    const Bytes first = Bytes(4, 0xEE) + frame(hello);
    ASSERT_TRUE(waitFor([&] { return tcpReceived.size() == first.size(); }));
    EXPECT_EQ(run([&] { return tcpReceived; }), first);
    advance(9999);
    EXPECT_EQ(run([&] { return tcpReceived.size(); }), first.size());
    advance(1);
    ASSERT_TRUE(waitFor([&] { return tcpReceived.size() == first.size() + 4 + hello.size(); }));
    EXPECT_EQ(run([&] { return tcpReceived; }), first + frame(hello))
        << "the marker leads only once";
    run([&] {
        ASSERT_EQ(events.candidates.size(), 1u);
        const webrtc::Candidate& c = events.candidates[0];
        EXPECT_EQ(port->state(), ReflectorPort::STATE_READY);
        // Protocol describes how peers see the candidate, relay_protocol how this side reaches the
        // reflector, so the two differ here.
        EXPECT_EQ(c.protocol(), "udp");
        EXPECT_EQ(c.relay_protocol(), "tcp");
        EXPECT_EQ(c.priority() >> 24, 1u);
        EXPECT_EQ(c.url(), "turn:127.0.0.1:" + std::to_string(options.port) + "?transport=tcp");
        // Peers over TCP are reached at the server's address.
        webrtc::Candidate peer = peerCandidate(8, static_cast<uint16_t>(options.port));
        // Setting the name anew drops the resolved IP that peerCandidate() added. The port has to
        // supply the server's IP itself, which the last check confirms.
        peer.address().SetIP("reflector-3-8.reflector");
        webrtc::Connection* connection =
            port->CreateConnection(peer, webrtc::CandidateOrigin::ORIGIN_MESSAGE);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->remote_candidate().address().ipaddr(),
                  webrtc::IPAddress(INADDR_LOOPBACK));
    });
}

TEST_F(ReflectorPortTest, TcpPacketsArriveWholeHoweverTheStreamIsCut) {
    PortOptions options;
    options.port = startTcpServer();
    options.proto = webrtc::PROTO_TCP;
    PortEvents events;
    ReflectorPort* port = makePort(options, &events);
    run([port] { port->PrepareAddress(); });
    // Both ends are waited for because the port may see its connection complete before the
    // listener's accept handler has run, and the writes below need tcpServerSide.
    ASSERT_TRUE(
        waitFor([&] { return port->state() == ReflectorPort::STATE_READY && tcpServerSide; }));
    const uint32_t own = run([port] { return port->tag_suffix(); });
    std::vector<Bytes> delivered;
    run([&] {
        webrtc::Candidate peer = peerCandidate(5, static_cast<uint16_t>(options.port));
        webrtc::Connection* c =
            port->CreateConnection(peer, webrtc::CandidateOrigin::ORIGIN_MESSAGE);
        ASSERT_NE(c, nullptr);
        c->SignalReadPacket.AddReceiver(
            &delivered, [&delivered](webrtc::Connection*, const webrtc::ReceivedIpPacket& p) {
                delivered.emplace_back(p.payload().begin(), p.payload().end());
            });
    });
    // 24 + 5 bytes padded to 32, plus the length, make 36. The cut after 10 falls inside the tag,
    // past a complete length field, so the port knows the size but must keep the part until the
    // other 26 bytes come.
    const Bytes third = frame(dataFrom(5, own, text("three")));
    // Two packets and the start of a third in one write: the two are delivered apart.
    writeFromTcpServer(frame(dataFrom(5, own, text("one"))) + frame(dataFrom(5, own, text("two"))) +
                       Bytes(third.begin(), third.begin() + 10));
    ASSERT_TRUE(waitFor([&] { return delivered.size() == 2; }));
    // Both packets came in one write, so a port that took a read for a packet would fail here.
    EXPECT_EQ(run([&] { return delivered; }), (std::vector<Bytes>{text("one"), text("two")}));
    writeFromTcpServer(Bytes(third.begin() + 10, third.end()));
    ASSERT_TRUE(waitFor([&] { return delivered.size() == 3; }));
    EXPECT_EQ(run([&] { return delivered[2]; }), text("three"));

    // A length no packet can have: the stream can never resume, so the connection ends.
    webrtc::LogCapture logs(webrtc::LS_WARNING);
    writeFromTcpServer(le32(0xFFFFFFF0u) + Bytes(16, 0));
    // The flag is set when the test's end reads 0 bytes, which shows that the port closed the
    // connection itself.
    ASSERT_TRUE(waitFor([&] { return tcpClosedByPeer; }));
    bool failed = false;
    for (const auto& line : logs.lines()) {
        failed |= line.text.find(": Connection with server failed with error: " +
                                 std::to_string(EMSGSIZE)) != std::string::npos;
    }
    EXPECT_TRUE(failed);
    // Neither the impossible length nor the 16 bytes after it were delivered as a packet.
    EXPECT_EQ(run([&] { return delivered.size(); }), 3u);
}

TEST_F(ReflectorPortTest, RawTcpSocketLimitsPacketsAndKeepsTheMarkerUntilBytesLeave) {
    const uint16_t serverPort = startTcpServer();
    std::unique_ptr<webrtc::RawTcpSocket> socket;
    bool connected = false;
    run([&] {
        socket = webrtc::RawTcpSocket::Create(sockets.get(), SocketAddress("127.0.0.1", 0),
                                              SocketAddress("127.0.0.1", serverPort));
        ASSERT_NE(socket, nullptr);
        socket->SignalConnect.AddReceiver(
            &connected, [&connected](webrtc::AsyncPacketSocket*) { connected = true; });
        // Not connected yet: nothing leaves, and the marker is kept for the first frame that does.
        EXPECT_LE(socket->Send("early", 5, webrtc::PacketOptions()), 0);
    });
    // Sending needs the client side connected and checking needs the accepted side, and the two
    // can become ready in either order.
    ASSERT_TRUE(waitFor([&] { return connected && tcpServerSide; }));
    run([&] {
        const Bytes tooLong(webrtc::RawTcpSocket::kMaxPacketSize + 1, 0x42);
        // One byte over the limit fails with EMSGSIZE but does no harm to the connection, as the
        // next Send() goes through.
        EXPECT_EQ(socket->Send(tooLong.data(), tooLong.size(), webrtc::PacketOptions()), -1);
        EXPECT_EQ(socket->GetError(), EMSGSIZE);
        EXPECT_EQ(socket->Send("late", 4, webrtc::PacketOptions()), 4);
    });
    // 4 + 4 + 4 = 12 bytes. An exact match proves that neither the early nor the oversized packet
    // left a byte behind, and that the marker was still there for the first frame.
    const Bytes expected = Bytes(4, 0xEE) + frame(text("late"));
    ASSERT_TRUE(waitFor([&] { return tcpReceived.size() >= expected.size(); }));
    EXPECT_EQ(run([&] { return tcpReceived; }), expected);
    // A reader that stops reading fills the stream: packets behind a partial write are dropped,
    // reported as sent, like datagrams on a full socket.
    run([&] {
        // Without this handler nobody empties the receiving side, so the buffers fill up and
        // Send() soon takes a frame just partly.
        tcpServerSide->SignalReadEvent.RemoveReceivers(this);
        const Bytes big(webrtc::RawTcpSocket::kMaxPacketSize, 0x17);
        // The limit of 2000 ends the loop if no packet is dropped; the check after it then fails
        // instead of the test hanging.
        for (int i = 0; i < 2000 && socket->dropped_packets() == 0; ++i) {
            EXPECT_NE(socket->Send(big.data(), big.size(), webrtc::PacketOptions()), -1);
        }
        EXPECT_GT(socket->dropped_packets(), 0u);
        // The socket was created on the network thread and is destroyed there too, not at the end
        // of the test body.
        socket.reset();
    });
}

TEST_F(ReflectorPortTest, ASharedSocketPortWithoutPeerTagIgnoresItsServer) {
    PortEvents events;
    PortOptions options = withPassword("not a peer tag");
    options.shared = true;
    ReflectorPort* port = makePort(options, &events);
    run([&] {
        // The password can't be decoded, so the error is raised before PrepareAddress() returns
        // and no waiting is needed.
        port->PrepareAddress();
        ASSERT_EQ(events.errors.size(), 1u);
        EXPECT_EQ(events.errors[0].error_code, 401);
        // The allocator still hands it what its server sends to the shared socket.
        const Bytes hello = shared() + le32(1) + Bytes(24, 0xFF);
        const webrtc::ReceivedIpPacket packet(hello, udpServer->GetLocalAddress());
        // The source address alone decides this answer, so it is true even for a port that failed.
        // HandleIncomingPacket() must then refuse the packet, as there is no tag to compare it
        // with.
        EXPECT_TRUE(port->CanHandleIncomingPacketsFrom(packet.source_address()));
        EXPECT_FALSE(port->HandleIncomingPacket(sharedSocket.get(), packet));
        EXPECT_TRUE(events.candidates.empty());
        EXPECT_EQ(port->state(), ReflectorPort::STATE_CONNECTING);
    });
}

TEST_F(ReflectorPortTest, FactoryMakesReflectorsOnlyForListedServers) {
    webrtc::RelayServerConfig reflector("127.0.0.1", 5000, "reflector", kPassword,
                                        webrtc::PROTO_UDP);
    webrtc::RelayServerConfig turn("127.0.0.1", 3478, "user", "secret", webrtc::PROTO_UDP);
    webrtc::RelayServerConfig longName("127.0.0.1", 5000, std::string(33, 'u'), kPassword,
                                       webrtc::PROTO_UDP);
    const std::vector<models::RTCServer> servers = {
        {0, "127.0.0.2", 5000, "reflector", kPassword, true, false},
        {4, "127.0.0.1", 5000, "reflector", kPassword, true, false},
        {9, "127.0.0.1", 5000, "reflector", kPassword, true, true},
    };
    run([&] {
        ReflectorRelayPortFactory factory(servers, false, 0, sockets.get());
        auto make = [&](const webrtc::RelayServerConfig& config,
                        const webrtc::ProtocolAddress& address) {
            webrtc::CreateRelayPortArgs args;
            args.env = &env;
            args.network_thread = thread.get();
            args.socket_factory = packets.get();
            args.network = network.get();
            args.server_address = &address;
            args.config = &config;
            args.username = "ufrag";
            args.password = "local-ice-password-0123";
            return factory.Create(args, 0, 0);
        };
        const webrtc::ProtocolAddress listed(SocketAddress("127.0.0.1", 5000), webrtc::PROTO_UDP);
        const webrtc::ProtocolAddress unlisted(SocketAddress("127.0.0.3", 5000), webrtc::PROTO_UDP);
        const webrtc::ProtocolAddress idZero(SocketAddress("127.0.0.2", 5000), webrtc::PROTO_UDP);
        std::unique_ptr<webrtc::Port> port = make(reflector, listed);
        auto* reflectorPort = dynamic_cast<ReflectorPort*>(port.get());
        ASSERT_NE(reflectorPort, nullptr);
        // The first listed server of that address gives the id, whatever its transport.
        EXPECT_EQ(reflectorPort->server_id(), 4);
        // A reflector user name at an address missing from the list gives no port at all, not an
        // ordinary TURN port.
        EXPECT_EQ(make(reflector, unlisted), nullptr);
        EXPECT_EQ(make(reflector, idZero), nullptr);
        // The address is listed, yet the user name isn't "reflector", so the result is a plain
        // TURN port.
        EXPECT_NE(dynamic_cast<webrtc::TurnPort*>(make(turn, listed).get()), nullptr);
        webrtc::LogCapture logs(webrtc::LS_ERROR);
        webrtc::CreateRelayPortArgs args;
        args.env = &env;
        args.network_thread = thread.get();
        args.socket_factory = packets.get();
        args.network = network.get();
        args.server_address = &listed;
        args.config = &longName;
        // Calls ReflectorPort::create() directly, past the factory. A name of 33 characters is
        // refused with a null result and one error line that states the length.
        EXPECT_EQ(ReflectorPort::create(args, 0, 0, sockets.get(), 4, 0, false, 0), nullptr);
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_NE(
            logs.lines()[0].text.find("Attempt to use TURN with a too long username of length 33"),
            std::string::npos);
    });
}

}  // namespace
}  // namespace wrtc::interfaces
