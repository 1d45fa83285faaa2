#include "io/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "exceptions/exceptions.hpp"

extern char** environ;

namespace sonorix::io {

namespace {

constexpr const char* kShell = "/bin/sh";
constexpr const char* kNullDevice = "/dev/null";
constexpr mode_t kNullDeviceMode = 0660;

[[noreturn]] void throw_shell_error(int error, const char* what) {
    throw ShellError(std::string(what) + ": " + std::system_category().message(error));
}

// posix_spawn's helper objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
};

} // namespace

ChildProcess::ChildProcess(const std::string& command, Pipe pipe) {
    std::array<int, 2> fds{};
    // Close-on-exec, so no other child started meanwhile inherits an end and keeps it open.
    if (pipe2(fds.data(), O_CLOEXEC) != 0) {
        throw_shell_error(errno, "pipe");
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const bool fromStdout = pipe == Pipe::FROM_STDOUT;
    const int childEnd = fromStdout ? writeEnd.get() : readEnd.get();

    SpawnSetup setup;
    int rc = 0;
    if (fromStdout) {
        rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, kNullDevice, O_RDONLY, 0);
        if (rc == 0) {
            rc = posix_spawn_file_actions_adddup2(&setup.actions, childEnd, STDOUT_FILENO);
        }
    } else {
        rc = posix_spawn_file_actions_adddup2(&setup.actions, childEnd, STDIN_FILENO);
        if (rc == 0) {
            rc = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, kNullDevice,
                                                  O_WRONLY | O_CREAT, kNullDeviceMode);
        }
    }
    // Its own process group, no blocked signals, and default SIGPIPE even when the host
    // ignores it (ignored signals are inherited through exec).
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP |
                                                              POSIX_SPAWN_SETSIGMASK |
                                                              POSIX_SPAWN_SETSIGDEF);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setpgroup(&setup.attributes, 0);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(&setup.attributes, &none);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    }
    if (rc != 0) {
        throw_shell_error(rc, "posix_spawn setup");
    }

    std::string shell = kShell;
    std::string flag = "-c";
    std::string line = command;
    std::vector<char*> argv = {shell.data(), flag.data(), line.data(), nullptr};
    rc = posix_spawn(&pid_, kShell, &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0) {
        pid_ = -1;
        throw_shell_error(rc, "posix_spawn");
    }
    pipe_ = fromStdout ? std::move(readEnd) : std::move(writeEnd);
}

ChildProcess::~ChildProcess() {
    kill_and_reap();
}

UniqueFd ChildProcess::take_pipe() {
    return std::move(pipe_);
}

void ChildProcess::kill_and_reap() {
    if (pid_ <= 0 || reaped_) {
        return;
    }
    // The group outlives its leader while any member lives, so this also reaches the members
    // of a pipeline whose first command has already exited.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // The shell's own children outlive it for a moment and go to whoever reaps orphans. When
    // that is this process (PID 1 of a container, or a subreaper) they are now its children and
    // nobody else will reap them. They were killed with the group, so the wait ends; it fails
    // at once (no such child) where the system reaps them.
    while (waitpid(-pid_, &status, 0) > 0 || errno == EINTR) {
    }
}

} // namespace sonorix::io
