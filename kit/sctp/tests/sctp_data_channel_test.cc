/*
 * Drives a data channel through its life, from opening to closing, against a controller that
 * records requests in place of a real transport, and checks the bytes of the DCEP opening
 * messages. The tests call the channel's transport notices directly: ready, data received, remote
 * closing and closing complete. They then compare what the controller was asked to send or remove
 * with the states and messages an observer saw. No network or timer is involved, so each effect is
 * visible as soon as the call returns.
 */
#include "kit/sctp/sctp_data_channel.h"

#include <gtest/gtest.h>

#include "kit/sctp/dcep_message.h"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const CopyOnWriteBuffer& buffer) {
    return Bytes(buffer.data(), buffer.data() + buffer.size());
}

struct SentMessage {
    int sid;
    DataMessageType type;
    bool ordered;
    Bytes data;
};

// Plays the transport. A test scripts the outcome of coming sends through `next_results`; with
// nothing scripted, a send succeeds.
class FakeController : public SctpDataChannelControllerInterface {
public:
    RTCError SendData(StreamId sid, const SendDataParams& params,
                      const CopyOnWriteBuffer& payload) override {
        // One scripted result is used up per call. A failure returns before the message is
        // recorded, so `sent` holds accepted messages alone.
        if (!next_results.empty()) {
            RTCError result = next_results.front();
            next_results.erase(next_results.begin());
            if (!result.ok()) return result;
        }
        sent.push_back({sid.stream_id_int(), params.type, params.ordered, ToBytes(payload)});
        return RTCError::OK();
    }
    RTCError AddSctpDataStream(StreamId sid, PriorityValue) override {
        added.push_back(sid.stream_id_int());
        return RTCError::OK();
    }
    RTCError RemoveSctpDataStream(StreamId sid) override {
        removed.push_back(sid.stream_id_int());
        return RTCError::OK();
    }
    void OnChannelStateChanged(SctpDataChannel*, DataChannelInterface::DataState state) override {
        states.push_back(state);
    }
    // Reporting 0 means that the buffered amounts seen in the tests come from the channel's own
    // queue.
    size_t buffered_amount(StreamId) const override { return 0; }
    size_t buffered_amount_low_threshold(StreamId) const override { return 0; }
    void SetBufferedAmountLowThreshold(StreamId, uint64_t) override {}
    bool IsOkToCallOnTheNetworkThread() override { return true; }

    std::vector<RTCError> next_results;
    std::vector<SentMessage> sent;
    std::vector<int> added, removed;
    std::vector<DataChannelInterface::DataState> states;
    // Declared last so that it is destroyed first, which invalidates the weak pointers before the
    // other members go.
    WeakPtrFactory<SctpDataChannelControllerInterface> weak_factory{this};
};

// Reads the state at the moment of the notice, so `states` keeps the sequence of changes and not
// just the final state. In `messages` the flag is true for binary.
class RecordingObserver : public DataChannelObserver {
public:
    explicit RecordingObserver(DataChannelInterface* channel) : channel_(channel) {}
    void OnStateChange() override { states.push_back(channel_->state()); }
    void OnMessage(const DataBuffer& buffer) override {
        messages.emplace_back(ToBytes(buffer.data), buffer.binary);
    }
    std::vector<DataChannelInterface::DataState> states;
    std::vector<std::pair<Bytes, bool>> messages;

private:
    // Not owned: the channel must be alive whenever it sends a state notice.
    DataChannelInterface* channel_;
};

// The channel takes this error as a full transport and keeps the message for later. Other errors,
// such as INVALID_RANGE, are reported to the caller instead.
RTCError Blocked() { return RTCError(RTCErrorType::RESOURCE_EXHAUSTED, "blocked"); }

// The id is fixed at 0, which is why the tests expect stream 0 in `sent` and `removed`.
InternalDataChannelInit Init(OpenHandshakeRole role) {
    InternalDataChannelInit init;
    init.ordered = true;
    init.id = 0;
    init.open_handshake_role = role;
    return init;
}

// "data" as the kit opens it: reliable ordered, priority 256, no protocol.
const Bytes kOpenData = {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x00,
                         'd',  'a',  't',  'a'};

// `controller_` is declared first and so outlives the channel that refers to it.
class SctpDataChannelTest : public ::testing::Test {
protected:
    // The observer is registered before a test sends its first notice, so the first state change
    // is recorded too. The initial kConnecting is not a change and doesn't appear.
    void Make(OpenHandshakeRole role) {
        channel_ = SctpDataChannel::Create(controller_.weak_factory.GetWeakPtr(), "data", true,
                                           Init(role), nullptr, nullptr);
        ASSERT_TRUE(channel_);
        observer_ = std::make_unique<RecordingObserver>(channel_.get());
        channel_->RegisterObserver(observer_.get());
    }

    FakeController controller_;
    scoped_refptr<SctpDataChannel> channel_;
    std::unique_ptr<RecordingObserver> observer_;
};

TEST_F(SctpDataChannelTest, OpenerSendsOpenAndIsOpenWhenTransportReady) {
    Make(OpenHandshakeRole::kOpener);
    EXPECT_EQ(channel_->state(), DataChannelInterface::kConnecting);
    // Before the channel is open a message is refused, not queued: nothing of it turns up after
    // the OPEN below.
    EXPECT_FALSE(channel_->Send(DataBuffer("early")));
    EXPECT_TRUE(controller_.sent.empty());

    channel_->OnTransportReady();
    ASSERT_EQ(controller_.sent.size(), 1u);
    EXPECT_EQ(controller_.sent[0].sid, 0);
    EXPECT_EQ(controller_.sent[0].type, DataMessageType::kControl);
    // The OPEN goes out ordered, so that ordered data sent right after it can't overtake it.
    EXPECT_TRUE(controller_.sent[0].ordered);
    EXPECT_EQ(controller_.sent[0].data, kOpenData);
    // Open at once, without waiting for the ACK.
    EXPECT_EQ(channel_->state(), DataChannelInterface::kOpen);
    EXPECT_EQ(observer_->states, std::vector{DataChannelInterface::kOpen});
    EXPECT_EQ(controller_.states, std::vector{DataChannelInterface::kOpen});

    // A second ready notice sends nothing more; the ACK is taken quietly.
    channel_->OnTransportReady();
    channel_->OnDataReceived(DataMessageType::kControl, CopyOnWriteBuffer(WriteDcepAckMessage()));
    EXPECT_EQ(controller_.sent.size(), 1u);

    ASSERT_TRUE(channel_->Send(DataBuffer("hello")));
    ASSERT_EQ(controller_.sent.size(), 2u);
    EXPECT_EQ(controller_.sent[1].type, DataMessageType::kText);
    EXPECT_TRUE(controller_.sent[1].ordered);
    EXPECT_EQ(controller_.sent[1].data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(SctpDataChannelTest, AckerSendsUnsolicitedAckAndIgnoresOpen) {
    Make(OpenHandshakeRole::kAcker);
    channel_->OnTransportReady();
    ASSERT_EQ(controller_.sent.size(), 1u);
    EXPECT_EQ(controller_.sent[0].type, DataMessageType::kControl);
    // 0x02 is the whole DCEP ACK, a single byte. It is sent on the ready notice alone, before an
    // OPEN has been seen.
    EXPECT_EQ(controller_.sent[0].data, Bytes{0x02});
    EXPECT_EQ(channel_->state(), DataChannelInterface::kOpen);

    // The peer's OPEN arrives afterwards: not expected, ignored, not acknowledged again.
    channel_->OnDataReceived(DataMessageType::kControl,
                             CopyOnWriteBuffer(kOpenData.data(), kOpenData.size()));
    EXPECT_EQ(controller_.sent.size(), 1u);
    EXPECT_EQ(channel_->state(), DataChannelInterface::kOpen);
}

TEST_F(SctpDataChannelTest, DeliversTextAndBinaryMessages) {
    Make(OpenHandshakeRole::kAcker);
    channel_->OnTransportReady();
    const Bytes text = {'h', 'i'};
    const Bytes binary = {0, 1, 2};
    channel_->OnDataReceived(DataMessageType::kText, CopyOnWriteBuffer(text.data(), text.size()));
    channel_->OnDataReceived(DataMessageType::kBinary,
                             CopyOnWriteBuffer(binary.data(), binary.size()));
    // An empty buffer is a message in its own right and has to reach the observer as empty text.
    channel_->OnDataReceived(DataMessageType::kText, CopyOnWriteBuffer());
    const std::vector<std::pair<Bytes, bool>> expected = {{text, false}, {binary, true}, {{}, false}};
    EXPECT_EQ(observer_->messages, expected);
}

TEST_F(SctpDataChannelTest, QueuesWhileTransportIsFullAndKeepsOrder) {
    Make(OpenHandshakeRole::kOpener);
    // The OPEN itself meets a full transport: still connecting until the next ready notice.
    controller_.next_results = {Blocked()};
    // The OPEN is refused, and since the fake doesn't record failures, `sent` stays empty. The
    // result is used up by then, so the second ready notice sends the OPEN successfully.
    channel_->OnTransportReady();
    EXPECT_EQ(channel_->state(), DataChannelInterface::kConnecting);
    EXPECT_TRUE(controller_.sent.empty());
    channel_->OnTransportReady();
    EXPECT_EQ(channel_->state(), DataChannelInterface::kOpen);
    ASSERT_EQ(controller_.sent.size(), 1u);

    // Only one refusal is scripted, so "two" would be accepted if the channel tried to send it.
    // That `sent` stays at 1 shows that it waits behind "one" instead of overtaking it.
    controller_.next_results = {Blocked()};
    EXPECT_TRUE(channel_->Send(DataBuffer("one")));
    EXPECT_TRUE(channel_->Send(DataBuffer("two")));
    // Counts payload bytes: 3 for "one" and 3 for "two".
    EXPECT_EQ(channel_->buffered_amount(), 6u);
    EXPECT_EQ(controller_.sent.size(), 1u);
    // The next ready notice empties the whole queue in the order of the Send calls.
    channel_->OnTransportReady();
    ASSERT_EQ(controller_.sent.size(), 3u);
    EXPECT_EQ(controller_.sent[1].data, (Bytes{'o', 'n', 'e'}));
    EXPECT_EQ(controller_.sent[2].data, (Bytes{'t', 'w', 'o'}));
    EXPECT_EQ(channel_->buffered_amount(), 0u);
}

TEST_F(SctpDataChannelTest, RefusedMessageIsReportedNotQueued) {
    Make(OpenHandshakeRole::kAcker);
    channel_->OnTransportReady();
    controller_.next_results = {RTCError(RTCErrorType::INVALID_RANGE, "too large")};
    // False with nothing buffered, in contrast to a full transport, where Send returns true and
    // the message waits.
    EXPECT_FALSE(channel_->Send(DataBuffer("x")));
    EXPECT_EQ(channel_->buffered_amount(), 0u);
}

TEST_F(SctpDataChannelTest, CloseResetsTheStreamAndEndsWhenThePeerHasResetItsOwn) {
    Make(OpenHandshakeRole::kOpener);
    channel_->OnTransportReady();
    // The stream was in use, so closing has two steps: the controller is asked to remove the
    // stream, and the channel stays in kClosing until it is told that the procedure is complete.
    channel_->Close();
    EXPECT_EQ(controller_.removed, std::vector<int>{0});
    EXPECT_EQ(channel_->state(), DataChannelInterface::kClosing);
    EXPECT_FALSE(channel_->Send(DataBuffer("late")));
    // A second Close while closing must not ask for the removal again.
    channel_->Close();
    EXPECT_EQ(controller_.removed.size(), 1u);
    // Messages after closing are not delivered.
    channel_->OnDataReceived(DataMessageType::kText, CopyOnWriteBuffer(std::string_view("x")));
    EXPECT_TRUE(observer_->messages.empty());
    channel_->OnClosingProcedureComplete();
    EXPECT_EQ(channel_->state(), DataChannelInterface::kClosed);
    EXPECT_EQ(observer_->states, (std::vector{DataChannelInterface::kOpen,
                                              DataChannelInterface::kClosing,
                                              DataChannelInterface::kClosed}));
    // Once closed, a repeated completion notice or Close changes nothing and notifies nobody.
    channel_->OnClosingProcedureComplete();
    channel_->Close();
    EXPECT_EQ(observer_->states.size(), 3u);
    EXPECT_EQ(controller_.removed.size(), 1u);
}

TEST_F(SctpDataChannelTest, PeerClosingTheStreamClosesTheChannel) {
    Make(OpenHandshakeRole::kAcker);
    channel_->OnTransportReady();
    // A message waiting for room in the transport is dropped with the channel.
    controller_.next_results = {Blocked()};
    // Returns true because the message was queued, not because it was sent.
    EXPECT_TRUE(channel_->Send(DataBuffer("queued")));
    channel_->OnClosingProcedureStartedRemotely();
    EXPECT_EQ(channel_->state(), DataChannelInterface::kClosing);
    EXPECT_EQ(channel_->buffered_amount(), 0u);
    // The transport answers the peer's reset by itself: closing now asks for nothing more.
    channel_->Close();
    EXPECT_TRUE(controller_.removed.empty());
    // A ready notice normally empties the queue. During closing it must send nothing, which the
    // count at the end confirms.
    channel_->OnTransportReady();
    channel_->OnClosingProcedureComplete();
    EXPECT_EQ(channel_->state(), DataChannelInterface::kClosed);
    EXPECT_EQ(observer_->states, (std::vector{DataChannelInterface::kOpen,
                                              DataChannelInterface::kClosing,
                                              DataChannelInterface::kClosed}));
    // Only the unsolicited ACK left.
    EXPECT_EQ(controller_.sent.size(), 1u);
}

TEST_F(SctpDataChannelTest, ClosingBeforeTheTransportWasReadyEndsAtOnce) {
    Make(OpenHandshakeRole::kOpener);
    // No ready notice has come, so there is no closing procedure to wait for: this one call passes
    // through kClosing to kClosed, and the observer is told of both.
    channel_->Close();
    // The stream is handed back, but nothing went out on it that the peer would answer.
    EXPECT_EQ(controller_.removed, std::vector<int>{0});
    EXPECT_EQ(channel_->state(), DataChannelInterface::kClosed);
    EXPECT_EQ(observer_->states,
              (std::vector{DataChannelInterface::kClosing, DataChannelInterface::kClosed}));
}

TEST_F(SctpDataChannelTest, SurvivesItsControllerGoingAway) {
    auto controller = std::make_unique<FakeController>();
    auto channel = SctpDataChannel::Create(controller->weak_factory.GetWeakPtr(), "data", true,
                                           Init(OpenHandshakeRole::kOpener), nullptr, nullptr);
    ASSERT_TRUE(channel);
    // The channel holds only a weak pointer, so from here on it finds no controller and has to
    // cope without one.
    controller->weak_factory.InvalidateWeakPtrs();
    controller.reset();
    // The OPEN can't be sent, so the channel must not claim to be open.
    channel->OnTransportReady();
    EXPECT_EQ(channel->state(), DataChannelInterface::kConnecting);
    EXPECT_FALSE(channel->Send(DataBuffer("x")));
    // With no controller to report completion, Close has to reach kClosed by itself.
    channel->Close();
    EXPECT_EQ(channel->state(), DataChannelInterface::kClosed);
}

TEST_F(SctpDataChannelTest, RefusesInvalidConfigurations) {
    // Each of the three configurations breaks one rule: two reliability limits at once, an id out
    // of range, and a negative limit.
    InternalDataChannelInit both = Init(OpenHandshakeRole::kOpener);
    both.maxRetransmits = 1;
    both.maxRetransmitTime = 1;
    InternalDataChannelInit bad_id = Init(OpenHandshakeRole::kOpener);
    // SCTP negotiates at most 65535 streams per direction, so the highest id is 65534.
    bad_id.id = 65535;
    InternalDataChannelInit negative = Init(OpenHandshakeRole::kOpener);
    negative.maxRetransmits = -1;
    for (const auto& init : {both, bad_id, negative}) {
        EXPECT_FALSE(SctpDataChannel::Create(controller_.weak_factory.GetWeakPtr(), "data", true,
                                             init, nullptr, nullptr));
    }
}

TEST(DcepMessageTest, WritesAndParsesOpenMessages) {
    // With only the label set, the defaults must give the reliable, ordered channel of priority
    // 256, which the expected bytes hold as 0x01 0x00.
    DcepOpenMessage open;
    open.label = "data";
    EXPECT_EQ(WriteDcepOpenMessage(open), kOpenData);

    DcepOpenMessage partial;
    partial.label = "ab";
    partial.protocol = "p";
    partial.ordered = false;
    partial.max_retransmits = 5;
    partial.priority = 512;
    // 0x81 joins 0x80 for unordered with 0x01 for a retransmission limit. Then come priority
    // 0x0200 = 512, the limit 5 in four bytes, label length 2, protocol length 1, and the two
    // strings without separators.
    const Bytes partial_bytes = {0x03, 0x81, 0x02, 0x00, 0, 0, 0, 5, 0, 2, 0, 1, 'a', 'b', 'p'};
    EXPECT_EQ(WriteDcepOpenMessage(partial), partial_bytes);
    auto parsed = ParseDcepOpenMessage(partial_bytes.data(), partial_bytes.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->label, "ab");
    EXPECT_EQ(parsed->protocol, "p");
    EXPECT_FALSE(parsed->ordered);
    EXPECT_EQ(parsed->max_retransmits, 5);
    // The four-byte reliability field has a single meaning per channel type, so the other limit
    // stays unset.
    EXPECT_EQ(parsed->max_retransmit_time_ms, std::nullopt);
    EXPECT_EQ(parsed->priority, 512);

    // Type 0x02 limits the lifetime: 0x03e8 is 1000 ms. The 0x80 bit is clear, so the channel is
    // ordered. With both lengths 0 the 12-byte header is a complete message.
    const Bytes timed = {0x03, 0x02, 0, 0, 0, 0, 0x03, 0xe8, 0, 0, 0, 0};
    parsed = ParseDcepOpenMessage(timed.data(), timed.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->max_retransmit_time_ms, 1000);
    EXPECT_TRUE(parsed->ordered);

    // The second entry has the full 12 bytes and zero lengths, so its type byte alone must cause
    // the refusal.
    const Bytes bad[] = {
        {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 'd'},  // label past the end
        {0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},       // unknown channel type
        {0x02},                                           // an ACK
        {0x03, 0x00, 0, 0},                               // short header
    };
    for (const auto& bytes : bad) EXPECT_FALSE(ParseDcepOpenMessage(bytes.data(), bytes.size()));
    EXPECT_EQ(WriteDcepAckMessage(), Bytes{0x02});
}

}  // namespace
}  // namespace webrtc
