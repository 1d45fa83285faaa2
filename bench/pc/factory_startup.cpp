// One fresh process, one measurement: the time get_or_create_default takes to hand out a ready
// factory (threads running, context and media engine built), and how much the resident memory
// grew once the factory has sat idle for a moment.
// Prints "kit_factory <milliseconds> <kilobytes>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>

namespace {

long resident_kilobytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kilobytes = 0;
            status >> kilobytes;
            return kilobytes;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

}  // namespace

int main() {
    using wrtc::interfaces::peer_connection::PeerConnectionFactory;
    const long before = resident_kilobytes();
    const auto start = std::chrono::steady_clock::now();
    PeerConnectionFactory* factory = PeerConnectionFactory::get_or_create_default();
    const auto ready = std::chrono::steady_clock::now();
    // Idle: whatever the threads do after start-up has happened.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idle = resident_kilobytes();
    const double milliseconds = std::chrono::duration<double, std::milli>(ready - start).count();
    std::printf("kit_factory %.3f %ld\n", factory->media_engine() ? milliseconds : -1.0,
                idle - before);
    return 0;
}
