#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvo::netio {

// The two families of addresses that a lookup asks name servers for.
enum class Family { v4, v6 };

// The record type that asks for addresses of `family` (A, AAAA), in the class of the internet.
int recordType(Family family);
inline constexpr int kInternetClass = 1;

// Records of an answer looked at, at most: an alias chain and the addresses wanted come first in
// any answer that a name server gives in earnest.
inline constexpr std::size_t kMaxAnswerRecords = 64;

// The addresses of `family` that a name server's answer gives for the name of its question, or
// for a name that one is an alias of by the answer's CNAME records, in the answer's order: at
// most `most`, out of its first kMaxAnswerRecords records, so that however many it has, reading
// it costs the same. Nothing outside the answer is read: a record that can't be read gives no
// address, and one that runs past the end ends the reading.
std::vector<boost::asio::ip::address> answerAddresses(std::span<const uint8_t> answer,
                                                      Family family, std::size_t most);

}  // namespace orvo::netio
