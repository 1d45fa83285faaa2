/*
 * Resolves host names on a detached thread and brings the answer back to the task queue that
 * called Start. The thread never holds a plain pointer to the resolver: both sides reach it
 * through Shared, whose mutex guards the owner, the origin queue and a lookup count. A result is
 * stored, and the callback run, only if the owner still exists and no later Start has raised the
 * count.
 */
#include "kit/net/async_dns_resolver.h"

#include <netdb.h>

#include <thread>
#include <utility>

#include "kit/base/task_queue_base.h"

namespace webrtc {

struct AsyncDnsResolver::Shared {
  std::mutex mutex;
  // Null once the resolver is gone: the lookup thread then drops its result.
  AsyncDnsResolver* owner = nullptr;
  TaskQueueBase* origin = nullptr;
  // Counts lookups, so that the result of a superseded one is dropped.
  uint64_t generation = 0;
};

namespace {

int Lookup(const std::string& host, int family, std::vector<IPAddress>* out) {
  addrinfo hints{};
  hints.ai_family = family;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rv = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rv != 0) return rv;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    SocketAddress a;
    // Entries that do not convert are skipped, so the list can be empty although 0 is returned.
    if (a.FromSockAddr(ai->ai_addr, ai->ai_addrlen)) out->push_back(a.ipaddr());
  }
  freeaddrinfo(list);
  return 0;
}

}  // namespace

// Takes the first match in getaddrinfo's order; without one, `address` is left untouched.
bool AsyncDnsResolver::Result::GetResolvedAddress(int family, SocketAddress* address) const {
  for (const IPAddress& ip : addresses_) {
    if (ip.family() == family) {
      *address = address_;
      address->SetResolvedIP(ip);
      return true;
    }
  }
  return false;
}

AsyncDnsResolver::AsyncDnsResolver() : shared_(std::make_shared<Shared>()) {}

AsyncDnsResolver::~AsyncDnsResolver() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // A task already posted finds null here and returns without running its callback.
  shared_->owner = nullptr;
}

void AsyncDnsResolver::Start(const SocketAddress& address, std::function<void()> callback) {
  Start(address, AF_UNSPEC, std::move(callback));
}

void AsyncDnsResolver::Start(const SocketAddress& address, int family,
                             std::function<void()> callback) {
  result_ = Result();
  result_.address_ = address;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->owner = this;
    shared_->origin = TaskQueueBase::Current();
    ++shared_->generation;
  }
  const std::string host =
      address.hostname().empty() ? address.ipaddr().ToString() : address.hostname();
  std::shared_ptr<Shared> shared = shared_;
  const uint64_t generation = shared_->generation;
  // A lookup can take long; the thread is detached and hands its result back through the
  // shared state, which tells it whether anyone still wants it.
  std::thread([shared, generation, host, family, callback = std::move(callback)]() mutable {
    auto addresses = std::make_shared<std::vector<IPAddress>>();
    const int error = Lookup(host, family, addresses.get());
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->owner || !shared->origin || shared->generation != generation) return;
    shared->origin->PostTask([shared, generation, addresses, error,
                              callback = std::move(callback)] {
      AsyncDnsResolver* owner = nullptr;
      {
        std::lock_guard<std::mutex> inner(shared->mutex);
        // Checked a second time because the resolver may have been destroyed or restarted between
        // posting and running.
        if (shared->generation == generation) owner = shared->owner;
      }
      if (!owner) return;
      owner->result_.addresses_ = std::move(*addresses);
      owner->result_.error_ = error;
      // Runs last, with the result in place and the lock released: the callback can read result(),
      // and nothing here touches the resolver afterwards.
      callback();
    });
  }).detach();
}

std::unique_ptr<AsyncDnsResolverInterface> BasicAsyncDnsResolverFactory::Create() {
  return std::make_unique<AsyncDnsResolver>();
}

std::unique_ptr<AsyncDnsResolverInterface> AsyncDnsResolverFactoryInterface::CreateAndResolve(
    const SocketAddress& address, std::function<void()> callback) {
  std::unique_ptr<AsyncDnsResolverInterface> resolver = Create();
  resolver->Start(address, std::move(callback));
  return resolver;
}

}  // namespace webrtc
