'use strict';
// A loopback UDP relay between joiners and the server's own ICE candidate. The server's answer
// names the relay as its candidate, so every packet of a call passes here, and a test can make
// the server fall silent in the middle of a call:
//   'stop-ice'    STUN is dropped both ways (the server stops answering connectivity checks),
//   'blackhole'   everything is dropped,
//   'answer-ice'  the relay answers the joiner's connectivity checks itself, with the server's ICE
//                 credentials, and drops everything else the joiner sends; what the server sends
//                 still passes. The server's ICE agent goes on answering, as far as the joiner can
//                 tell, whatever the server does meanwhile (the kit cannot end DTLS alone and keep
//                 its ICE, so a test that wants this plays the server's ICE here),
//   'none'        everything passes.
// Each joiner address gets an upstream socket of its own, so the server sees every joiner
// address as a distinct peer, as it would without the relay.
//
// The packets pass on a thread of their own (a worker), not on the server's: the server's thread
// also makes and measures media, and on a busy machine it can be held up long enough for a
// socket's receive buffer to fill, when the kernel drops what arrives next (a close alert, say).
// Mode and counts are shared memory, so a mode set here holds for the next packet the worker
// reads, and the counts are read without asking the worker.
const crypto = require('crypto');
const dgram = require('dgram');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

const LOOPBACK = '127.0.0.1';
const MODES = ['none', 'stop-ice', 'blackhole', 'answer-ice'];

// RFC 5389.
const STUN_HEADER_SIZE = 20;
const STUN_MAGIC_COOKIE = 0x2112a442;
const BINDING_REQUEST = 0x0001;
const BINDING_SUCCESS = 0x0101;
const ATTR_USERNAME = 0x0006;
const ATTR_MESSAGE_INTEGRITY = 0x0008;
const ATTR_XOR_MAPPED_ADDRESS = 0x0020;
const ATTR_FINGERPRINT = 0x8028;
const FINGERPRINT_XOR = 0x5354554e;
const HMAC_SHA1_SIZE = 20;

const CRC32_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC32_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
// A call uses a few joiner addresses at most; more are dropped rather than given sockets.
const MAX_JOINER_ADDRESSES = 16;

// STUN messages start with two zero bits, so their first byte is 0 to 3 (RFC 7983).
function isStun(packet) {
  return packet.length >= 20 && packet[0] < 4;
}

// The USERNAME of a STUN Binding request, or null for any other packet.
function bindingRequestUsername(packet) {
  if (!isStun(packet) || packet.readUInt16BE(0) !== BINDING_REQUEST ||
      packet.readUInt32BE(4) !== STUN_MAGIC_COOKIE) {
    return null;
  }
  const end = STUN_HEADER_SIZE + packet.readUInt16BE(2);
  if (end > packet.length) return null;
  for (let at = STUN_HEADER_SIZE; at + 4 <= end;) {
    const type = packet.readUInt16BE(at);
    const length = packet.readUInt16BE(at + 2);
    if (at + 4 + length > end) return null;
    if (type === ATTR_USERNAME) return packet.toString('utf8', at + 4, at + 4 + length);
    at += 4 + ((length + 3) & ~3);
  }
  return null;
}

function stunAttribute(type, value) {
  const header = Buffer.alloc(4);
  header.writeUInt16BE(type, 0);
  header.writeUInt16BE(value.length, 2);
  return Buffer.concat([header, value, Buffer.alloc((4 - (value.length % 4)) % 4)]);
}

// The Binding success response to `request`, which came from `from` (an IPv4 address), as the
// agent whose password is `pwd` answers it: XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and
// FINGERPRINT (RFC 5389 15.2, 15.4, 15.5; RFC 8445 7.3).
function bindingResponse(request, from, pwd) {
  const mapped = Buffer.alloc(8);
  mapped.writeUInt8(0x01, 1);
  mapped.writeUInt16BE(from.port ^ (STUN_MAGIC_COOKIE >>> 16), 2);
  const ip = from.address.split('.').reduce((value, octet) => value * 256 + Number(octet), 0);
  mapped.writeUInt32BE((ip ^ STUN_MAGIC_COOKIE) >>> 0, 4);
  const header = Buffer.alloc(STUN_HEADER_SIZE);
  header.writeUInt16BE(BINDING_SUCCESS, 0);
  header.writeUInt32BE(STUN_MAGIC_COOKIE, 4);
  request.copy(header, 8, 8, STUN_HEADER_SIZE);
  let body = stunAttribute(ATTR_XOR_MAPPED_ADDRESS, mapped);
  // Each of the last two attributes covers the message before it, whose length already counts
  // that attribute.
  header.writeUInt16BE(body.length + 4 + HMAC_SHA1_SIZE, 2);
  const integrity = crypto.createHmac('sha1', pwd).update(Buffer.concat([header, body])).digest();
  body = Buffer.concat([body, stunAttribute(ATTR_MESSAGE_INTEGRITY, integrity)]);
  header.writeUInt16BE(body.length + 8, 2);
  const fingerprint = Buffer.alloc(4);
  fingerprint.writeUInt32BE((crc32(Buffer.concat([header, body])) ^ FINGERPRINT_XOR) >>> 0, 0);
  return Buffer.concat([header, body, stunAttribute(ATTR_FINGERPRINT, fingerprint)]);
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

// Slots of the shared state: the mode (an index of MODES), whether the relay is closed, and the
// counts.
const MODE = 0;
const CLOSED = 1;
const COUNTS = ['toServer', 'toJoiner', 'dropped', 'answered'];
const COUNT_AT = Object.fromEntries(COUNTS.map((name, i) => [name, 2 + i]));
const SLOTS = 2 + COUNTS.length;

class UdpRelay {
  // target: the server's UDP candidate { address, port } on loopback. ice: the server's ICE
  // credentials { ufrag, pwd }, for 'answer-ice'. front: a socket that another relay handed over
  // (handOver), whose address this relay takes; by default a new one on a port of its own.
  constructor(target, ice = null, front = null) {
    if (target.address !== LOOPBACK) throw new Error(`relay target ${target.address} is not ${LOOPBACK}`);
    this.target = target;
    this.ice = ice;
    this.state = new Int32Array(new SharedArrayBuffer(SLOTS * Int32Array.BYTES_PER_ELEMENT));
    this.front = front;
    this.worker = front ? front.worker : null;
  }

  // Starts the worker, or hands the worker of `front` this relay's target and state; resolves
  // with the address joiners send to.
  start() {
    const relay = { target: this.target, ice: this.ice, state: this.state };
    if (!this.worker) {
      this.worker = new Worker(__filename, { workerData: { udpRelay: relay } });
      this.worker.unref();
    } else {
      this.worker.postMessage({ takeOver: relay });
    }
    return new Promise((resolve, reject) => {
      const exited = (code) => reject(new Error(`the relay's worker exited (${code})`));
      this.worker.once('message', (address) => {
        this.worker.off('error', reject);
        this.worker.off('exit', exited);
        resolve(address);
      });
      this.worker.once('error', reject);
      this.worker.once('exit', exited);
    });
  }

  get mode() {
    return MODES[Atomics.load(this.state, MODE)];
  }

  get counts() {
    return Object.fromEntries(COUNTS.map((name) => [name, Atomics.load(this.state, COUNT_AT[name])]));
  }

  get closed() {
    return Atomics.load(this.state, CLOSED) === 1;
  }

  // Ends the relay, as close does, but keeps its front socket bound, and returns what a relay
  // constructed with it takes over (its `front`): the server's next session at the address of
  // the one before. Closed, it lets the address go.
  handOver() {
    if (Atomics.exchange(this.state, CLOSED, 1) === 1) throw new Error('the relay is closed: its address is gone');
    const { worker } = this;
    this.worker = null;
    return { worker, close: () => worker.terminate() };
  }

  setMode(mode) {
    if (!MODES.includes(mode)) throw new Error(`unknown relay mode "${mode}"`);
    if (mode === 'answer-ice' && !this.ice) throw new Error('the relay has no ICE credentials to answer with');
    Atomics.store(this.state, MODE, MODES.indexOf(mode));
  }

  // Nothing passes from here on; the worker and its sockets go soon after.
  close() {
    if (Atomics.exchange(this.state, CLOSED, 1) === 1) return;
    if (this.worker) this.worker.terminate();
  }
}

// The relay's own thread: the sockets and every packet.
class RelayThread {
  constructor({ target, ice, state }) {
    this.target = target;
    this.ice = ice;
    this.state = state;
    this.upstreams = new Map();
    this.front = dgram.createSocket('udp4');
  }

  async start() {
    this.address = await bind(this.front);
    this.front.on('message', (packet, from) => this.fromJoiner(packet, from));
    return this.address;
  }

  // The server's next session takes this address over (UdpRelay.handOver): its own target and
  // state from here on, and upstream sockets of its own, as the server sees a new peer.
  takeOver({ target, ice, state }) {
    for (const upstream of this.upstreams.values()) upstream.close();
    this.upstreams.clear();
    this.target = target;
    this.ice = ice;
    this.state = state;
    return this.address;
  }

  get mode() {
    return MODES[Atomics.load(this.state, MODE)];
  }

  get closed() {
    return Atomics.load(this.state, CLOSED) === 1;
  }

  count(name) {
    Atomics.add(this.state, COUNT_AT[name], 1);
  }

  passes(packet) {
    if (this.mode === 'blackhole' || (this.mode === 'stop-ice' && isStun(packet))) {
      this.count('dropped');
      return false;
    }
    return true;
  }

  // 'answer-ice': a check of the joiner for the server is answered here; nothing goes on.
  answer(packet, from) {
    const username = bindingRequestUsername(packet);
    if (username === null || !username.startsWith(`${this.ice.ufrag}:`)) {
      this.count('dropped');
      return;
    }
    this.count('answered');
    this.front.send(bindingResponse(packet, from, this.ice.pwd), from.port, from.address);
  }

  fromJoiner(packet, from) {
    if (this.closed) return;
    if (this.mode === 'answer-ice') {
      this.answer(packet, from);
      return;
    }
    if (!this.passes(packet)) return;
    const key = `${from.address}:${from.port}`;
    let upstream = this.upstreams.get(key);
    if (!upstream) {
      if (this.upstreams.size >= MAX_JOINER_ADDRESSES) {
        this.count('dropped');
        return;
      }
      upstream = dgram.createSocket('udp4');
      upstream.on('message', (reply, source) => {
        if (source.address !== this.target.address || source.port !== this.target.port) return;
        if (this.closed || !this.passes(reply)) return;
        this.count('toJoiner');
        this.front.send(reply, from.port, from.address);
      });
      upstream.on('error', () => {});
      this.upstreams.set(key, upstream);
      upstream.bind(0, LOOPBACK);
    }
    this.count('toServer');
    upstream.send(packet, this.target.port, this.target.address);
  }
}

if (!isMainThread && workerData?.udpRelay) {
  const relay = new RelayThread(workerData.udpRelay);
  relay.start().then((address) => parentPort.postMessage(address));
  parentPort.on('message', ({ takeOver }) => parentPort.postMessage(relay.takeOver(takeOver)));
}

module.exports = { UdpRelay, isStun, MODES };
