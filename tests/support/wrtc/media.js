'use strict';
// wrtc's side of the media in interop scripts: a tone it sends, the tone it hears, and the rate
// its bandwidth estimator allows.
const wrtc = require('@roamhq/wrtc');

const RATE = 48000;
const FRAME = 480;  // 10 ms
const AMPLITUDE = 8000;
// Below this peak a second of audio counts as silence.
const SILENT_PEAK = 1000;

// Feeds `source` a tone in 10 ms frames of 48 kHz mono for the rest of the session. With
// catchUp, each tick sends as many frames as the wall clock says are due (node's timers run
// late, which would otherwise starve a receiver's jitter buffer).
function sendTone(session, source, frequency, { catchUp = false } = {}) {
  let phase = 0;
  const frame = () => {
    const samples = new Int16Array(FRAME);
    for (let i = 0; i < samples.length; ++i, ++phase) {
      samples[i] = Math.round(AMPLITUDE * Math.sin((2 * Math.PI * frequency * phase) / RATE));
    }
    source.onData({ samples, sampleRate: RATE, bitsPerSample: 16, channelCount: 1,
      numberOfFrames: FRAME });
  };
  if (!catchUp) return session.every(frame, 10);
  const start = Date.now();
  let sent = 0;
  return session.every(() => {
    while (sent * 10 <= Date.now() - start) {
      frame();
      ++sent;
    }
  }, 10);
}

// The strongest frequency between 200 and 2000 Hz: the peak of the Hann-windowed power,
// found in 5 Hz steps and refined in 0.1 Hz steps (Goertzel), on the audio averaged down to a
// quarter of its rate so the script stays quick (a slow script would starve wrtc's source).
// Unlike zero crossings it holds when the receiver conceals or stretches now and then.
function frequencyOf(samples, rate) {
  const decimated = [];
  for (let i = 0; i + 4 <= samples.length; i += 4) {
    decimated.push((samples[i] + samples[i + 1] + samples[i + 2] + samples[i + 3]) / 4);
  }
  const n = decimated.length;
  const windowed = decimated.map((s, i) => s * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1))));
  const power = (f) => {
    const coefficient = 2 * Math.cos((2 * Math.PI * f) / (rate / 4));
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < n; ++i) {
      const s0 = windowed[i] + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  };
  const peak = (from, to, step) => {
    let best = from;
    let bestPower = -1;
    for (let f = from; f <= to; f += step) {
      const p = power(f);
      if (p > bestPower) { bestPower = p; best = f; }
    }
    return best;
  };
  const coarse = peak(200, 2000, 5);
  return peak(coarse - 5, coarse + 5, 0.1);
}

// Listens to `track` and calls onSecond with the frequency of each second of its first channel
// (0 for silence). Returns the sink, for the caller to stop.
function listenForTone(track, onSecond) {
  const sink = new wrtc.nonstandard.RTCAudioSink(track);
  let heard = [];
  sink.ondata = (data) => {
    for (let i = 0; i < data.numberOfFrames; ++i) heard.push(data.samples[i * data.channelCount]);
    if (heard.length >= data.sampleRate) {
      const peak = heard.reduce((m, s) => Math.max(m, Math.abs(s)), 0);
      const frequency = peak > SILENT_PEAK ? frequencyOf(heard, data.sampleRate) : 0;
      heard = [];
      onSecond(frequency);
    }
  };
  return sink;
}

// The rate in bit/s wrtc's estimator allows on the nominated candidate pair of a stats report,
// or null before it has one.
function outgoingEstimate(report) {
  let best = null;
  report.forEach((s) => {
    if (s.type === 'candidate-pair' && s.nominated && s.availableOutgoingBitrate) {
      best = s.availableOutgoingBitrate;
    }
  });
  return best;
}

module.exports = { sendTone, frequencyOf, listenForTone, outgoingEstimate };
