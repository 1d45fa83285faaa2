/*
 * Checks when the process-wide GLib event loop switch may change. Captures are counted through
 * add_instance and remove_instance, and while at least one exists, enable_event_loop accepts only
 * the value already set. Each case replays a list of steps and judges the last one. Since the
 * switch and the count outlive a case, every case ends with a reset.
 */
#include "utils/glib_loop_manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exceptions/exceptions.hpp"

namespace sonorix::utils {
namespace {

enum class Step { kOpen, kClose, kEnable, kDisable };

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Applies to the final step only, and only if that step sets the switch; earlier ones must
    // succeed.
    bool lastThrows;
};

// Brings the process-wide switch back to its start: no capture, loop allowed.
void reset(int openCaptures) {
    // The captures have to go first: with one still counted, turning a disabled loop back on would
    // throw.
    for (int i = 0; i < openCaptures; ++i) GLibLoopManager::remove_instance();
    GLibLoopManager::enable_event_loop(true);
}

TEST(GLibLoopManager, SwitchIsLockedWhileCapturesExist) {
    using enum Step;
    const std::vector<Case> cases = {
        {"disable without a capture", {kDisable}, false},
        {"disable with a capture", {kOpen, kDisable}, true},
        {"the recorded value again with a capture", {kOpen, kEnable}, false},
        {"disabled before the capture, enable while it exists", {kDisable, kOpen, kEnable}, true},
        {"disabled before the capture, disable again", {kDisable, kOpen, kDisable}, false},
        {"after the last capture closed", {kOpen, kOpen, kClose, kClose, kDisable}, false},
        {"one of two captures closed", {kOpen, kOpen, kClose, kDisable}, true},
        {"a close without an open does not unlock another", {kClose, kOpen, kDisable}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int open = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const bool last = i + 1 == c.steps.size();
            switch (c.steps[i]) {
                case kOpen:
                    GLibLoopManager::add_instance();
                    ++open;
                    break;
                case kClose:
                    GLibLoopManager::remove_instance();
                    // Mirrors a count that stops at zero. In the case that closes first, going to
                    // -1 would bring the following open to 0 and wrongly unlock the switch.
                    if (open > 0) --open;
                    break;
                case kEnable:
                case kDisable: {
                    const bool enable = c.steps[i] == kEnable;
                    if (last && c.lastThrows) {
                        // Caught by hand so that the message can be compared too; it is the same
                        // text whether the refused call enables or disables.
                        try {
                            GLibLoopManager::enable_event_loop(enable);
                            ADD_FAILURE() << "no exception";
                        } catch (const MediaDeviceError& e) {
                            EXPECT_EQ(std::string(e.what()),
                                      "Unable to re-enable event loop while instances are active");
                        }
                    } else {
                        EXPECT_NO_THROW(GLibLoopManager::enable_event_loop(enable));
                    }
                    break;
                }
            }
        }
        // Undoes exactly the captures this case left open, so the next one starts unlocked.
        reset(open);
    }
    EXPECT_FALSE(GLibLoopManager::is_event_loop_running());
}

}  // namespace
}  // namespace sonorix::utils
