// What the calls that show an emoji fingerprint of their key (private and conference calls)
// offer beside their kind. The core object reaches it by a dynamic cast of the call.
#pragma once

#include <functional>
#include <string>

namespace sonorix::instances {

class E2EInterface {
public:
    E2EInterface() = default;
    E2EInterface(const E2EInterface&) = delete;
    E2EInterface& operator=(const E2EInterface&) = delete;
    virtual ~E2EInterface() = default;

    // Sets the function that receives every new emoji fingerprint.
    virtual void on_update_emojis(const std::function<void(std::string)>& callback) = 0;
    // The current emoji fingerprint; empty while the call has none.
    virtual std::string get_fingerprint_emojis() const = 0;
};

}  // namespace sonorix::instances
