/*
 * Reads raw data from a shell command's standard output. open() hands read() to the threaded base,
 * while interrupt_reads() kills the command and wakes a waiting read. The first read that falls
 * short sets ended_, and the calls after it throw.
 */
#include "io/shell_reader.hpp"

#include "exceptions/exceptions.hpp"
#include "io/io_messages.hpp"
#include "kit/base/logging.h"

namespace sonorix::io {

namespace {
constexpr size_t kShellReaderThreads = 2;
} // namespace

ShellReader::ShellReader(const std::string& command, media::BaseSink* sink,
                         const wrtc::utils::PacingClock& clock)
    : BaseIO(sink),
      ThreadedReader(sink, kShellReaderThreads, clock),
      child_(command, ChildProcess::Pipe::FROM_STDOUT),
      pipe_(std::make_unique<InterruptibleFd>(child_.take_pipe())) {}

ShellReader::~ShellReader() {
    close();
    pipe_.reset();
    RTC_LOG(LS_VERBOSE) << "ShellReader closed";
}

void ShellReader::open() {
    run([this](int64_t size) { return read(size); });
}

void ShellReader::interrupt_reads() {
    // The whole group: a pipeline's other commands hold the pipe too.
    child_.kill_and_reap();
    // The kill alone may not end the wait, since a process that moved to another group can still
    // hold the pipe open.
    pipe_->interrupt();
}

FrameBuffer ShellReader::read(int64_t size) {
    if (!ended_) {
        FrameBuffer buffer(static_cast<size_t>(size), 0);
        const auto result = pipe_->read_full(buffer.data(), buffer.size());
        if (result.outcome == InterruptibleFd::Outcome::DONE) {
            return buffer;
        }
        // Interrupts and system errors come here too; they drop the partial bytes and throw the
        // same EOFError as a normal end.
        ended_ = true;
        if (result.outcome == InterruptibleFd::Outcome::END && result.bytes > 0) {
            // Everything the command wrote before it ended is still delivered.
            RTC_LOG(LS_WARNING) << kEndOfFile;
            buffer.resize(result.bytes);
            return buffer;
        }
    }
    RTC_LOG(LS_WARNING) << kEndOfFile;
    throw EOFError(kEndOfStream);
}

} // namespace sonorix::io
