// The logger that shows the library's and the kit's log lines on the script console. Lines
// below the minimum level are dropped on the log sink's thread before anything is copied;
// the others are queued without blocking and printed on the script thread as
// "[sonorix] calls.cpp:89 Connecting..." through console.info, warn, error or debug.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>

namespace sonorix::support {

// The lowest level that is printed, process-wide; set by setLogLevel. Starts above every level
// (16, SILENT), so nothing is printed until the script lowers it.
extern std::atomic<int32_t> min_log_level;

inline constexpr int32_t kSilentLogLevel = 16;

// Makes the bridge of this environment the one that receives the log sink's lines, in place of
// the bridge of any earlier load, for as long as this environment lives; when it ends, the lines
// go back to the newest environment still alive. Throws the binding error when the host refuses
// a step; false, with nothing registered, when the environment is going.
bool install_log_bridge(Napi::Env env);

}  // namespace sonorix::support
