'use strict';
// What arrives of one H.264 stream (RFC 6184 RTP payloads, packetization mode 1), read without
// decoding: packets, pictures (the marker bit ends one), key pictures (those with an IDR slice),
// and the picture size its sequence parameter sets give (cropping applied), counted per size.
//
//   const meter = new H264Meter();
//   meter.add(rtp.header, rtp.payload);   // every RTP packet of the stream, in any order
//   meter.report();   // { packets, pictures, keyPictures, width, height, sizes: { '16x16': { pictures, keyPictures } } }

const NAL_IDR = 5;
const NAL_SPS = 7;
const NAL_STAP_A = 24;
const NAL_FU_A = 28;
const FU_START = 0x80;
// Profiles whose SPS carry the chroma format and bit depths (H.264 7.3.2.1.1).
const HIGH_PROFILES = new Set([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135]);
// A size no picture of a call has: an SPS that gives more is not read as a size.
const MAX_SIDE = 16384;

// Emulation prevention removed (00 00 03 -> 00 00).
function rbsp(nal) {
  const out = [];
  let zeros = 0;
  for (const byte of nal) {
    if (zeros >= 2 && byte === 3) {
      zeros = 0;
      continue;
    }
    out.push(byte);
    zeros = byte === 0 ? zeros + 1 : 0;
  }
  return out;
}

class BitReader {
  constructor(bytes) {
    this.bytes = bytes;
    this.at = 0;
  }

  bit() {
    if (this.at >= this.bytes.length * 8) throw new Error('SPS ends early');
    const bit = (this.bytes[this.at >> 3] >> (7 - (this.at & 7))) & 1;
    this.at += 1;
    return bit;
  }

  bits(n) {
    let value = 0;
    for (let i = 0; i < n; ++i) value = value * 2 + this.bit();
    return value;
  }

  ue() {
    let zeros = 0;
    while (this.bit() === 0) {
      zeros += 1;
      if (zeros > 31) throw new Error('exp-Golomb code too long');
    }
    return 2 ** zeros - 1 + this.bits(zeros);
  }

  se() {
    const k = this.ue();
    return k % 2 === 1 ? (k + 1) / 2 : -k / 2;
  }
}

// The picture size of an SPS NAL unit (header byte included), or null when it reads as none.
function spsSize(nal) {
  try {
    const r = new BitReader(rbsp(nal.subarray(1)));
    const profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    let chroma = 1;
    if (HIGH_PROFILES.has(profile)) {
      chroma = r.ue();
      if (chroma === 3) r.bit();
      r.ue();
      r.ue();
      r.bit();
      if (r.bit()) return null;  // scaling matrices: not used by the encoders under test
    }
    r.ue();  // log2_max_frame_num_minus4
    const pocType = r.ue();
    if (pocType === 0) {
      r.ue();
    } else if (pocType === 1) {
      r.bit();
      r.se();
      r.se();
      const cycle = r.ue();
      for (let i = 0; i < cycle; ++i) r.se();
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    const widthMbs = r.ue() + 1;
    const heightUnits = r.ue() + 1;
    const frameMbsOnly = r.bit();
    if (!frameMbsOnly) r.bit();
    r.bit();  // direct_8x8_inference_flag
    let width = widthMbs * 16;
    let height = (2 - frameMbsOnly) * heightUnits * 16;
    if (r.bit()) {
      const cropX = chroma === 1 || chroma === 2 ? 2 : 1;
      const cropY = (chroma === 1 ? 2 : 1) * (2 - frameMbsOnly);
      const [left, right, top, bottom] = [r.ue(), r.ue(), r.ue(), r.ue()];
      width -= cropX * (left + right);
      height -= cropY * (top + bottom);
    }
    if (width <= 0 || height <= 0 || width > MAX_SIDE || height > MAX_SIDE) return null;
    return { width, height };
  } catch {
    return null;
  }
}

// The NAL units of one RTP payload that start in it: whole ones, and the first fragment of a
// fragmented one (its type from the FU header; its start is enough for the types read here).
function nalUnits(payload) {
  if (payload.length === 0) return [];
  const type = payload[0] & 0x1f;
  if (type === NAL_STAP_A) {
    const units = [];
    for (let at = 1; at + 2 <= payload.length;) {
      const size = payload.readUInt16BE(at);
      if (size === 0 || at + 2 + size > payload.length) break;
      units.push(payload.subarray(at + 2, at + 2 + size));
      at += 2 + size;
    }
    return units;
  }
  if (type === NAL_FU_A) {
    if (payload.length < 2 || !(payload[1] & FU_START)) return [];
    return [Buffer.from([(payload[0] & 0xe0) | (payload[1] & 0x1f)])];
  }
  return [payload];
}

class H264Meter {
  constructor() {
    this.packets = 0;
    this.pictures = 0;
    this.keyPictures = 0;
    this.size = null;
    this.sizes = new Map();
    this.keyTimestamp = null;
  }

  add(header, payload) {
    this.packets += 1;
    for (const nal of nalUnits(payload)) {
      const type = nal[0] & 0x1f;
      if (type === NAL_SPS) this.size = spsSize(nal) ?? this.size;
      if (type === NAL_IDR && this.keyTimestamp !== header.timestamp) {
        this.keyTimestamp = header.timestamp;
        this.keyPictures += 1;
        this.entry().keyPictures += 1;
      }
    }
    if (header.marker) {
      this.pictures += 1;
      this.entry().pictures += 1;
    }
  }

  entry() {
    const key = this.size ? `${this.size.width}x${this.size.height}` : 'unknown';
    if (!this.sizes.has(key)) this.sizes.set(key, { pictures: 0, keyPictures: 0 });
    return this.sizes.get(key);
  }

  report() {
    return {
      packets: this.packets,
      pictures: this.pictures,
      keyPictures: this.keyPictures,
      width: this.size?.width ?? 0,
      height: this.size?.height ?? 0,
      sizes: Object.fromEntries(this.sizes),
    };
  }
}

module.exports = { H264Meter, spsSize };
