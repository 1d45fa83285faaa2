// A reflector relay for tests: it plays the service's relay between the two sides of a private
// call on 127.0.0.1, over UDP and TCP on one port number. Written from the wire format alone
// with plain sockets on a thread of its own, so that it shares no code with the port it serves.
//
// It learns where each 16-byte peer tag (12 shared bytes and a 4-byte suffix) is from its hellos
// and data packets, answers hellos, and forwards each data packet unchanged to the peer named by
// its destination suffix, across transports. TCP clients must open their stream with the marker
// EE EE EE EE; both directions frame packets with a little-endian 32-bit length.
//
//   sonorix::testing::TestReflector reflector;           // listening; throws if it cannot
//   servers.push_back({1, "127.0.0.1", reflector.port(), "reflector", tagHex, true, false});
//   reflector.set_mode(TestReflector::Mode::Silent);      // from now on it answers nothing
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sonorix::testing {

class TestReflectorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TestReflector {
public:
    enum class Mode {
        Relay,    // answers hellos and forwards data
        Garbage,  // sends malformed packets where answers and forwards would go (over TCP, the
                  // fifth one announces an impossible length, which must end the connection)
        Silent,   // receives everything and sends nothing
    };

    struct Stats {
        size_t hellos = 0;          // hellos received, over both transports
        size_t relayed = 0;         // data packets forwarded
        size_t unroutable = 0;      // data packets for a peer tag it has not seen
        size_t garbage = 0;         // malformed packets sent in Garbage mode
        size_t tcpConnections = 0;  // accepted so far
        size_t tcpRefused = 0;      // connections closed for a missing marker or a bad length
    };

    TestReflector();
    ~TestReflector();
    TestReflector(const TestReflector&) = delete;
    TestReflector& operator=(const TestReflector&) = delete;

    // The port of both the UDP and the TCP socket.
    uint16_t port() const { return boundPort; }
    void set_mode(Mode mode) { currentMode.store(mode); }
    Stats stats() const;

private:
    struct State;

    void run();

    uint16_t boundPort = 0;
    int udpFd = -1;
    int listenFd = -1;
    int wakeFd = -1;
    std::atomic<Mode> currentMode{Mode::Relay};
    std::atomic<bool> stopping{false};
    mutable std::mutex statsMutex;
    Stats counters;
    std::thread thread;
};

}  // namespace sonorix::testing
