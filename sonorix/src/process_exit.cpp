#include "process_exit.hpp"

#include <mutex>
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>

#include "utils/log_sink.hpp"
#include "utils/shutdown_hook.hpp"

namespace sonorix {

void stop_threads_at_exit() {
    static std::once_flag added;
    std::call_once(added, [] {
        wrtc::interfaces::peer_connection::PeerConnectionFactory::add_exit_step([] {
            // Every core object stops its calls and then its update thread (Sonorix::Sonorix).
            utils::ShutdownHook::run_at_exit();
            // What the factory's threads log as they stop is not delivered: no script reads it.
            utils::LogSink::stop_at_exit();
        });
    });
}

}  // namespace sonorix
