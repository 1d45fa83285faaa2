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

// Descriptors kept from the budget below, beside one for each listener: for the control API's
// connections (a quarter of the reserve), name lookups (another quarter, see
// takeLookupDescriptor) and the program itself; at most a quarter of the limit.
inline constexpr std::size_t kReservedDescriptors = 64;
std::size_t reservedDescriptors();
// What the program opens for its views' traffic counts in one budget: the limit less the reserve
// and the listeners. A view's connection takes its descriptors (takeDescriptors) for as long as it
// is open; a name lookup's socket takes one (takeLookupDescriptor). What can't have its
// descriptors is refused at once, so that the table never fills and the control API, the
// listeners and what is open already keep theirs.
std::size_t descriptorBudget();
// Takes `n` descriptors of the budget; false, taking none, when fewer are left.
bool takeDescriptors(std::size_t n);
void returnDescriptors(std::size_t n);
// One descriptor for a socket of a name lookup: out of the lookups' quarter of the reserve while
// that lasts, then out of the budget; false when neither has one left.
bool takeLookupDescriptor();
void returnLookupDescriptor();
// Descriptors that the sockets of name lookups hold now.
std::size_t lookupDescriptors();

// Keeps one descriptor open and unused, so that a connection can still be taken off a listener
// when the table is full (see refuseConnection). Idempotent.
void keepSpareDescriptor();
// Takes the next connection off the listener and closes it at once, through the spare
// descriptor when the table is full: a listener whose accept fails for want of a descriptor stays
// ready, so it would otherwise be woken for the same connection again and again, and the client
// would wait in its backlog for nothing. False when no connection could be taken.
bool refuseConnection(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace orvo::netio
