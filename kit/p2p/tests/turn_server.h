// Runs Debian's coturn on loopback for a test, with long-term credentials.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace webrtc {

class TurnServerProcess {
 public:
  static constexpr char kUser[] = "alice";
  static constexpr char kPassword[] = "s3cret";
  static constexpr char kRealm[] = "sonorix.test";

  TurnServerProcess();
  ~TurnServerProcess();
  TurnServerProcess(const TurnServerProcess&) = delete;
  TurnServerProcess& operator=(const TurnServerProcess&) = delete;

  // False when the server did not come up (or is not installed). `options` go to the server
  // after the usual ones (e.g. "--max-allocate-lifetime=30").
  bool Start(const std::vector<std::string>& options = {});
  int port() const { return port_; }
  const std::string& log_path() const { return log_path_; }

 private:
  bool Answers() const;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string log_path_;
};

}  // namespace webrtc
