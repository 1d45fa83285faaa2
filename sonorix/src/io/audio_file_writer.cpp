/*
 * Puts mixed audio frames into a file as raw bytes, with no header. The constructor wraps the
 * opened descriptor so that interrupt_writes() can end a write that is waiting. A failed write
 * sets a flag that makes later writes throw at once.
 */
#include "io/audio_file_writer.hpp"

#include <fcntl.h>

#include "exceptions/exceptions.hpp"
#include "io/io_messages.hpp"
#include "kit/base/logging.h"

namespace sonorix::io {

namespace {
constexpr mode_t kFileMode = 0666; // narrowed by the process's umask
constexpr const char* kWriteError = "Error while writing to the file";
} // namespace

AudioFileWriter::AudioFileWriter(const std::string& path, media::BaseSink* sink)
    : BaseIO(sink), ThreadedAudioMixer(sink) {
    // Non-blocking, so that a named pipe without a reader fails here instead of hanging.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK,
                       kFileMode));
    if (!fd.valid()) {
        const std::string message = open_error(path);
        RTC_LOG(LS_ERROR) << message;
        throw FileError(message);
    }
    file_ = std::make_unique<InterruptibleFd>(std::move(fd));
}

AudioFileWriter::~AudioFileWriter() {
    // Called here because file_ and this class's overrides are gone by the time the base
    // destructor runs.
    stop();
    file_.reset();
    RTC_LOG(LS_VERBOSE) << "AudioFileWriter closed";
}

void AudioFileWriter::interrupt_writes() {
    file_->interrupt();
}

void AudioFileWriter::write(const FrameBuffer& frame) {
    if (failed_) {
        RTC_LOG(LS_WARNING) << kWriteError;
        throw FileError(kWriteError);
    }
    const auto result = file_->write_all(frame.data(), frame.size());
    switch (result.outcome) {
        case InterruptibleFd::Outcome::DONE:
            return;
        // An interrupt counts as end of stream and leaves failed_ unset.
        case InterruptibleFd::Outcome::INTERRUPTED:
            throw EOFError(kEndOfStream);
        // write_all() never returns END.
        case InterruptibleFd::Outcome::END:
        case InterruptibleFd::Outcome::FAILED:
            break;
    }
    // Part of the frame may already be in the file; without the flag, a later frame would follow
    // the torn one.
    failed_ = true;
    RTC_LOG(LS_ERROR) << kWriteError;
    throw FileError(kWriteError);
}

} // namespace sonorix::io
