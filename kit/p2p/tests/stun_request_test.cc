/*
 * Tests retransmission, response matching and timeouts of STUN requests without a network. The
 * manager's send callback records when each packet would leave, and answers are handed straight to
 * `CheckResponse`. The manager is created, used and destroyed on its own thread, so the fixture
 * reaches it through `BlockingCall`. Time moves only through `Advance`.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kit/base/fake_clock.h"
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/p2p/stun_request.h"

namespace webrtc {
namespace {

// Runs the manager on a kit thread whose delayed tasks follow the fake clock.
class StunRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetTime(Timestamp::Seconds(100));
    thread_->Start();
    thread_->BlockingCall([this] {
      manager_ = std::make_unique<StunRequestManager>(
          thread_.get(), [this](const StunBytes& bytes, StunRequest*) {
            sends_.push_back(TimeMillis() - start_ms_);
            last_bytes_ = bytes;
          });
    });
  }
  void TearDown() override {
    // The manager must go on its own thread, and before `Stop`, while that thread can still run
    // the call.
    thread_->BlockingCall([this] { manager_.reset(); });
    thread_->Stop();
  }
  // Moves in steps of 10 ms, rounding `ms` up to a whole step. The empty call waits for the thread
  // after each step, so due timers run at their own time and not after a larger jump.
  void Advance(int ms) {
    for (int i = 0; i < ms; i += 10) {
      clock_.AdvanceTime(TimeDelta::Millis(10));
      thread_->BlockingCall([] {});
    }
  }
  // Ownership moves to the manager. Tests use the returned pointer only to read the ID, before any
  // answer is delivered.
  StunRequest* Send(std::string key = "") {
    return thread_->BlockingCall([&] {
      // Set before sending, because the send callback measures from it.
      start_ms_ = TimeMillis();
      auto request = std::make_unique<StunRequest>(StunMessage(STUN_BINDING_REQUEST), key);
      request->on_response = [this](StunRequest*, const StunMessage&) { ++responses_; };
      request->on_error_response = [this](StunRequest*, const StunMessage& m) {
        errors_.push_back(m.GetErrorCode()->first);
      };
      request->on_timeout = [this](StunRequest*) { timeout_ms_ = TimeMillis() - start_ms_; };
      return manager_->Send(std::move(request));
    });
  }
  // Writes and parses the message again, so the manager sees it as if received. An empty key sends
  // it unsigned; the result tells whether the manager accepted it.
  bool Deliver(const StunMessage& response, std::string_view key = {}) {
    const StunBytes bytes = response.Write(key, true);
    auto parsed = StunMessage::Parse(bytes.data(), bytes.size());
    return thread_->BlockingCall([&] { return manager_->CheckResponse(*parsed); });
  }

  // Declared before the thread, so it outlives it.
  ScopedFakeClock clock_;
  std::unique_ptr<Thread> thread_ = Thread::Create();
  std::unique_ptr<StunRequestManager> manager_;
  std::vector<int64_t> sends_;
  StunBytes last_bytes_;
  int64_t start_ms_ = 0;
  int responses_ = 0;
  std::vector<int> errors_;
  // Stays -1 as long as no timeout has fired.
  int64_t timeout_ms_ = -1;
};

TEST_F(StunRequestTest, RetransmitsWithDoublingTimeoutThenGivesUp) {
  Send();
  Advance(45000);
  // RTO 250 ms doubling up to 8 s, nine sends, then 8 s more for the last answer.
  const std::vector<int64_t> expected = {0, 250, 750, 1750, 3750, 7750, 15750, 23750, 31750};
  EXPECT_EQ(sends_, expected);
  EXPECT_EQ(timeout_ms_, 39750);
  EXPECT_EQ(responses_, 0);
}

TEST_F(StunRequestTest, ResponseStopsRetransmissions) {
  StunRequest* request = Send();
  const std::string id = thread_->BlockingCall([&] { return request->id(); });
  // Between the second send at 250 ms and the third, due at 750 ms.
  Advance(300);
  ASSERT_EQ(sends_.size(), 2u);
  // A response to some other transaction is not ours.
  EXPECT_FALSE(Deliver(StunMessage(STUN_BINDING_RESPONSE)));
  EXPECT_TRUE(Deliver(StunMessage(STUN_BINDING_RESPONSE, id)));
  // The first answer ended the transaction, so a duplicate matches nothing.
  EXPECT_FALSE(Deliver(StunMessage(STUN_BINDING_RESPONSE, id)));
  // Goes past 39750 ms, when an unanswered request would have timed out.
  Advance(40000);
  EXPECT_EQ(sends_.size(), 2u);
  EXPECT_EQ(responses_, 1);
  EXPECT_EQ(timeout_ms_, -1);
}

TEST_F(StunRequestTest, SignedRequestNeedsSignedResponse) {
  StunRequest* request = Send("secret");
  const std::string id = thread_->BlockingCall([&] { return request->id(); });
  // The request on the wire carries a MAC with the key.
  auto sent = StunMessage::Parse(last_bytes_.data(), last_bytes_.size());
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->ValidateMessageIntegrity("secret"));
  EXPECT_FALSE(Deliver(StunMessage(STUN_BINDING_RESPONSE, id)));
  EXPECT_FALSE(Deliver(StunMessage(STUN_BINDING_RESPONSE, id), "other"));
  StunMessage error(STUN_BINDING_ERROR_RESPONSE, id);
  error.AddErrorCode(STUN_ERROR_ROLE_CONFLICT, kStunErrorReasonRoleConflict);
  // The two rejected answers did not end the request, so a properly signed one is still accepted,
  // even an error.
  EXPECT_TRUE(Deliver(error, "secret"));
  EXPECT_EQ(errors_, std::vector<int>{487});
  EXPECT_EQ(responses_, 0);
}

TEST_F(StunRequestTest, ReliablePolicySendsOnce) {
  thread_->BlockingCall([this] { manager_->set_policy(ReliableStunPolicy()); });
  Send();
  Advance(45000);
  EXPECT_EQ(sends_, std::vector<int64_t>{0});
  // A single wait with no retransmissions, not the 39750 ms sum of the doubling schedule.
  EXPECT_EQ(timeout_ms_, 39500);
}

}  // namespace
}  // namespace webrtc
