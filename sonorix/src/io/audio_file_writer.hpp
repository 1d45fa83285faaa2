#pragma once

#include <memory>
#include <string>

#include "io/interruptible_fd.hpp"
#include "io/threaded_audio_mixer.hpp"

namespace sonorix::io {

// Writes the mixed remote audio into a file (created, or truncated when it exists). The path is
// opened directly, never through a shell.
class AudioFileWriter final : public ThreadedAudioMixer {
public:
    // Throws FileError when the file cannot be opened.
    AudioFileWriter(const std::string& path, media::BaseSink* sink);
    ~AudioFileWriter() override;

protected:
    void write(const FrameBuffer& frame) override;
    void interrupt_writes() override;

private:
    std::unique_ptr<InterruptibleFd> file_;
    bool failed_ = false; // used only by the writer thread
};

} // namespace sonorix::io
