// Host-name lookups that do not block the network thread: getaddrinfo runs on a helper thread
// and the result is delivered on the thread that started the lookup.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/net/socket_address.h"

namespace webrtc {

class AsyncDnsResolverResult {
 public:
  virtual ~AsyncDnsResolverResult() = default;
  // The first resolved address of `family`, with the original name and port kept.
  virtual bool GetResolvedAddress(int family, SocketAddress* address) const = 0;
  // 0, or the getaddrinfo error.
  virtual int GetError() const = 0;
};

class AsyncDnsResolverInterface {
 public:
  virtual ~AsyncDnsResolverInterface() = default;
  // `callback` runs once, on the calling thread, unless the resolver is destroyed first.
  virtual void Start(const SocketAddress& address, std::function<void()> callback) = 0;
  virtual void Start(const SocketAddress& address, int family, std::function<void()> callback) = 0;
  virtual const AsyncDnsResolverResult& result() const = 0;
};

class AsyncDnsResolverFactoryInterface {
 public:
  virtual ~AsyncDnsResolverFactoryInterface() = default;
  virtual std::unique_ptr<AsyncDnsResolverInterface> Create() = 0;
  // Creates and starts at once.
  std::unique_ptr<AsyncDnsResolverInterface> CreateAndResolve(const SocketAddress& address,
                                                              std::function<void()> callback);
};

class AsyncDnsResolver : public AsyncDnsResolverInterface {
 public:
  AsyncDnsResolver();
  ~AsyncDnsResolver() override;

  void Start(const SocketAddress& address, std::function<void()> callback) override;
  void Start(const SocketAddress& address, int family, std::function<void()> callback) override;
  const AsyncDnsResolverResult& result() const override { return result_; }

 private:
  class Result : public AsyncDnsResolverResult {
   public:
    bool GetResolvedAddress(int family, SocketAddress* address) const override;
    int GetError() const override { return error_; }

    SocketAddress address_;
    std::vector<IPAddress> addresses_;
    int error_ = 0;
  };
  // Shared with the lookup thread, which may outlive the resolver.
  struct Shared;

  Result result_;
  std::shared_ptr<Shared> shared_;
};

class BasicAsyncDnsResolverFactory : public AsyncDnsResolverFactoryInterface {
 public:
  std::unique_ptr<AsyncDnsResolverInterface> Create() override;
};

}  // namespace webrtc
