#pragma once

#include <sys/types.h>

#include <string>

#include "io/unique_fd.hpp"

namespace sonorix::io {

// A command run as the one argument of `sh -c`, in a process group of its own, with one end of
// a pipe as its standard output or standard input. Killing takes the whole group, so a pipeline
// such as `a | b` never keeps the pipe open after a close.
class ChildProcess {
public:
    enum class Pipe {
        FROM_STDOUT, // the parent reads what the command writes; stdin is /dev/null
        TO_STDIN,    // the parent writes what the command reads; stdout is /dev/null
    };

    // Starts the command; throws ShellError with the system's text when it cannot be started.
    ChildProcess(const std::string& command, Pipe pipe);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps the command when it is still there.
    ~ChildProcess();

    // The parent's end of the pipe, close-on-exec; the caller takes it over.
    UniqueFd take_pipe();
    pid_t pid() const { return pid_; }

    // SIGKILL to the whole process group, then waits for the command itself and for every
    // member of the group that was left to this process to reap (it is PID 1 or a subreaper).
    void kill_and_reap();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFd pipe_;
};

} // namespace sonorix::io
