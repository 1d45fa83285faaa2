/*
 * Feeds mixed audio to a shell command's standard input and reports a write that fails or is
 * interrupted as end of stream.
 */
#include "io/audio_shell_writer.hpp"

#include "exceptions/exceptions.hpp"
#include "io/io_messages.hpp"

namespace sonorix::io {

// child_ must stay declared before pipe_: members initialise in declaration order, and pipe_ takes
// its descriptor from child_.
AudioShellWriter::AudioShellWriter(const std::string& command, media::BaseSink* sink)
    : BaseIO(sink),
      ThreadedAudioMixer(sink),
      child_(command, ChildProcess::Pipe::TO_STDIN),
      pipe_(std::make_unique<InterruptibleFd>(child_.take_pipe())) {}

AudioShellWriter::~AudioShellWriter() {
    stop();
    pipe_.reset();
}

void AudioShellWriter::interrupt_writes() {
    child_.kill_and_reap();
    pipe_->interrupt();
}

void AudioShellWriter::write(const FrameBuffer& frame) {
    const auto result = pipe_->write_all(frame.data(), frame.size());
    if (result.outcome != InterruptibleFd::Outcome::DONE) {
        throw EOFError(kEndOfStream);
    }
}

} // namespace sonorix::io
