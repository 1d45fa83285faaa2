'use strict';
// A tone as a side of the private-call example sends it from a FILE source: 48 kHz interleaved
// 16-bit stereo PCM.
const fs = require('node:fs');

const RATE = 48000;

function writeTone(file, frequency, seconds) {
  const frames = Math.round(seconds * RATE);
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i += 1) {
    const sample = Math.round(8000 * Math.sin((2 * Math.PI * frequency * i) / RATE));
    data.writeInt16LE(sample, i * 4);
    data.writeInt16LE(sample, i * 4 + 2);
  }
  fs.writeFileSync(file, data);
}

module.exports = { writeTone };
