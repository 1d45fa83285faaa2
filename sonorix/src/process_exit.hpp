// The library's step at process exit. A host may end while calls are up without tearing its
// script environment down (std::exit, a return from main, node's process.exit() or an uncaught
// exception), and the calls' threads would then still run while process-wide objects are
// destroyed. The peer-connection factory's exit handler, which runs before anything process-wide
// is destroyed, runs this step and then stops its own threads. The step stops the library's
// other threads, callers before callees: every call of every core object (of every script
// environment), then each core object's update thread, then the log sink's thread. Objects made
// on first use are never destroyed, so none is gone while the step runs.
//
//   stop_threads_at_exit();   // each core object, when made; only the first call adds the step
#pragma once

namespace sonorix {

void stop_threads_at_exit();

}  // namespace sonorix
