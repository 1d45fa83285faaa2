/*
 * Sends STUN requests, repeats them with a doubling wait and pairs answers with them by
 * transaction id. The manager owns a request from Send until an accepted response, a time-out,
 * Remove or Clear takes it out of the map. Timers carry the id and send count instead of a
 * pointer, so one that outlives its request finds nothing to do.
 */
#include "kit/p2p/stun_request.h"

#include <algorithm>
#include <utility>

#include "kit/base/time_utils.h"

namespace webrtc {

StunRetransmitPolicy ReliableStunPolicy() {
  StunRetransmitPolicy policy;
  // With one send, Transmit goes straight to final_wait_ms, so the initial and maximum waits play
  // no part.
  policy.max_sends = 1;
  policy.final_wait_ms = 39500;
  return policy;
}

StunRequest::StunRequest(StunMessage message, std::string integrity_key, bool fingerprint)
    : message_(std::move(message)),
      integrity_key_(std::move(integrity_key)),
      fingerprint_(fingerprint) {}

StunRequestManager::StunRequestManager(TaskQueueBase* thread, SendFunction send,
                                       StunRetransmitPolicy policy)
    : thread_(thread), send_(std::move(send)), policy_(policy) {}

StunRequestManager::~StunRequestManager() = default;

StunRequest* StunRequestManager::Send(std::unique_ptr<StunRequest> request) {
  StunRequest* raw = request.get();
  // Encoded once, so retransmissions carry identical bytes under the same transaction id.
  raw->bytes_ = raw->message_.Write(raw->integrity_key_, raw->fingerprint_);
  raw->first_sent_ms_ = TimeMillis();
  raw->rto_ms_ = policy_.initial_rto_ms;
  requests_[raw->id()] = std::move(request);
  Transmit(raw);
  return raw;
}

void StunRequestManager::Transmit(StunRequest* request) {
  ++request->sends_;
  if (request->on_sent) request->on_sent(request);
  const std::string id = request->id();
  const int sends = request->sends_;
  // With the default policy the waits are 250, 500, 1000, 2000, 4000 and then 8000 ms, so the
  // ninth send leaves after about 31.75 s and the time-out comes at about 39.75 s.
  const int wait_ms = sends >= policy_.max_sends ? policy_.final_wait_ms : request->rto_ms_;
  request->rto_ms_ = std::min(request->rto_ms_ * 2, policy_.max_rto_ms);
  thread_->PostDelayedTask(SafeTask(safety_.flag(), [this, id, sends] { OnTimer(id, sends); }),
                           TimeDelta::Millis(wait_ms));
  // Sending last: a synchronous transport may answer before this returns.
  send_(request->bytes_, request);
}

void StunRequestManager::OnTimer(const std::string& id, int sends) {
  auto it = requests_.find(id);
  // Answered, removed, or already sent again by a later timer.
  if (it == requests_.end() || it->second->sends_ != sends) return;
  StunRequest* request = it->second.get();
  if (request->sends_ < policy_.max_sends) {
    Transmit(request);
    return;
  }
  // Taken out of the map before the callback, so the callback may send or clear requests; owned
  // keeps this one alive until it returns.
  std::unique_ptr<StunRequest> owned = std::move(it->second);
  requests_.erase(it);
  if (owned->on_timeout) owned->on_timeout(owned.get());
}

bool StunRequestManager::CheckResponse(const StunMessage& response) {
  auto it = requests_.find(response.transaction_id());
  if (it == requests_.end()) return false;
  StunRequest* request = it->second.get();
  if (response.method() != request->message_.method()) return false;
  if (!request->integrity_key_.empty() && response.has_message_integrity() &&
      !response.ValidateMessageIntegrity(request->integrity_key_)) {
    return false;
  }
  // An error response need not be signed (401 has no key yet), a success response must be
  // when the request was.
  if (!request->integrity_key_.empty() && response.IsSuccessResponse() &&
      !response.has_message_integrity()) {
    return false;
  }
  // As in OnTimer, the request leaves the map first. A response rejected above leaves it there, so
  // a valid answer can still be matched.
  std::unique_ptr<StunRequest> owned = std::move(it->second);
  requests_.erase(it);
  if (response.IsSuccessResponse()) {
    if (owned->on_response) owned->on_response(owned.get(), response);
  } else if (response.IsErrorResponse()) {
    if (owned->on_error_response) owned->on_error_response(owned.get(), response);
  }
  return true;
}

void StunRequestManager::Clear() { requests_.clear(); }

void StunRequestManager::Remove(StunRequest* request) { requests_.erase(request->id()); }

}  // namespace webrtc
