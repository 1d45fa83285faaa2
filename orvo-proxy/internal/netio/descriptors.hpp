#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace orvo::netio {

// Raises the soft limit on open descriptors to the hard one: every tunnel holds two, and the
// usual soft limit of 1024 is reached quickly. Called at start, before anything asks for the
// limit.
void raiseDescriptorLimit();
// The soft limit on open descriptors, as it was when first asked.
std::size_t descriptorLimit();

// Keeps one descriptor open and unused, so that a connection can still be taken off a listener
// when the table is full (see refuseConnection). Idempotent.
void keepSpareDescriptor();
// Takes the next connection off the listener and closes it at once, through the spare
// descriptor when the table is full: a listener whose accept fails for want of a descriptor stays
// ready, so it would otherwise be woken for the same connection again and again, and the client
// would wait in its backlog for nothing. False when no connection could be taken.
bool refuseConnection(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace orvo::netio
