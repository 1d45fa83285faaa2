'use strict';
// The SCTP packets that private-call signaling 13.0.0 has the script relay, read and changed as
// a relay holding the key could: each packet carries DATA chunks whose payloads are the side's
// encrypted messages. `SctpDirection` keeps one direction of the association; a chunk of the
// relay's own added to it moves that direction's later TSNs and stream sequence numbers up by
// one and the receiver's acknowledgements coming back down by one, so that neither side sees a
// TSN it did not send or misses one it did.
//
//   const toCallee = new SctpDirection();          // what the caller sends
//   bytes = toCallee.forward(bytes);               // each packet the caller sends, rewritten
//   bytes = toCallee.backward(bytes);              // each packet the callee sends back
//   bytes = toCallee.inject(payload);              // a packet for the callee, as the caller's
//   toCallee.payloads(bytes)                       // the DATA payloads of a packet
const HEADER = 12;
const DATA = 0;
const SACK = 3;
// Unfragmented, ordered.
const WHOLE = 0x03;

const CRC32C = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? (c >>> 1) ^ 0x82f63b78 : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32c(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = CRC32C[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// { header, chunks: [{ type, flags, value }] } of a packet.
function parse(bytes) {
  const chunks = [];
  let at = HEADER;
  while (at + 4 <= bytes.length) {
    const length = bytes.readUInt16BE(at + 2);
    if (length < 4 || at + length > bytes.length) break;
    const value = bytes.subarray(at + 4, at + length);
    chunks.push({ type: bytes[at], flags: bytes[at + 1], value });
    at += (length + 3) & ~3;
  }
  return { header: bytes.subarray(0, HEADER), chunks };
}

function build(header, chunks) {
  const parts = [Buffer.from(header)];
  for (const { type, flags, value } of chunks) {
    const head = Buffer.alloc(4);
    head[0] = type;
    head[1] = flags;
    head.writeUInt16BE(4 + value.length, 2);
    parts.push(head, value, Buffer.alloc((4 - (value.length % 4)) % 4));
  }
  const packet = Buffer.concat(parts);
  packet.writeUInt32LE(0, 8);
  packet.writeUInt32LE(crc32c(packet), 8);
  return packet;
}

// How many of `points` lie below `value` (or at it, with `orEqual`).
const below = (points, value, orEqual = false) =>
  points.filter((p) => (orEqual ? p <= value : p < value)).length;

class SctpDirection {
  constructor() {
    this.header = null;
    this.lastTsn = null;
    this.lastSsn = null;
    this.ppid = null;
    // The TSNs and SSNs after which a chunk was added, as the sender counts, and the added
    // chunks' TSNs as the receiver counts.
    this.tsnPoints = [];
    this.ssnPoints = [];
    this.added = [];
  }

  payloads(bytes) {
    const { chunks } = parse(Buffer.from(bytes));
    return chunks.filter((c) => c.type === DATA).map((c) => c.value.subarray(12));
  }

  forward(bytes) {
    const packet = parse(Buffer.from(bytes));
    this.header = packet.header;
    let changed = false;
    for (const chunk of packet.chunks) {
      if (chunk.type !== DATA) continue;
      const value = Buffer.from(chunk.value);
      const tsn = value.readUInt32BE(0);
      const ssn = value.readUInt16BE(6);
      this.lastTsn = this.lastTsn === null ? tsn : Math.max(this.lastTsn, tsn);
      this.lastSsn = this.lastSsn === null ? ssn : Math.max(this.lastSsn, ssn);
      this.ppid = value.readUInt32BE(8);
      if (this.tsnPoints.length === 0) continue;
      value.writeUInt32BE((tsn + below(this.tsnPoints, tsn)) >>> 0, 0);
      value.writeUInt16BE((ssn + below(this.ssnPoints, ssn)) & 0xffff, 6);
      chunk.value = value;
      changed = true;
    }
    return changed ? build(packet.header, packet.chunks) : Buffer.from(bytes);
  }

  backward(bytes) {
    if (this.added.length === 0) return Buffer.from(bytes);
    const packet = parse(Buffer.from(bytes));
    let changed = false;
    // The receiver's TSN as the sender counts: an added one counts as the real one before it.
    const first = (tsn) => tsn - below(this.added, tsn);
    const last = (tsn) => tsn - below(this.added, tsn, true);
    for (const chunk of packet.chunks) {
      if (chunk.type !== SACK) continue;
      const value = chunk.value;
      const cum = value.readUInt32BE(0);
      const gaps = value.readUInt16BE(8);
      const duplicates = value.readUInt16BE(10);
      const ack = last(cum);
      const blocks = [];
      for (let i = 0; i < gaps; i += 1) {
        const start = first(cum + value.readUInt16BE(12 + 4 * i));
        const end = last(cum + value.readUInt16BE(14 + 4 * i));
        if (start <= end) blocks.push([start - ack, end - ack]);
      }
      const dups = [];
      for (let i = 0; i < duplicates; i += 1) {
        const tsn = value.readUInt32BE(12 + 4 * gaps + 4 * i);
        if (!this.added.includes(tsn)) dups.push(last(tsn));
      }
      const out = Buffer.alloc(12 + 4 * blocks.length + 4 * dups.length);
      out.writeUInt32BE(ack >>> 0, 0);
      value.copy(out, 4, 4, 8);
      out.writeUInt16BE(blocks.length, 8);
      out.writeUInt16BE(dups.length, 10);
      blocks.forEach(([start, end], i) => {
        out.writeUInt16BE(start, 12 + 4 * i);
        out.writeUInt16BE(end, 14 + 4 * i);
      });
      dups.forEach((tsn, i) => out.writeUInt32BE(tsn >>> 0, 12 + 4 * blocks.length + 4 * i));
      chunk.value = out;
      changed = true;
    }
    return changed ? build(packet.header, packet.chunks) : Buffer.from(bytes);
  }

  inject(payload) {
    if (this.header === null || this.lastTsn === null) {
      throw new Error('nothing sent yet in this direction');
    }
    const tsn = (this.lastTsn + below(this.tsnPoints, this.lastTsn, true) + 1) >>> 0;
    const ssn = (this.lastSsn + below(this.ssnPoints, this.lastSsn, true) + 1) & 0xffff;
    this.tsnPoints.push(this.lastTsn);
    this.ssnPoints.push(this.lastSsn);
    this.added.push(tsn);
    const value = Buffer.alloc(12);
    value.writeUInt32BE(tsn, 0);
    value.writeUInt16BE(0, 4);
    value.writeUInt16BE(ssn, 6);
    value.writeUInt32BE(this.ppid, 8);
    const chunk = { type: DATA, flags: WHOLE, value: Buffer.concat([value, payload]) };
    return build(this.header, [chunk]);
  }
}

module.exports = { SctpDirection };
