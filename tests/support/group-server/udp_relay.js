'use strict';
// A loopback UDP relay between joiners and the server's own ICE candidate. The server's answer
// names the relay as its candidate, so every packet of a call passes here, and a test can make
// the server fall silent in the middle of a call:
//   'stop-ice'   STUN is dropped both ways (the server stops answering connectivity checks),
//   'blackhole'  everything is dropped,
//   'none'       everything passes.
// Each joiner address gets an upstream socket of its own, so the server sees every joiner
// address as a distinct peer, as it would without the relay.
const dgram = require('dgram');

const LOOPBACK = '127.0.0.1';
const MODES = ['none', 'stop-ice', 'blackhole'];
// A call uses a few joiner addresses at most; more are dropped rather than given sockets.
const MAX_JOINER_ADDRESSES = 16;

// STUN messages start with two zero bits, so their first byte is 0 to 3 (RFC 7983).
function isStun(packet) {
  return packet.length >= 20 && packet[0] < 4;
}

function bind(socket) {
  return new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(0, LOOPBACK, () => {
      socket.off('error', reject);
      resolve(socket.address());
    });
  });
}

class UdpRelay {
  // target: the server's UDP candidate { address, port } on loopback.
  constructor(target) {
    if (target.address !== LOOPBACK) throw new Error(`relay target ${target.address} is not ${LOOPBACK}`);
    this.target = target;
    this.mode = 'none';
    this.counts = { toServer: 0, toJoiner: 0, dropped: 0 };
    this.upstreams = new Map();
    this.front = dgram.createSocket('udp4');
    this.closed = false;
  }

  async start() {
    this.address = await bind(this.front);
    this.front.on('message', (packet, from) => this.fromJoiner(packet, from));
    return this.address;
  }

  setMode(mode) {
    if (!MODES.includes(mode)) throw new Error(`unknown relay mode "${mode}"`);
    this.mode = mode;
  }

  passes(packet) {
    if (this.mode === 'blackhole' || (this.mode === 'stop-ice' && isStun(packet))) {
      this.counts.dropped += 1;
      return false;
    }
    return true;
  }

  fromJoiner(packet, from) {
    if (this.closed || !this.passes(packet)) return;
    const key = `${from.address}:${from.port}`;
    let upstream = this.upstreams.get(key);
    if (!upstream) {
      if (this.upstreams.size >= MAX_JOINER_ADDRESSES) {
        this.counts.dropped += 1;
        return;
      }
      upstream = dgram.createSocket('udp4');
      upstream.on('message', (reply, source) => {
        if (source.address !== this.target.address || source.port !== this.target.port) return;
        if (this.closed || !this.passes(reply)) return;
        this.counts.toJoiner += 1;
        this.front.send(reply, from.port, from.address);
      });
      upstream.on('error', () => {});
      this.upstreams.set(key, upstream);
      upstream.bind(0, LOOPBACK);
    }
    this.counts.toServer += 1;
    upstream.send(packet, this.target.port, this.target.address);
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.front.close();
    for (const upstream of this.upstreams.values()) upstream.close();
    this.upstreams.clear();
  }
}

module.exports = { UdpRelay, isStun, MODES };
