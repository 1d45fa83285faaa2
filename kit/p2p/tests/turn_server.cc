/*
 * Runs a real turnserver child process on loopback for tests. The constructor makes a temporary
 * directory for the log, database and pid file; Start picks a port, spawns the server and polls it
 * with STUN binding requests until one is answered. The process id and directory are kept in the
 * object, and the destructor uses them to stop the child and then delete its files.
 */
#include "kit/p2p/tests/turn_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/p2p/stun_message.h"

extern char** environ;

namespace webrtc {
namespace {

// Tries to start the server this many times (a free port can be taken in between).
constexpr int kStartAttempts = 3;
// Probes of a starting server, each waiting this long for an answer.
constexpr int kProbes = 50;
constexpr int kProbeWaitMs = 100;

// A port free for both UDP and TCP on loopback right now.
int PickPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Port 0 lets the kernel choose; getsockname then writes the chosen number into addr, so the
    // TCP bind below tests that same number while the UDP socket still holds it.
    bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len);
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const bool tcp_free = bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(tcp);
    close(udp);
    if (tcp_free) return ntohs(addr.sin_port);
  }
  return 0;
}

}  // namespace

TurnServerProcess::TurnServerProcess() {
  char tmpl[] = "/tmp/sonorix-turn-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl must be a writable array. On failure dir_
  // is left unset.
  if (mkdtemp(tmpl)) dir_ = tmpl;
  log_path_ = dir_ + "/turnserver.log";
}

TurnServerProcess::~TurnServerProcess() {
  // The test also keeps a pid_ of -1 away from kill, where it would mean every process we may
  // signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the child has exited, so it is reaped and no longer writing when its files are
    // removed.
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    for (const char* f : {"/turnserver.log", "/turndb", "/turnserver.pid"}) {
      unlink((dir_ + f).c_str());
    }
    // rmdir only removes an empty directory, hence the unlinks first.
    rmdir(dir_.c_str());
  }
}

bool TurnServerProcess::Start(const std::vector<std::string>& options) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = PickPort();
    if (port_ == 0) return false;
    const std::string user = std::string("--user=") + kUser + ":" + kPassword;
    std::vector<std::string> args = {
        "turnserver", "-c", "/dev/null", "-n", "--listening-ip=127.0.0.1",
        "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port_), "--lt-cred-mech",
        user, std::string("--realm=") + kRealm, "--no-tls", "--no-dtls",
        "--allow-loopback-peers", "--no-cli", "--db=" + dir_ + "/turndb",
        "--pidfile=" + dir_ + "/turnserver.pid", "--log-file=" + log_path_, "--simple-log",
        "--relay-threads=1"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rv = posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rv != 0) {
      pid_ = -1;
      return false;
    }
    for (int probe = 0; probe < kProbes; ++probe) {
      // An unanswered probe blocks for its receive timeout, which paces this loop without a sleep:
      // 50 probes of 100 ms give a silent server about 5 seconds per attempt.
      if (Answers()) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return false;
}

bool TurnServerProcess::Answers() const {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // The microsecond field must stay below one million; 100 ms gives 100000.
  timeval tv{0, kProbeWaitMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  const StunBytes request = StunMessage(STUN_BINDING_REQUEST).Write({}, true);
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  uint8_t buffer[512];
  const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
  close(fd);
  // recv returns -1 on timeout, so n is checked before the cast to an unsigned size.
  return n > 0 && StunMessage::Parse(buffer, static_cast<size_t>(n)).has_value();
}

}  // namespace webrtc
