// Feeds arbitrary SCTP packets to one end of an established association. The input is a sequence
// of packets, each preceded by a two-byte big-endian length; every packet gets the association's
// verification tag and a valid checksum, so that the chunks inside reach usrsctp's parsers.
#include <usrsctp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "kit/sctp/sctp_association.h"

namespace {

using webrtc::SctpAssociation;
using Bytes = std::vector<uint8_t>;

class Pair {
public:
    Pair() {
        a_ = Make(&to_b_, nullptr);
        b_ = Make(&to_a_, &b_messages_);
        // As many streams as the SCTP transport announces: 65535 would make every new pair slow.
        SctpAssociation::Options options;
        options.max_outbound_streams = 1024;
        options.max_inbound_streams = 1024;
        a_->Start(options);
        b_->Start(options);
        Pump();
    }

    bool usable() const { return a_->connected() && b_->connected() && !to_b_tag_.empty(); }

    void Feed(Bytes packet) {
        std::memcpy(packet.data() + 4, to_b_tag_.data(), 4);
        std::memset(packet.data() + 8, 0, 4);
        const uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
        std::memcpy(packet.data() + 8, &crc, 4);
        b_->HandlePacket(packet.data(), packet.size());
        Pump();
    }

    size_t max_message_size() const { return b_->max_message_size(); }
    const std::vector<size_t>& b_messages() const { return b_messages_; }

private:
    std::unique_ptr<SctpAssociation> Make(std::deque<Bytes>* out, std::vector<size_t>* messages) {
        SctpAssociation::Callbacks callbacks;
        callbacks.send_packet = [this, out](const uint8_t* data, size_t size) {
            if (out == &to_b_ && size >= 12) to_b_tag_.assign(data + 4, data + 8);
            out->emplace_back(data, data + size);
        };
        if (messages) {
            callbacks.message = [messages](int, webrtc::DataMessageType, Bytes message) {
                messages->push_back(message.size());
            };
        }
        return std::make_unique<SctpAssociation>(std::move(callbacks));
    }

    void Pump() {
        for (int i = 0; i < 1000 && (!to_a_.empty() || !to_b_.empty()); ++i) {
            if (!to_a_.empty()) {
                Bytes p = std::move(to_a_.front());
                to_a_.pop_front();
                a_->HandlePacket(p.data(), p.size());
            }
            if (!to_b_.empty()) {
                Bytes p = std::move(to_b_.front());
                to_b_.pop_front();
                b_->HandlePacket(p.data(), p.size());
            }
        }
        to_a_.clear();
        to_b_.clear();
    }

    std::deque<Bytes> to_a_, to_b_;
    Bytes to_b_tag_;
    std::vector<size_t> b_messages_;
    std::unique_ptr<SctpAssociation> a_, b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<Pair> pair;
    if (!pair || !pair->usable()) pair = std::make_unique<Pair>();
    size_t at = 0;
    while (at + 2 <= size && pair->usable()) {
        const size_t length = std::min<size_t>(size - at - 2, data[at] << 8 | data[at + 1]);
        if (length >= 12) pair->Feed(Bytes(data + at + 2, data + at + 2 + length));
        at += 2 + length;
    }
    for (size_t message : pair->b_messages()) {
        if (message > pair->max_message_size()) __builtin_trap();
    }
    return 0;
}
