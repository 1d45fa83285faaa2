// A started network thread with a socket factory on it, for tests that open loopback sockets.
#pragma once

#include <memory>

#include "kit/base/event.h"
#include "kit/base/thread.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"

namespace webrtc {

struct NetworkThread {
  NetworkThread() : thread(Thread::CreateWithSocketServer()) {
    thread->Start();
    thread->BlockingCall([this] {
      socket_factory = std::make_unique<PhysicalSocketFactory>(thread->socketserver());
      packet_factory = std::make_unique<BasicPacketSocketFactory>(socket_factory.get());
    });
  }
  ~NetworkThread() { thread->Stop(); }

  std::unique_ptr<Thread> thread;
  std::unique_ptr<PhysicalSocketFactory> socket_factory;
  std::unique_ptr<BasicPacketSocketFactory> packet_factory;
};

// How long a test waits for something that happens on loopback at once.
inline constexpr TimeDelta kLoopbackWait = TimeDelta::Seconds(5);

}  // namespace webrtc
