#pragma once

#include <memory>
#include <string>

#include "io/child_process.hpp"
#include "io/interruptible_fd.hpp"
#include "io/threaded_reader.hpp"

namespace sonorix::io {

// Raw frames from what a command writes to its standard output, paced by two reader threads.
// The command runs as the one argument of `sh -c`. Its output is read until the pipe ends, so
// what the command wrote before it exited is delivered.
class ShellReader final : public ThreadedReader {
public:
    // Throws ShellError when the command cannot be started.
    // The frames are paced by `clock` (the steady clock unless a test passes its own).
    ShellReader(const std::string& command, media::BaseSink* sink,
                const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady());
    // Kills the command's process group, stops the threads and reaps the command.
    ~ShellReader() override;

    void open() override;

protected:
    void interrupt_reads() override;

private:
    FrameBuffer read(int64_t size);

    ChildProcess child_;
    std::unique_ptr<InterruptibleFd> pipe_;
    bool ended_ = false; // used by the thread that holds the read turn
};

} // namespace sonorix::io
