// The library's step at process exit. A host may end while calls are up without tearing its
// script environment down (std::exit, a return from main, node's process.exit() or an uncaught
// exception), and then the calls' threads would still run while process-wide objects are
// destroyed. The step stops every thread of the library first, callers before callees: every
// call of every core object, then each core object's update thread, then the peer-connection
// factory's threads, then the log sink's thread. It is registered with std::atexit after
// OpenSSL's own clean-up, so it runs before that one; process-wide objects made later than it
// (function-local statics) are never destroyed, so none is gone while it runs.
//
//   stop_threads_at_exit();   // each core object, when made; the first call registers the step
#pragma once

namespace sonorix {

// Registers the step, once per process.
void stop_threads_at_exit();

// The step itself, as the process runs it at exit; nothing of the library may be used after it.
void run_exit_step();

}  // namespace sonorix
