// Outstanding STUN requests: retransmission on the kit clock, matching responses by
// transaction id, time-outs. Sockets stay outside: the manager hands bytes to a send function.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kit/base/pending_task_safety_flag.h"
#include "kit/base/task_queue_base.h"
#include "kit/p2p/stun_message.h"

namespace webrtc {

// When a request is sent again and when it is given up (RFC 5389 7.2.1).
struct StunRetransmitPolicy {
  int initial_rto_ms = 250;
  int max_rto_ms = 8000;
  // Sends in total, the first one included.
  int max_sends = 9;
  // Waited after the last send before the request times out.
  int final_wait_ms = 8000;
};

// Over a reliable transport a request is sent once and waits this long.
StunRetransmitPolicy ReliableStunPolicy();

class StunRequest {
 public:
  StunRequest(StunMessage message, std::string integrity_key, bool fingerprint = true);
  virtual ~StunRequest() = default;

  const StunMessage& message() const { return message_; }
  const std::string& id() const { return message_.transaction_id(); }
  const std::string& integrity_key() const { return integrity_key_; }
  int64_t first_sent_ms() const { return first_sent_ms_; }
  int sends() const { return sends_; }
  // Milliseconds from the first send to the response.
  int Elapsed(int64_t now_ms) const { return static_cast<int>(now_ms - first_sent_ms_); }

  // Where the request goes, for owners that talk to several servers over one socket.
  SocketAddress destination;

  std::function<void(StunRequest*, const StunMessage&)> on_response;
  std::function<void(StunRequest*, const StunMessage&)> on_error_response;
  std::function<void(StunRequest*)> on_timeout;
  // Before each (re)send; lets the owner count or log.
  std::function<void(StunRequest*)> on_sent;

 private:
  friend class StunRequestManager;
  StunMessage message_;
  std::string integrity_key_;
  bool fingerprint_;
  StunBytes bytes_;
  int64_t first_sent_ms_ = 0;
  int sends_ = 0;
  int rto_ms_ = 0;
};

class StunRequestManager {
 public:
  using SendFunction = std::function<void(const StunBytes& bytes, StunRequest* request)>;

  StunRequestManager(TaskQueueBase* thread, SendFunction send,
                     StunRetransmitPolicy policy = StunRetransmitPolicy());
  ~StunRequestManager();
  StunRequestManager(const StunRequestManager&) = delete;
  StunRequestManager& operator=(const StunRequestManager&) = delete;

  void set_policy(const StunRetransmitPolicy& policy) { policy_ = policy; }
  // Sends now and keeps the request until a response or time-out; returns it.
  StunRequest* Send(std::unique_ptr<StunRequest> request);
  // Matches a response to its request and runs its callback (after checking
  // MESSAGE-INTEGRITY with the request's key, when it has one). False when nothing matched or
  // the integrity check failed.
  bool CheckResponse(const StunMessage& response);
  bool HasRequest(const std::string& id) const { return requests_.count(id) != 0; }
  bool empty() const { return requests_.empty(); }
  void Clear();
  // Drops a request without calling anything.
  void Remove(StunRequest* request);

 private:
  void Transmit(StunRequest* request);
  void OnTimer(const std::string& id, int sends);

  TaskQueueBase* thread_;
  SendFunction send_;
  StunRetransmitPolicy policy_;
  std::map<std::string, std::unique_ptr<StunRequest>> requests_;
  ScopedTaskSafety safety_;
};

}  // namespace webrtc
