'use strict';
// The strongest frequency of 16-bit audio samples, for telling which tone arrived. Free of the
// WebRTC kit, so that a process that loads the library can use it too.

// In-place radix-2 FFT of real input held in re (im zeroed).
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let size = 2; size <= n; size <<= 1) {
    const angle = (-2 * Math.PI) / size;
    for (let start = 0; start < n; start += size) {
      for (let k = 0; k < size / 2; ++k) {
        const wr = Math.cos(angle * k);
        const wi = Math.sin(angle * k);
        const a = start + k;
        const b = a + size / 2;
        const tr = re[b] * wr - im[b] * wi;
        const ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

const WINDOW = 8192;
// Below this RMS level (about -50 dBFS) a track is taken as silent and has no frequency.
const SILENCE_RMS = 100;

// The strongest frequency of the newest WINDOW samples: a Hann-windowed FFT whose peak bin is
// refined by a parabola through the log magnitudes of its neighbours. Null for silence.
function dominantFrequency(samples, sampleRate) {
  if (samples.length < WINDOW) return null;
  const re = new Float64Array(WINDOW);
  const im = new Float64Array(WINDOW);
  let energy = 0;
  for (let i = 0; i < WINDOW; ++i) {
    const s = samples[samples.length - WINDOW + i];
    energy += s * s;
    re[i] = s * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (WINDOW - 1)));
  }
  if (Math.sqrt(energy / WINDOW) < SILENCE_RMS) return null;
  fft(re, im);
  let peak = 1;
  const magnitude = (k) => Math.hypot(re[k], im[k]);
  for (let k = 2; k < WINDOW / 2 - 1; ++k) if (magnitude(k) > magnitude(peak)) peak = k;
  const [a, b, c] = [peak - 1, peak, peak + 1].map((k) => Math.log(magnitude(k) + 1e-9));
  const offset = (0.5 * (a - c)) / (a - 2 * b + c);
  return ((peak + (Number.isFinite(offset) ? offset : 0)) * sampleRate) / WINDOW;
}

module.exports = { dominantFrequency, WINDOW };
