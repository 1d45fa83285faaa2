'use strict';
// What a script gives the library to send in a group call and how it reads what came back: a
// tone written to a raw PCM file (a FILE source), ffmpeg's test pattern as raw I420 on stdout (a
// SHELL source), and the tone heard in received PCM. Free of the WebRTC kit.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { dominantFrequency, WINDOW } = require('./dominant_frequency');

const SAMPLE_RATE = 48000;
const CHANNELS = 2;

// Writes `seconds` of a stereo 16-bit tone and returns the file's path.
function writeTone(frequency, seconds, directory = os.tmpdir()) {
  const file = path.join(fs.mkdtempSync(path.join(directory, 'sonorix-tone-')), 'tone.pcm');
  const frames = SAMPLE_RATE * seconds;
  const pcm = Buffer.alloc(frames * CHANNELS * 2);
  for (let i = 0; i < frames; ++i) {
    const value = Math.round(12000 * Math.sin((2 * Math.PI * frequency * i) / SAMPLE_RATE));
    for (let c = 0; c < CHANNELS; ++c) pcm.writeInt16LE(value, (i * CHANNELS + c) * 2);
  }
  fs.writeFileSync(file, pcm);
  return file;
}

function removeTone(file) {
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
}

// ffmpeg's moving test pattern as raw I420 frames.
function patternCommand(width, height, fps, seconds) {
  return `ffmpeg -loglevel error -f lavfi -i testsrc=size=${width}x${height}:rate=${fps} ` +
    `-t ${seconds} -f rawvideo -pix_fmt yuv420p -`;
}

// The newest received audio of one channel, enough to tell its tone.
class ToneListener {
  constructor(channels = CHANNELS) {
    this.channels = channels;
    this.ring = new Int16Array(WINDOW);
    this.samples = 0;
  }

  add(buffer) {
    const frames = Math.floor(buffer.length / (2 * this.channels));
    for (let i = 0; i < frames; ++i) {
      this.ring[(this.samples + i) % WINDOW] = buffer.readInt16LE(i * this.channels * 2);
    }
    this.samples += frames;
  }

  // Null while too little arrived, or silence.
  frequency() {
    if (this.samples < WINDOW) return null;
    const ordered = new Int16Array(WINDOW);
    for (let i = 0; i < WINDOW; ++i) ordered[i] = this.ring[(this.samples + i) % WINDOW];
    return dominantFrequency(ordered, SAMPLE_RATE);
  }
}

module.exports = { SAMPLE_RATE, CHANNELS, writeTone, removeTone, patternCommand, ToneListener };
