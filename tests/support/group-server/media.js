'use strict';
// Test media for group calls: a sine tone and a moving video pattern to send, and meters that
// tell what arrived (the strongest frequency of an audio track, the frames and size of a video
// track).
const { performance } = require('perf_hooks');
const { nonstandard } = require('@roamhq/wrtc');
const { dominantFrequency, WINDOW } = require('./dominant_frequency');

const SAMPLE_RATE = 48000;
const FRAME_MS = 10;
const SAMPLES_PER_FRAME = (SAMPLE_RATE * FRAME_MS) / 1000;
const VIDEO_FPS = 30;
// After a stall (a busy event loop) at most this many frames are sent at once to catch up.
const MAX_CATCH_UP = 10;

// Calls `tick` once per period on average, catching up after timer lateness without bursting.
function pacer(periodMs, tick) {
  const start = performance.now();
  let done = 0;
  const timer = setInterval(() => {
    const due = Math.floor((performance.now() - start) / periodMs);
    if (due - done > MAX_CATCH_UP) done = due - MAX_CATCH_UP;
    while (done < due) {
      tick(done);
      done += 1;
    }
  }, Math.max(1, Math.floor(periodMs / 2)));
  return () => clearInterval(timer);
}

// A sine tone in 10 ms frames of 48 kHz mono. play() changes the tone, or with null makes the
// track fall quiet: the kit sends no RTP for a track that is given no audio, as a participant
// who stops speaking sends none.
class ToneSender {
  constructor(frequency, amplitude = 8000) {
    this.source = new nonstandard.RTCAudioSource();
    this.track = this.source.createTrack();
    this.amplitude = amplitude;
    this.stopPacer = null;
    this.play(frequency);
  }

  play(frequency) {
    if (this.stopPacer) this.stopPacer();
    this.stopPacer = null;
    this.frequency = frequency;
    if (frequency === null) return;
    let phase = 0;
    this.stopPacer = pacer(FRAME_MS, () => {
      const samples = new Int16Array(SAMPLES_PER_FRAME);
      for (let i = 0; i < samples.length; ++i, ++phase) {
        samples[i] = Math.round(this.amplitude * Math.sin((2 * Math.PI * frequency * phase) / SAMPLE_RATE));
      }
      phase %= SAMPLE_RATE;
      this.source.onData({ samples, sampleRate: SAMPLE_RATE, bitsPerSample: 16, channelCount: 1,
        numberOfFrames: SAMPLES_PER_FRAME });
    });
  }

  stop() {
    this.play(null);
    this.track.stop();
  }
}

// I420 frames of the given size: a horizontal luma gradient with a bright bar that moves one
// column in every frame, so that consecutive frames differ.
function patternFrame(width, height, index) {
  const chromaWidth = Math.ceil(width / 2);
  const chromaHeight = Math.ceil(height / 2);
  const data = new Uint8Array(width * height + 2 * chromaWidth * chromaHeight);
  const bar = index % width;
  const barWidth = Math.max(2, width >> 4);
  for (let y = 0; y < height; ++y) {
    const row = y * width;
    for (let x = 0; x < width; ++x) {
      data[row + x] = x >= bar && x < bar + barWidth ? 235 : 16 + Math.floor((x * 128) / width);
    }
  }
  data.fill(128, width * height);
  return { width, height, data };
}

class PatternSender {
  constructor(width, height) {
    this.source = new nonstandard.RTCVideoSource();
    this.track = this.source.createTrack();
    this.stopPacer = pacer(1000 / VIDEO_FPS, (index) => this.source.onFrame(patternFrame(width, height, index)));
  }

  stop() {
    this.stopPacer();
    this.track.stop();
  }
}

// Listens to an audio track: how many samples it played out (the kit plays silence while no
// packets arrive) and the tone the newest of them carry.
class ToneMeter {
  constructor(track) {
    this.sink = new nonstandard.RTCAudioSink(track);
    this.samples = 0;
    this.ring = new Int16Array(WINDOW);
    this.sampleRate = SAMPLE_RATE;
    this.sink.ondata = ({ samples, sampleRate, channelCount = 1, numberOfFrames }) => {
      const frames = numberOfFrames ?? samples.length / channelCount;
      if (sampleRate !== this.sampleRate) {
        this.sampleRate = sampleRate;
        this.samples = 0;
      }
      for (let i = 0; i < frames; ++i) this.ring[(this.samples + i) % WINDOW] = samples[i * channelCount];
      this.samples += frames;
    };
  }

  // The newest samples in order, at most WINDOW of them.
  newest() {
    const count = Math.min(this.samples, WINDOW);
    const out = new Int16Array(count);
    for (let i = 0; i < count; ++i) out[i] = this.ring[(this.samples - count + i) % WINDOW];
    return out;
  }

  report() {
    const frequency = dominantFrequency(this.newest(), this.sampleRate);
    return { samples: this.samples, frequency: frequency === null ? null : Math.round(frequency * 10) / 10 };
  }

  stop() {
    this.sink.stop();
  }
}

// Listens to a video track: frame count and the size of the newest frame.
class VideoMeter {
  constructor(track) {
    this.sink = new nonstandard.RTCVideoSink(track);
    this.frames = 0;
    this.width = 0;
    this.height = 0;
    this.sink.onframe = ({ frame }) => {
      this.frames += 1;
      this.width = frame.width;
      this.height = frame.height;
    };
  }

  report() {
    return { frames: this.frames, width: this.width, height: this.height };
  }

  stop() {
    this.sink.stop();
  }
}

module.exports = { ToneSender, PatternSender, ToneMeter, VideoMeter, dominantFrequency, patternFrame };
