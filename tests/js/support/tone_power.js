'use strict';
// How strongly a 48 kHz stereo 16-bit PCM file holds one frequency in the left channel of its
// last half second (Goertzel), computed by the tests themselves rather than trusted from the
// example or the library that wrote the file.
const fs = require('node:fs');

const RATE = 48000;

function power(file, frequency) {
  const data = fs.readFileSync(file);
  const frames = Math.floor(data.length / 4);
  const first = Math.max(0, frames - RATE / 2);
  const k = 2 * Math.cos((2 * Math.PI * frequency) / RATE);
  let s1 = 0;
  let s2 = 0;
  for (let i = first; i < frames; i += 1) {
    const s0 = data.readInt16LE(i * 4) + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 ** 2 + s2 ** 2 - k * s1 * s2) / Math.max(1, frames - first);
}

module.exports = { power };
