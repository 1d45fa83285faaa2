#pragma once

#include <memory>
#include <string>

#include "io/child_process.hpp"
#include "io/interruptible_fd.hpp"
#include "io/threaded_audio_mixer.hpp"

namespace sonorix::io {

// Writes the mixed remote audio into the standard input of a command run as the one argument of
// `sh -c`. The writer ends when the command stops reading (it exited or closed its input).
class AudioShellWriter final : public ThreadedAudioMixer {
public:
    // Throws ShellError when the command cannot be started.
    AudioShellWriter(const std::string& command, media::BaseSink* sink);
    // Kills the command's process group, stops the writer thread and reaps the command.
    ~AudioShellWriter() override;

protected:
    void write(const FrameBuffer& frame) override;
    void interrupt_writes() override;

private:
    ChildProcess child_;
    std::unique_ptr<InterruptibleFd> pipe_;
};

} // namespace sonorix::io
