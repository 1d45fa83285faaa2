// How the addresses of a name server's answer are read, answers hostile and odd: each gives
// exactly the addresses listed, or none, and nothing outside it is read.
#include "netio/dns_answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::netio {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kA = 1;
constexpr uint16_t kAlias = 5;  // CNAME
constexpr uint16_t kAAAA = 28;
constexpr uint16_t kChaosClass = 3;
// How many addresses a case asks for when it doesn't say: of 4000 matching records, 16 come back.
constexpr std::size_t kMost = 16;
// Where the question's name starts, and where the first record starts when it is "host.example".
constexpr std::size_t kQuestionAt = 12;
// The 14 bytes are 1 + 4 for "host", 1 + 7 for "example" and the closing zero; the 4 are the
// question's type and class. The first record is thus at byte 30. With a question's name of
// another length this offset is wrong.
constexpr std::size_t kFirstRecordAt = kQuestionAt + 14 + 4;

// High byte first, as DNS writes its numbers: 0x1234 goes out as 12 34. The casts drop whatever is
// above 16 bits, so a value must stay below 65536.
void put16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// The left side is a copy, so it can be extended and returned while the caller's bytes stay as
// they were.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A name as labels, each as long as its text says, whatever that is.
Bytes name(std::string_view dotted) {
    // "host.example" becomes 4, "host", 7, "example", 0, and an empty text becomes the closing
    // zero alone.
    Bytes out;
    while (!dotted.empty()) {
        const auto dot = dotted.find('.');
        const auto label = dotted.substr(0, dot);
        // The length is deliberately not held to 63. A label of 64 writes 0x40, which sets one of
        // the two top bits that are clear in an ordinary label's length; the cases with labels of
        // 64 depend on that.
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        // After the last label no dot is left, so the whole rest is taken off and the loop ends;
        // before that, the dot goes with its label.
        dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
    }
    out.push_back(0);
    return out;
}

// The two top bits mark a pointer and the other 14 hold an offset from the start of the message:
// 12 gives c0 0c. The offset may be at most 0x3fff, or it would run into the mark.
Bytes pointer(std::size_t offset) {
    Bytes out;
    put16(out, 0xc000 | offset);
    return out;
}

// The question's name, as a record refers to it.
const Bytes kHost = pointer(kQuestionAt);

// The length field follows the data, so an address of 3 or 5 bytes still sits in a well-formed
// record and the next record is found. When the owner is a pointer, the data starts 12 bytes in (2
// + 2 + 2 + 4 + 2), which the cases that point at kFirstRecordAt + 12 rely on.
Bytes record(const Bytes& owner, uint16_t type, const Bytes& data, uint16_t cls = 1) {
    Bytes out = owner;
    put16(out, type);
    put16(out, cls);
    // The TTL is 32 bits wide and is written as two halves, the high one first.
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, data.size());
    return out + data;
}

// A reply (to a recursive query, recursion available) with one question for `question` (a
// name's bytes) of `type` and `records` as its answers; the header says `count` answers when
// given.
Bytes reply(const Bytes& question, uint16_t type, const std::vector<Bytes>& records,
            std::optional<std::size_t> count = std::nullopt) {
    Bytes out;
    // These first four bytes have to equal those of kEncodedA, or the comparison of the two
    // encoders fails.
    put16(out, 0x1234);
    put16(out, 0x8180);
    put16(out, 1);
    // Only the header's number changes with the count; the records are all written whatever it
    // says. That lets a reply claim 0 or 5 answers while it carries one.
    put16(out, count.value_or(records.size()));
    // No authority records and no additional ones: the message ends with its answers.
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), question.begin(), question.end());
    put16(out, type);
    put16(out, 1);
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// The offsets kFirstRecordAt and, in the table, second fit replies built here, since the question
// is always for host.example.
Bytes host(uint16_t type, const std::vector<Bytes>& records,
           std::optional<std::size_t> count = std::nullopt) {
    return reply(name("host.example"), type, records, count);
}

Bytes v4(uint8_t last) {
    return {192, 0, 2, last};
}

// Gives 2001:db8:: with the last byte set, 16 bytes in all. As the data of an IPv4 record it
// doubles as an address of the wrong length.
Bytes v6(uint8_t last) {
    Bytes out(16, 0);
    out[0] = 0x20;
    out[1] = 0x01;
    out[2] = 0x0d;
    out[3] = 0xb8;
    out[15] = last;
    return out;
}

// `answer` with a header that says it has `count` questions.
Bytes questions(Bytes answer, std::size_t count) {
    // Bytes 4 and 5 of the header hold the number of questions, so the answer must be at least 6
    // bytes long. The single question itself stays in place, and only the count contradicts it.
    answer[4] = static_cast<uint8_t>(count >> 8);
    answer[5] = static_cast<uint8_t>(count);
    return answer;
}

// A name of `count` labels of one letter.
std::string labels(std::size_t count) {
    // Each label takes 2 bytes and the closing zero 1: 127 labels make 255 bytes, just the limit
    // for a name, and 128 make 257.
    std::string out = "a";
    for (std::size_t i = 1; i < count; ++i) out += ".a";
    return out;
}

// Nothing before the cut is mended, so counts and lengths still promise the missing bytes. The
// size must not be above the present one, or resize would pad with zeros instead of cutting.
Bytes cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

std::vector<std::string> v4s(std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) out.push_back("192.0.2." + std::to_string(i));
    return out;
}

// Answers from an encoder of its own (orvo-proxy/tests/fuzz/make_dns_answer_seeds.py, Python's
// struct alone; the same bytes as the fuzz target's seeds "a" and "cname_chain"): host.example A
// 192.0.2.1, and host.example CNAME b.example CNAME c.example A 192.0.2.3, compressed.
const Bytes kEncodedA = {0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                         0x04, 0x68, 0x6f, 0x73, 0x74, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c,
                         0x65, 0x00, 0x00, 0x01, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01,
                         0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x01};
// The first record starts at byte 30 and its data, b.example, at 42, which is the c0 2a that owns
// the second record. That one starts at 53 and its data, c.example, at 65, the c0 41 that owns the
// address.
const Bytes kEncodedChain = {
    0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x04, 0x68, 0x6f, 0x73,
    0x74, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x00, 0x00, 0x01, 0x00, 0x01, 0xc0, 0x0c,
    0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x0b, 0x01, 0x62, 0x07, 0x65, 0x78, 0x61,
    0x6d, 0x70, 0x6c, 0x65, 0x00, 0xc0, 0x2a, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00,
    0x0b, 0x01, 0x63, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x00, 0xc0, 0x41, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x03};

// The table is built with this file's own encoder. Were that wrong in the same way as the reader,
// the cases would still pass, so one reply is held against bytes made elsewhere.
TEST(DnsAnswer, TheTestsEncoderWritesWhatAnotherWrites) {
    EXPECT_EQ(host(kA, {record(kHost, kA, v4(1))}), kEncodedA);
}

// The limit comes last and has a default, so a row of the table names it only when it wants
// another.
struct Case {
    std::string what;
    Bytes answer;
    Family family;
    std::vector<std::string> expected;
    std::size_t most = kMost;
};

std::vector<Case> cases() {
    const Bytes one = host(kA, {record(kHost, kA, v4(1))});
    const Bytes two = host(kA, {record(kHost, kA, v4(1)), record(kHost, kA, v4(2))});
    // A record with a pointer as its name and an IPv4 address takes 12 + 4 = 16 bytes, so the
    // second one starts at byte 46. The cuts in the table count from here: 1 byte in splits the
    // name, 11 bytes in leaves the fixed fields one byte short.
    const std::size_t second = kFirstRecordAt + 16;
    const Bytes mixed =
        host(kA, {record(kHost, kA, v4(1)), record(kHost, kAAAA, v6(1)), record(kHost, kA, v4(2))});
    // Labels of 63: 3 of them and one of 61 make a name of 255 bytes, the most there may be.
    const std::string l63(63, 'x');
    const std::string longest = l63 + '.' + l63 + '.' + l63 + '.' + std::string(61, 'y');
    // Four labels of 63 take 4 * 64 = 256 bytes, and ".z" and the closing zero add 3: 259, over
    // the limit of 255.
    const std::string tooLong = l63 + '.' + l63 + '.' + l63 + '.' + l63 + ".z";
    // 245 bytes of labels, then the question's 14.
    Bytes overByPointer = name(l63 + '.' + l63 + '.' + l63 + '.' + std::string(52, 'w'));
    // Without its closing zero the name runs on into the pointer. Only 245 + 2 = 247 bytes are
    // written, yet followed through it is 245 + 14 = 259 long, so a reader that counts just the
    // bytes in place would miss it.
    overByPointer.pop_back();
    overByPointer = overByPointer + kHost;
    // The last byte wraps after 255, which doesn't matter as at most the first 16 are expected.
    // The reply takes 30 + 4000 * 16 = 64030 bytes, still within the 65535 that a DNS message may
    // have.
    std::vector<Bytes> thousands;
    for (int i = 0; i < 4000; ++i)
        thousands.push_back(record(kHost, kA, v4(static_cast<uint8_t>(i))));
    std::vector<Bytes> othersFirst(kMaxAnswerRecords - 1,
                                   record(name("other.example"), kA, v4(99)));
    // With this the list has exactly kMaxAnswerRecords records, and the only matching address is
    // in the last one that is read.
    othersFirst.push_back(record(kHost, kA, v4(1)));
    std::vector<Bytes> othersPast = othersFirst;
    // One more record in front pushes the same address just past the limit, so the pair of cases
    // fixes the limit to the record.
    othersPast.insert(othersPast.begin(), record(name("other.example"), kA, v4(99)));

    // A question that can't be read gives no address, whatever follows it. A record with a bad
    // pointer, or one whose name is too long in the 255-byte cases, is passed over and the next
    // still counts, but a label of 64 or 128 labels in its name ends the reading, with the
    // addresses found so far kept. Records are taken in order, once: an alias helps only those
    // after it.
    return {
        // What name servers send.
        {"an address", one, Family::v4, {"192.0.2.1"}},
        {"IPv6 addresses",
         host(kAAAA, {record(kHost, kAAAA, v6(1)), record(kHost, kAAAA, v6(2))}),
         Family::v6,
         {"2001:db8::1", "2001:db8::2"}},
        {"only the family asked, IPv4", mixed, Family::v4, {"192.0.2.1", "192.0.2.2"}},
        {"only the family asked, IPv6", mixed, Family::v6, {"2001:db8::1"}},
        {"the name written out, in other case",
         host(kA, {record(name("HOST.Example"), kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        {"encoded elsewhere: an address", kEncodedA, Family::v4, {"192.0.2.1"}},
        {"encoded elsewhere: a chain of aliases", kEncodedChain, Family::v4, {"192.0.2.3"}},
        {"a chain of aliases",
         host(kA, {record(kHost, kAlias, name("b.example")),
                   record(name("b.example"), kAlias, name("c.example")),
                   record(name("d.example"), kA, v4(4)), record(name("c.example"), kA, v4(3))}),
         Family::v4,
         {"192.0.2.3"}},
        {"no answers", host(kA, {}), Family::v4, {}},
        {"records that the header doesn't count",
         host(kA, {record(kHost, kA, v4(1))}, 0),
         Family::v4,
         {}},
        {"more answers counted than there are",
         host(kA, {record(kHost, kA, v4(1))}, 5),
         Family::v4,
         {"192.0.2.1"}},
        // Records that are not the name's addresses.
        {"records of another name",
         host(kA, {record(name("other.example"), kA, v4(9)), record(kHost, kA, v4(1)),
                   record(name("other.example"), kAAAA, v6(9))}),
         Family::v4,
         {"192.0.2.1"}},
        {"an alias whose records come before it",
         host(kA, {record(name("b.example"), kA, v4(9)), record(kHost, kAlias, name("b.example"))}),
         Family::v4,
         {}},
        {"another class",
         host(kA, {record(kHost, kA, v4(9), kChaosClass), record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        {"an alias in another class",
         host(kA, {record(kHost, kAlias, name("b.example"), kChaosClass),
                   record(name("b.example"), kA, v4(9))}),
         Family::v4,
         {}},
        {"IPv4 addresses of the wrong length",
         host(kA, {record(kHost, kA, {192, 0, 2}), record(kHost, kA, v4(9) + Bytes{0}),
                   record(kHost, kA, v6(9)), record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        {"IPv6 addresses of the wrong length",
         host(kAAAA, {record(kHost, kAAAA, v4(9)), record(kHost, kAAAA, cut(v6(9), 15)),
                      record(kHost, kAAAA, v6(9) + Bytes{0}), record(kHost, kAAAA, v6(1))}),
         Family::v6,
         {"2001:db8::1"}},
        // Headers and questions that can't be read.
        {"a header cut short", cut(two, 11), Family::v4, {}},
        {"nothing at all", {}, Family::v4, {}},
        {"no question", questions(one, 0), Family::v4, {}},
        {"two questions", questions(one, 2), Family::v4, {}},
        {"a question's name cut short", cut(two, kQuestionAt + 6), Family::v4, {}},
        {"a question's type cut short", cut(two, kFirstRecordAt - 3), Family::v4, {}},
        // Records cut short: what came before them counts.
        {"a record's name cut short", cut(two, second + 1), Family::v4, {"192.0.2.1"}},
        {"a record's head cut short", cut(two, second + 11), Family::v4, {"192.0.2.1"}},
        {"a record's data cut short", cut(two, two.size() - 1), Family::v4, {"192.0.2.1"}},
        // Compression pointers.
        {"a question's name that points at itself",
         reply(pointer(kQuestionAt), kA, {record(kHost, kA, v4(1))}),
         Family::v4,
         {}},
        {"a question's name in a loop of two pointers",
         reply(pointer(kQuestionAt + 2) + pointer(kQuestionAt), kA, {record(kHost, kA, v4(1))}),
         Family::v4,
         {}},
        {"a record's name that points at itself",
         host(kA, {record(pointer(kFirstRecordAt), kA, v4(9)), record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        {"records' names in a loop of two pointers",
         host(kA, {record(pointer(second), kA, v4(9)), record(pointer(kFirstRecordAt), kA, v4(8)),
                   record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        {"an alias that points at itself is not followed",
         host(kA, {record(kHost, kAlias, pointer(kFirstRecordAt + 12)), record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        {"a question's name that points past the end",
         reply(pointer(0x3fff), kA, {record(kHost, kA, v4(1))}),
         Family::v4,
         {}},
        {"a question's name that ends in half a pointer",
         Bytes(two.begin(), two.begin() + 12) + Bytes{0xc0},
         Family::v4,
         {}},
        {"a record's name that points past the end",
         host(kA, {record(pointer(0x3fff), kA, v4(9)), record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        {"an alias that points past the end is not followed",
         host(kA, {record(kHost, kAlias, pointer(0x3fff)), record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        // Labels and names past their bounds.
        {"a label of 63",
         reply(name(l63 + ".example"), kA, {record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        {"a question's label of 64",
         reply(name(l63 + "x.example"), kA, {record(kHost, kA, v4(1))}),
         Family::v4,
         {}},
        {"a question's label of the reserved kind (0x80)",
         reply(Bytes{0x80} + name("host.example"), kA, {record(kHost, kA, v4(1))}),
         Family::v4,
         {}},
        {"a record's label of 64: reading ends there",
         host(kA, {record(kHost, kA, v4(1)), record(name(l63 + "x.example"), kA, v4(9)),
                   record(kHost, kA, v4(2))}),
         Family::v4,
         {"192.0.2.1"}},
        {"a name of 255 bytes",
         reply(name(longest), kA, {record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        {"a question's name over 255 bytes",
         reply(name(tooLong), kA, {record(kHost, kA, v4(1))}),
         Family::v4,
         {}},
        {"a record's name over 255 bytes",
         host(kA, {record(name(tooLong), kA, v4(9)), record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        {"a record's name over 255 bytes by a pointer",
         host(kA, {record(overByPointer, kA, v4(9)), record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        {"a record's name of 127 labels, the most there may be",
         host(kA, {record(kHost, kA, v4(1)), record(name(labels(127)), kA, v4(9)),
                   record(kHost, kA, v4(2))}),
         Family::v4,
         {"192.0.2.1", "192.0.2.2"}},
        {"a record's name of 128 labels: reading ends there",
         host(kA, {record(kHost, kA, v4(1)), record(name(labels(128)), kA, v4(9)),
                   record(kHost, kA, v4(2))}),
         Family::v4,
         {"192.0.2.1"}},
        {"an alias to a label of 64 is not followed",
         host(kA, {record(kHost, kAlias, name(l63 + "x")),
                   record(pointer(kFirstRecordAt + 12), kA, v4(9)), record(kHost, kA, v4(1))}),
         Family::v4,
         {"192.0.2.1"}},
        // Many records: only the first are read, and only as many addresses as asked for.
        {"thousands of addresses", host(kA, thousands), Family::v4, v4s(0, kMost)},
        {"fewer asked for", host(kA, thousands), Family::v4, v4s(0, 3), 3},
        {"the address in the last record read", host(kA, othersFirst), Family::v4, {"192.0.2.1"}},
        {"the address past the records read", host(kA, othersPast), Family::v4, {}},
    };
}

TEST(DnsAnswer, GivesExactlyTheAddressesOfTheNameAsked) {
    for (const Case& c : cases()) {
        // In a buffer of its own size, where the sanitizer sees any read past its end.
        const auto exact = std::make_unique<uint8_t[]>(c.answer.size());
        // For the empty answer this copies nothing, and the reader gets a span of size 0.
        std::copy(c.answer.begin(), c.answer.end(), exact.get());
        std::vector<std::string> got;
        for (const auto& a :
             answerAddresses(std::span(exact.get(), c.answer.size()), c.family, c.most)) {
            got.push_back(a.to_string());
        }
        // Comparing the lists whole also checks the order of the addresses and that none is extra
        // or repeated.
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace orvo::netio
