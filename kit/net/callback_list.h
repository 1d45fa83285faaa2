// A list of receivers of one event, each registered under a tag so that it can be removed.
// Emitting copies the list first, so a receiver may add or remove receivers (itself included)
// while it runs; a receiver removed during an emission is not called afterwards in it.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace webrtc {

template <typename... Args>
class CallbackList {
 public:
  using Receiver = std::function<void(Args...)>;

  void AddReceiver(const void* tag, Receiver receiver) {
    receivers_.push_back(std::make_shared<Entry>(Entry{tag, std::move(receiver), true}));
  }
  void RemoveReceivers(const void* tag) {
    for (auto& e : receivers_) {
      if (e->tag == tag) e->live = false;
    }
    receivers_.erase(std::remove_if(receivers_.begin(), receivers_.end(),
                                    [tag](const auto& e) { return e->tag == tag; }),
                     receivers_.end());
  }
  bool empty() const { return receivers_.empty(); }

  void Send(Args... args) {
    const auto snapshot = receivers_;
    for (const auto& e : snapshot) {
      if (e->live) e->receiver(args...);
    }
  }

 private:
  struct Entry {
    const void* tag;
    Receiver receiver;
    bool live;
  };
  std::vector<std::shared_ptr<Entry>> receivers_;
};

}  // namespace webrtc
