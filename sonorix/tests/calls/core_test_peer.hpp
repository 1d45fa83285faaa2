// Reaches into the core object from tests: its table, the way its creating operations fill it,
// and its update thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <wrtc/utils/safe_thread.hpp>

#include "exceptions/exceptions.hpp"
#include "sonorix.hpp"

namespace sonorix::testing {

// Reaches the core object's table the way its creating operations do, with test calls.
struct SonorixTestPeer {
    template <typename Call, typename... Args>
    static std::shared_ptr<Call> create(Sonorix& core, int64_t chatId, Args... args) {
        std::shared_ptr<Call> made;
        core.create(
            chatId,
            [&](wrtc::utils::SafeThread& update) {
                made = std::make_shared<Call>(update, args...);
                return made;
            },
            [](Call&) {});
        return made;
    }

    // As create, with an initialisation that fails.
    template <typename Call>
    static void create_failing(Sonorix& core, int64_t chatId, std::shared_ptr<Call>& made) {
        core.create(
            chatId,
            [&](wrtc::utils::SafeThread& update) {
                made = std::make_shared<Call>(update);
                return made;
            },
            [](Call&) -> std::string { throw ConnectionError("Connection already made"); });
    }

    template <typename From, typename To, typename Migrate, typename Init>
    static auto replace(Sonorix& core, int64_t chatId, std::shared_ptr<To>& made, Migrate&& migrate,
                        Init&& init) {
        return core.replace<From>(
            chatId,
            [&](wrtc::utils::SafeThread& update) {
                made = std::make_shared<To>(update);
                return made;
            },
            std::forward<Migrate>(migrate), std::forward<Init>(init));
    }

    static wrtc::utils::SafeThread& update_thread(Sonorix& core) { return *core.updateThread; }

    static std::shared_ptr<instances::CallInterface> call(Sonorix& core, int64_t chatId) {
        std::lock_guard lock(core.mutex);
        return core.connections.at(chatId);
    }

    static media::devices::MediaDevices sort(const std::vector<media::devices::DeviceInfo>& audio) {
        media::devices::MediaDevices devices;
        Sonorix::sort_audio_devices(audio, devices);
        return devices;
    }
};

}  // namespace sonorix::testing
