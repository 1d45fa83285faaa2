// Measures what a view's traffic costs through orvo-proxy against tinyproxy and a direct
// loopback connection, in one run: CONNECT tunnel throughput, added latency and the proxy's CPU
// time of sequential small plain-HTTP requests and of sequential short CONNECT tunnels, the
// 16 KiB request/echo round trip inside one open tunnel, and the resident memory of each proxy
// with 1,000 open tunnels. Started by run.sh, which starts the proxies and hands over their
// ports and process ids.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kThroughputBytes = std::size_t{1} << 30;  // 1 GiB per path
constexpr std::size_t kChunk = 256 * 1024;
constexpr int kRequests = 10000;
constexpr int kShortTunnels = 5000;
constexpr std::size_t kRoundTripBytes = 16 * 1024;
constexpr int kRoundTrips = 2000;
constexpr int kTunnels = 1000;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "proxy_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0)
        die("listen");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    noDelay(fd);
    return fd;
}

void writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) die("write");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void readExactly(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) die("read");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

// Reads an HTTP head (up to the blank line) byte by byte; small and only used at set-up.
std::string readHead(int fd) {
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (read(fd, &c, 1) != 1) die("read head");
        head += c;
    }
    return head;
}

// A connection to the target: direct (proxyPort 0) or through a CONNECT tunnel.
int open(int proxyPort, int targetPort) {
    if (proxyPort == 0) return dial(targetPort);
    int fd = dial(proxyPort);
    std::string req = "CONNECT 127.0.0.1:" + std::to_string(targetPort) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(targetPort) + "\r\n\r\n";
    writeAll(fd, req.data(), req.size());
    std::string head = readHead(fd);
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0) {
        std::fprintf(stderr, "CONNECT refused: %s\n", head.c_str());
        std::exit(1);
    }
    return fd;
}

// Servers, one thread per connection: a sink that acknowledges the end, an echo, a tiny origin.
// A thread that accepts a connection first starts the thread that waits for the next one, so
// that starting a thread is never on the way of a connection (proxied requests open one each).
void acceptOne(int listener, void (*handler)(int)) {
    int fd;
    while ((fd = accept(listener, nullptr, nullptr)) < 0) {
    }
    std::thread(acceptOne, listener, handler).detach();
    noDelay(fd);
    handler(fd);
    close(fd);
}

void serve(int listener, void (*handler)(int)) {
    std::thread(acceptOne, listener, handler).detach();
}

void sink(int fd) {
    std::vector<char> buf(kChunk);
    std::size_t total = 0;
    while (total < kThroughputBytes) {
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0) return;
        total += static_cast<std::size_t>(r);
    }
    writeAll(fd, "k", 1);
}

void echo(int fd) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0) return;
        writeAll(fd, buf.data(), static_cast<std::size_t>(r));
    }
}

void origin(int fd) {
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) return;
        pending.append(buf, static_cast<std::size_t>(r));
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
            pending.erase(0, end + 4);
            writeAll(fd, reply.data(), reply.size());
        }
    }
}

double throughputGiBps(int proxyPort, int sinkPort) {
    int fd = open(proxyPort, sinkPort);
    std::vector<char> buf(kChunk, 'x');
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < kThroughputBytes; sent += kChunk)
        writeAll(fd, buf.data(), kChunk);
    char ack;
    readExactly(fd, &ack, 1);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return 1.0 / seconds;
}

// A buffered reader of HTTP responses on one connection.
struct ResponseReader {
    int fd;
    std::string buf;
    // False when the peer closed the connection before a new response began.
    bool next() {
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                if (buf.empty()) return false;
                die("response cut");
            }
        }
        std::string head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        if (head.compare(9, 3, "200") != 0) {
            std::fprintf(stderr, "unexpected response: %s\n", head.c_str());
            std::exit(1);
        }
        std::size_t length = 0;
        for (const char* key : {"Content-Length: ", "content-length: "}) {
            if (auto pos = head.find(key); pos != std::string::npos)
                length = std::stoul(head.substr(pos + 16));
        }
        while (buf.size() < length) {
            if (!fill()) die("body cut");
        }
        buf.erase(0, length);
        return true;
    }
    bool fill() {
        char chunk[16384];
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(r));
        return true;
    }
};

// Average microseconds per sequential GET, on a kept-alive connection to the proxy or the origin
// (reopened whenever the other side closes it).
double requestMicros(int proxyPort, int originPort) {
    const int port = proxyPort ? proxyPort : originPort;
    const std::string target =
        proxyPort ? "http://127.0.0.1:" + std::to_string(originPort) + "/" : "/";
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) +
                            "\r\nUser-Agent: bench\r\n\r\n";
    ResponseReader conn{dial(port), {}};
    auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
        writeAll(conn.fd, req.data(), req.size());
        if (!conn.next()) {
            close(conn.fd);
            conn = ResponseReader{dial(port), {}};
            --i;
        }
    }
    double micros =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRequests;
    close(conn.fd);
    return micros;
}

// Median microseconds of a 16 KiB write followed by reading its 16 KiB echo.
double roundTripMicros(int proxyPort, int echoPort) {
    int fd = open(proxyPort, echoPort);
    std::vector<char> out(kRoundTripBytes, 'r'), in(kRoundTripBytes);
    std::vector<double> samples;
    for (int i = 0; i < kRoundTrips; ++i) {
        auto start = Clock::now();
        writeAll(fd, out.data(), out.size());
        readExactly(fd, in.data(), in.size());
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(fd);
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// CPU time (user and system) that a process has used so far, in microseconds; 0 for no process.
double cpuMicros(int pid) {
    if (pid == 0) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// Average microseconds per short tunnel opened one after the other: CONNECT (or a direct
// connection), one byte echoed, closed.
double shortTunnelMicros(int proxyPort, int echoPort) {
    auto start = Clock::now();
    for (int i = 0; i < kShortTunnels; ++i) {
        int fd = open(proxyPort, echoPort);
        writeAll(fd, "x", 1);
        char back;
        readExactly(fd, &back, 1);
        close(fd);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kShortTunnels;
}

// One way to the servers: direct (port 0) or through a proxy with its process id.
struct Path {
    const char* name;
    int port;
    int pid;
};

// Runs `measure` (average wall microseconds per operation, given a proxy port or 0) on each of
// direct, orvo-proxy and tinyproxy, and prints it with each proxy's CPU time per operation and
// what each proxy adds over the direct way.
void compareCosts(const char* unit, int count, const Path (&paths)[3],
                  const std::function<double(int)>& measure) {
    double us[3], cpu[3];
    for (int i = 0; i < 3; ++i) {
        const double cpuBefore = cpuMicros(paths[i].pid);
        us[i] = measure(paths[i].port);
        cpu[i] = (cpuMicros(paths[i].pid) - cpuBefore) / count;
        std::printf("  %-10s %8.1f us per %s", paths[i].name, us[i], unit);
        if (paths[i].pid) std::printf(", proxy CPU %6.1f us per %s", cpu[i], unit);
        std::printf("\n");
    }
    std::printf(
        "  added over direct: orvo-proxy %.1f us, tinyproxy %.1f us; orvo-proxy / tinyproxy = "
        "%.2f (CPU %.2f)\n",
        us[1] - us[0], us[2] - us[0], (us[1] - us[0]) / (us[2] - us[0]), cpu[1] / cpu[2]);
}

// VmRSS of a process (threads included), in KiB.
long rssKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Resident memory of the proxy idle and with kTunnels open tunnels, in KiB.
std::pair<long, long> tunnelMemory(int proxyPort, int echoPort, int pid) {
    long before = rssKiB(pid);
    std::vector<int> fds;
    for (int i = 0; i < kTunnels; ++i) {
        int fd = open(proxyPort, echoPort);
        // One exchange so that each tunnel has carried data.
        writeAll(fd, "hi", 2);
        char back[2];
        readExactly(fd, back, 2);
        fds.push_back(fd);
    }
    long with = rssKiB(pid);
    for (int fd : fds) close(fd);
    return {before, with};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s ORVO_PORT ORVO_PID TINYPROXY_PORT TINYPROXY_PID [SECTION...]\n"
                     "sections: throughput requests tunnels roundtrip memory (default: all)\n",
                     argv[0]);
        return 2;
    }
    const std::vector<std::string> only(argv + 5, argv + argc);
    const auto wanted = [&only](const char* section) {
        return only.empty() || std::find(only.begin(), only.end(), section) != only.end();
    };
    const int orvo = std::atoi(argv[1]);
    const int orvoPid = std::atoi(argv[2]);
    const int tiny = std::atoi(argv[3]);
    const int tinyPid = std::atoi(argv[4]);

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    int sinkPort, echoPort, originPort;
    serve(listenLoopback(sinkPort), sink);
    serve(listenLoopback(echoPort), echo);
    serve(listenLoopback(originPort), origin);

    const Path paths[] = {
        {"direct", 0, 0}, {"orvo-proxy", orvo, orvoPid}, {"tinyproxy", tiny, tinyPid}};

    if (wanted("throughput")) {
        std::printf("== CONNECT tunnel throughput, 1 GiB each\n");
        double gib[3];
        for (int i = 0; i < 3; ++i) {
            gib[i] = throughputGiBps(paths[i].port, sinkPort);
            std::printf("  %-10s %7.2f GiB/s\n", paths[i].name, gib[i]);
        }
        std::printf("  orvo-proxy / direct    = %.2f\n  orvo-proxy / tinyproxy = %.2f\n",
                    gib[1] / gib[0], gib[1] / gib[2]);
    }

    if (wanted("requests")) {
        std::printf("== %d sequential small plain-HTTP requests\n", kRequests);
        compareCosts("request", kRequests, paths,
                     [&](int port) { return requestMicros(port, originPort); });
    }

    if (wanted("tunnels")) {
        std::printf("== %d sequential short tunnels (CONNECT, one byte echoed, close)\n",
                    kShortTunnels);
        compareCosts("tunnel", kShortTunnels, paths,
                     [&](int port) { return shortTunnelMicros(port, echoPort); });
    }

    if (wanted("roundtrip")) {
        std::printf("== 16 KiB request/echo round trip in one open tunnel (median of %d)\n",
                    kRoundTrips);
        double rt[3];
        for (int i = 0; i < 3; ++i) {
            rt[i] = roundTripMicros(paths[i].port, echoPort);
            std::printf("  %-10s %9.1f us\n", paths[i].name, rt[i]);
        }
        std::printf("  orvo-proxy / direct = %.2f, tinyproxy / orvo-proxy = %.0f\n", rt[1] / rt[0],
                    rt[2] / rt[1]);
    }

    if (wanted("memory")) {
        std::printf("== resident memory with %d open tunnels\n", kTunnels);
        auto [ob, ow] = tunnelMemory(orvo, echoPort, orvoPid);
        std::printf("  orvo-proxy %6ld KiB idle, %6ld KiB with tunnels (%.1f KiB per tunnel)\n", ob,
                    ow, double(ow - ob) / kTunnels);
        auto [tb, tw] = tunnelMemory(tiny, echoPort, tinyPid);
        std::printf("  tinyproxy  %6ld KiB idle, %6ld KiB with tunnels (%.1f KiB per tunnel)\n", tb,
                    tw, double(tw - tb) / kTunnels);
        std::printf("  orvo-proxy / tinyproxy (with tunnels) = %.2f\n", double(ow) / double(tw));
    }
    return 0;
}
