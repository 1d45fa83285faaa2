#pragma once

#include <boost/asio/ip/address.hpp>
#include <vector>

namespace orvo::netio {

// Puts the addresses in the order to try them, as getaddrinfo does (RFC 6724's destination
// address selection): reachable ones first, then those whose scope and kind match their source,
// then by the default policy's precedence. Asks the kernel, by a datagram socket of each family
// that sends nothing, which source it would use for each; left as they are when it can't have
// such a socket.
void sortForDialing(std::vector<boost::asio::ip::address>& addresses);

}  // namespace orvo::netio
