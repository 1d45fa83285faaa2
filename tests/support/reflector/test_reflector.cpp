/*
 * Passes packets between peers on loopback, over UDP and TCP at the same port number, and can
 * answer with malformed packets instead. The constructor opens the sockets and starts one thread,
 * which polls them, learns from each packet where its sender can be reached, and forwards data by
 * the tag in front. Routes and connections belong to that thread alone; other threads reach it
 * only through the atomic mode and stop flag, the wake descriptor and the counters under a mutex.
 * The destructor stops and joins the thread before closing the sockets.
 */
#include "tests/support/reflector/test_reflector.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace sonorix::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using PeerTag = std::array<uint8_t, 16>;

// A tag is 12 bytes shared by the peers of a call plus a 4-byte suffix for one peer. In a data
// packet bytes 0-11 are the shared part, 12-15 the receiver's suffix and 16-19 the sender's; a
// hello carries the sender's own suffix at 12-15.
constexpr size_t kTagSize = 16;
constexpr size_t kSharedSize = 12;
constexpr size_t kHeaderSize = 24;
// A hello (UDP: bytes 16-27 are 0xFF; TCP: 20 bytes) carries no data; neither does an answer.
constexpr size_t kHelloMarkEnd = 28;
constexpr uint8_t kMarker = 0xEE;
constexpr size_t kMarkerSize = 4;
constexpr size_t kLengthSize = 4;
// A TCP frame that announces more than this closes its connection.
constexpr size_t kMaxPacket = 65540;
constexpr size_t kMaxDatagram = 65536;
constexpr int kBindAttempts = 20;
constexpr int kPollIntervalMs = 200;

// Must directly follow the failed call, while errno still holds its error.
void throwErrno(const std::string& what) {
    throw TestReflectorError(what + ": " + std::strerror(errno));
}

// Built byte by byte, so the result does not depend on the machine's byte order: 28 00 00 00 gives
// 40.
uint32_t readLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void appendLe32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// True for a packet of at most 24 bytes, which is a header with nothing after it, or for a longer
// one whose bytes 16-27 are all 0xFF.
bool carriesNoData(const Bytes& packet) {
    if (packet.size() <= kHeaderSize) return true;
    return packet.size() >= kHelloMarkEnd &&
           std::all_of(packet.begin() + kTagSize, packet.begin() + kHelloMarkEnd,
                       [](uint8_t b) { return b == 0xFF; });
}

// Builds the tag a route is stored under: the shared 12 bytes plus the 4 bytes at suffixOffset.
// The packet must hold at least suffixOffset + 4 bytes.
PeerTag tagWithSuffix(const Bytes& packet, size_t suffixOffset) {
    PeerTag tag{};
    std::copy_n(packet.begin(), kSharedSize, tag.begin());
    std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(suffixOffset), 4,
                tag.begin() + kSharedSize);
    return tag;
}

}  // namespace

struct TestReflector::State {
    struct Route {
        // Selects which of the next two fields counts: connection for TCP, udpAddress otherwise.
        bool tcp = false;
        sockaddr_in udpAddress{};
        int connection = 0;
    };
    struct Connection {
        int fd = -1;
        // Received bytes not yet cut into frames, while out holds framed bytes waiting for the
        // socket to take them.
        Bytes in;
        Bytes out;
        bool markerChecked = false;
    };

    // The newest packet from a peer replaces its route, so a peer that moves from UDP to TCP is
    // then reached over TCP.
    std::map<PeerTag, Route> routes;
    std::map<int, Connection> connections;
    // Ids only grow, unlike descriptor numbers, which the system reuses. A route can therefore
    // never point to a later connection by mistake.
    int nextConnection = 1;
    size_t garbageSent = 0;
};

// Lets the system choose a free UDP port, then tries to bind TCP to the same number. If that
// fails, both sockets are closed and the search starts again with a new port.
TestReflector::TestReflector() {
    for (int attempt = 0; attempt < kBindAttempts && listenFd < 0; ++attempt) {
        udpFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (udpFd < 0) throwErrno("UDP socket");
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        if (::bind(udpFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(udpFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throwErrno("UDP bind");
        }
        boundPort = ntohs(address.sin_port);
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listenFd < 0) throwErrno("TCP socket");
        const int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(listenFd, 16) == 0) {
            break;
        }
        // The TCP side of this port number is taken: try another one.
        ::close(listenFd);
        ::close(udpFd);
        listenFd = udpFd = -1;
    }
    if (listenFd < 0) throw TestReflectorError("no port number free for both UDP and TCP");
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) throwErrno("eventfd");
    // Started last, because the thread uses all three descriptors from its first round.
    thread = std::thread([this] { run(); });
}

TestReflector::~TestReflector() {
    // Set before the wake-up write, so the thread finds the flag when poll() returns.
    stopping.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof(one));
    // The descriptors may be closed only after this, as the thread polls them until it ends.
    thread.join();
    ::close(wakeFd);
    ::close(listenFd);
    ::close(udpFd);
}

TestReflector::Stats TestReflector::stats() const {
    std::lock_guard<std::mutex> lock(statsMutex);
    return counters;
}

void TestReflector::run() {
    State state;
    // Takes a pointer to the counter and holds the lock just for the increment, so stats() gets a
    // consistent copy.
    const auto count = [this](size_t Stats::*field) {
        std::lock_guard<std::mutex> lock(statsMutex);
        ++(counters.*field);
    };
    // Also removes the routes that lead over the connection. References into the connection's
    // entry are invalid afterwards, so callers return or look it up again.
    const auto closeConnection = [&](int id) {
        auto it = state.connections.find(id);
        if (it == state.connections.end()) return;
        ::close(it->second.fd);
        state.connections.erase(it);
        std::erase_if(state.routes,
                      [id](const auto& r) { return r.second.tcp && r.second.connection == id; });
    };
    // UDP packets leave at once and may be lost, while TCP data is only queued for the poll loop
    // to write. A 40-byte packet is queued as 44 bytes, its length first; rawFrame leaves that
    // prefix out.
    const auto sendTo = [&](const State::Route& route, const Bytes& packet, bool rawFrame) {
        if (!route.tcp) {
            ::sendto(udpFd, packet.data(), packet.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&route.udpAddress),
                     sizeof(route.udpAddress));
            return;
        }
        auto it = state.connections.find(route.connection);
        if (it == state.connections.end()) return;
        Bytes& out = it->second.out;
        if (!rawFrame) appendLe32(out, static_cast<uint32_t>(packet.size()));
        out.insert(out.end(), packet.begin(), packet.end());
    };
    // Garbage mode: in turn too short, another call's tag, a length above what arrives, junk
    // data for a real suffix, and (over TCP only) an impossible frame length.
    const auto sendGarbage = [&](const State::Route& route, const Bytes& like) {
        // One counter serves all routes. At 4, a TCP route gets the impossible frame length, while
        // a UDP route starts over with the short packet.
        const size_t kind = state.garbageSent++ % (route.tcp ? 5 : 4);
        // Needs at least 16 bytes in like, which handlePacket has checked. Keeping the tag makes
        // the packet look meant for its receiver.
        Bytes packet(like.begin(), like.begin() + kTagSize);
        bool rawFrame = false;
        switch (kind) {
            case 0:
                packet.resize(10);
                break;
            case 1:
                packet[0] ^= 0xFF;
                packet.resize(40, 0x5A);
                break;
            case 2:
                packet.resize(kHeaderSize + 8, 0x11);
                // Bytes 20-23 hold the length, high byte first: 00 00 10 00 announces 4096 bytes
                // where 8 follow.
                packet[20] = 0;
                packet[21] = 0;
                packet[22] = 0x10;
                packet[23] = 0;
                break;
            case 3:
                packet.resize(kHeaderSize, 0);
                packet[20] = packet[21] = packet[22] = 0;
                // Here the length is right: 16 announced and 16 junk bytes present, so only the
                // content is wrong.
                packet[23] = 16;
                packet.resize(kHeaderSize + 16, 0xC3);
                break;
            default:
                packet.clear();
                appendLe32(packet, 0xFFFFFFF0u);
                // The packet consists of nothing but a length field, so sendTo must not put a real
                // one in front.
                rawFrame = true;
                break;
        }
        sendTo(route, packet, rawFrame);
        count(&Stats::garbage);
    };
    const auto handlePacket = [&](const Bytes& packet, const State::Route& from) {
        if (packet.size() < kTagSize) return;
        // Read once, so a change of mode from another thread cannot split the handling of one
        // packet.
        const Mode mode = currentMode.load();
        if (carriesNoData(packet)) {
            count(&Stats::hellos);
            // Routes are learned in each mode, even when no answer is sent.
            state.routes[tagWithSuffix(packet, kSharedSize)] = from;
            if (mode == Mode::Relay) sendTo(from, packet, false);
            if (mode == Mode::Garbage) sendGarbage(from, packet);
            return;
        }
        // Reading up to byte 19 is fine here, since carriesNoData has returned false and the
        // packet is longer than 24 bytes. If A writes to B, this stores A's route and the next
        // lookup finds B's.
        state.routes[tagWithSuffix(packet, 16)] = from;
        auto to = state.routes.find(tagWithSuffix(packet, kSharedSize));
        if (to == state.routes.end()) {
            count(&Stats::unroutable);
            return;
        }
        const State::Route route = to->second;
        if (mode == Mode::Relay) {
            sendTo(route, packet, false);
            count(&Stats::relayed);
        } else if (mode == Mode::Garbage) {
            sendGarbage(route, packet);
        }
    };
    // Reads once, then handles each complete frame that has gathered; an incomplete rest stays in
    // the buffer for a later round.
    const auto readConnection = [&](int id) {
        State::Connection& c = state.connections.at(id);
        uint8_t buffer[16384];
        const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closeConnection(id);
            return;
        }
        if (n < 0) return;
        c.in.insert(c.in.end(), buffer, buffer + n);
        if (!c.markerChecked) {
            // The four marker bytes may arrive in pieces, so nothing is judged before all of them
            // are there.
            if (c.in.size() < kMarkerSize) return;
            if (!std::all_of(c.in.begin(), c.in.begin() + kMarkerSize,
                             [](uint8_t b) { return b == kMarker; })) {
                count(&Stats::tcpRefused);
                closeConnection(id);
                return;
            }
            c.in.erase(c.in.begin(), c.in.begin() + kMarkerSize);
            c.markerChecked = true;
        }
        State::Route from;
        from.tcp = true;
        from.connection = id;
        while (true) {
            auto it = state.connections.find(id);
            if (it == state.connections.end()) return;
            Bytes& in = it->second.in;
            if (in.size() < kLengthSize) return;
            const uint32_t length = readLe32(in.data());
            // Checked before waiting for the body, or a huge length would keep the connection
            // collecting data.
            if (length > kMaxPacket) {
                count(&Stats::tcpRefused);
                closeConnection(id);
                return;
            }
            // Cannot wrap below zero, because at least the length field is known to be present.
            if (in.size() - kLengthSize < length) return;
            Bytes packet(in.begin() + kLengthSize, in.begin() + kLengthSize + length);
            in.erase(in.begin(), in.begin() + kLengthSize + length);
            handlePacket(packet, from);
        }
    };

    while (!stopping.load()) {
        std::vector<pollfd> fds = {{wakeFd, POLLIN, 0}, {udpFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        std::vector<int> ids;
        for (const auto& [id, c] : state.connections) {
            // POLLOUT is requested only with data waiting; an idle socket is nearly always
            // writable and would make poll() return at once each time.
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            ids.push_back(id);
        }
        if (::poll(fds.data(), fds.size(), kPollIntervalMs) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            Bytes datagram(kMaxDatagram);
            sockaddr_in source{};
            socklen_t length = sizeof(source);
            const ssize_t n = ::recvfrom(udpFd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&source), &length);
            if (n > 0) {
                datagram.resize(static_cast<size_t>(n));
                State::Route from;
                from.udpAddress = source;
                handlePacket(datagram, from);
            }
        }
        if (fds[2].revents & POLLIN) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                // Not in this round's ids, so the new connection is first read in the next round.
                state.connections[state.nextConnection++].fd = fd;
                count(&Stats::tcpConnections);
            }
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            // The first three entries are the wake, UDP and listening descriptors, so connection i
            // is at i + 3.
            const short events = fds[i + 3].revents;
            // Errors and hang-ups also go through recv(), which reports them and leads to the
            // close.
            if (events & (POLLIN | POLLERR | POLLHUP)) readConnection(ids[i]);
            // Looked up again because readConnection may have closed it.
            auto it = state.connections.find(ids[i]);
            if (it == state.connections.end() || it->second.out.empty()) continue;
            Bytes& out = it->second.out;
            const ssize_t n =
                ::send(it->second.fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                // send() may take only a part; the rest stays queued and asks for POLLOUT in the
                // next round.
                out.erase(out.begin(), out.begin() + n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                closeConnection(ids[i]);
            }
        }
    }
    // The state ends with this function, so connections still open have to be closed here.
    for (const auto& [id, c] : state.connections) ::close(c.fd);
}

}  // namespace sonorix::testing
