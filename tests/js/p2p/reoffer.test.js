'use strict';
// A private call between two node processes (examples/private_call/peer.js) whose relay, this
// script, holds the signaling key and so can do what a hostile peer can: read the packets and
// send messages of its own that decrypt and authenticate. Once both sides hear each other, it
// sends each side the other's offer again under a new exchange id, that offer with the audio
// stream renamed, or an offer of which nothing can be played; both must go on hearing each other,
// connected, and the exchange must end with the one answer, or with none.
//
// Both generations share the encryption: a 16-byte message key, then the AES-256-CTR encryption
// of the plaintext. The legacy transport (9.0.0) sends the plaintext as records that each start
// with a 4-byte sequence number and a type byte, a custom message carrying a 4-byte length and
// its JSON text. The SCTP transport (13.0.0) sends one message per packet, a 4-byte counter and
// the gzipped JSON text, as the payload of a DATA chunk of an SCTP association whose packets the
// relay carries (tests/js/support/sctp_relay.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const zlib = require('node:zlib');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { modulePath } = require('../support/modules');
const { power } = require('../support/tone_power');
const { SctpDirection } = require('../support/sctp_relay');
const { until } = require('../support/waits');
const { PeerProcess } = require('../../../examples/private_call/peer_process');
const { writeTone } = require('../../../examples/private_call/tone_file');

const RATE = 48000;
const BYTES_PER_SECOND = RATE * 4;
const TONES = { caller: 440, callee: 1000 };
const CONNECT_LIMIT_MS = 20000;
const AUDIO_LIMIT_MS = 10000;

const CUSTOM = 0x7f;
const COUNTER_MASK = 0x3fffffff;
// Ahead of the sender's own counter, so that neither the injected packet nor the sender's next
// ones fall outside the receiver's replay window of 64 or meet an already used counter.
const COUNTER_LEAD = 32;

const sha256 = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts)).digest();

// The key material of one direction: the caller's packets use offset 128, the callee's 136.
function cipher(key, fromCaller, msgKey) {
  const x = fromCaller ? 128 : 136;
  const a = sha256(msgKey, key.subarray(x, x + 36));
  const b = sha256(key.subarray(x + 40, x + 76), msgKey);
  const aesKey = Buffer.concat([a.subarray(0, 8), b.subarray(8, 24), a.subarray(24, 32)]);
  const iv = Buffer.concat([b.subarray(0, 4), a.subarray(8, 16), b.subarray(24, 28)]);
  return crypto.createDecipheriv('aes-256-ctr', aesKey, iv);
}

function messageKey(key, fromCaller, plain) {
  const x = fromCaller ? 128 : 136;
  return sha256(key.subarray(88 + x, 88 + x + 32), plain).subarray(8, 24);
}

function encrypt(key, fromCaller, plain) {
  const msgKey = messageKey(key, fromCaller, plain);
  const c = cipher(key, fromCaller, msgKey);
  return Buffer.concat([msgKey, c.update(plain), c.final()]);
}

// The plaintext of a packet, or null when it does not decrypt.
function open(key, fromCaller, packet) {
  const msgKey = packet.subarray(0, 16);
  const c = cipher(key, fromCaller, msgKey);
  const plain = Buffer.concat([c.update(packet.subarray(16)), c.final()]);
  return messageKey(key, fromCaller, plain).equals(msgKey) ? plain : null;
}

// The legacy packet's counter and its custom messages ({ seq, text }), or null when it does not
// decrypt.
function decrypt(key, fromCaller, packet) {
  const plain = open(key, fromCaller, packet);
  if (!plain) return null;
  const messages = [];
  let at = 0;
  while (at + 5 <= plain.length) {
    const seq = plain.readUInt32BE(at);
    const type = plain[at + 4];
    at += 5;
    if (type === CUSTOM) {
      const length = plain.readUInt32BE(at);
      messages.push({ seq, text: plain.subarray(at + 4, at + 4 + length).toString() });
      at += 4 + length;
    }
  }
  return { counter: plain.readUInt32BE(0) & COUNTER_MASK, messages };
}

// The counter and message of an SCTP transport's payload, or null when it does not decrypt.
function decryptRaw(key, fromCaller, payload) {
  const plain = open(key, fromCaller, payload);
  if (!plain) return null;
  const body = plain.subarray(4);
  const gzipped = body.length >= 2 && body[0] === 0x1f && body[1] === 0x8b;
  const counter = plain.readUInt32BE(0);
  const text = (gzipped ? zlib.gunzipSync(body) : body).toString();
  return { counter, messages: [{ seq: counter, text }] };
}

function rawPayload(key, fromCaller, counter, text) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(counter, 0);
  return encrypt(key, fromCaller, Buffer.concat([head, zlib.gzipSync(text)]));
}

function packet(counter, text) {
  const body = Buffer.from(text);
  const head = Buffer.alloc(9);
  head.writeUInt32BE(counter, 0);
  head[4] = CUSTOM;
  head.writeUInt32BE(body.length, 5);
  return Buffer.concat([head, body]);
}

// One side: its process, its state events and what the relay read from its packets.
class Side extends PeerProcess {
  constructor(name, dir) {
    super(name, { ...process.env, SONORIX_NODE: modulePath });
    this.input = path.join(dir, `${name}.raw`);
    this.output = path.join(dir, `${name}.out`);
    this.counter = 0;
    this.offers = [];
  }

  size() {
    return fs.existsSync(this.output) ? fs.statSync(this.output).size : 0;
  }

  hears(tone, other) {
    return this.size() >= BYTES_PER_SECOND &&
      power(this.output, tone) > 20 * power(this.output, other);
  }
}

// Two sides connected on signaling `version` through a relay that reads every packet and hands
// it on (on 13.0.0 with the SCTP numbers moved past the chunks it added), once each hears the
// other: `run` gets the call and may send either side a message of its own; both sides are
// stopped after.
async function withHeardCall(version, run) {
  const sctp = version === '13.0.0';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-reoffer-test-'));
  const key = crypto.randomBytes(256);
  const caller = new Side('caller', dir);
  const callee = new Side('callee', dir);
  const other = (side) => (side === caller ? callee : caller);
  // A negotiation whose exchange id is new is an offer of the side that sent it; every
  // negotiation record is counted once.
  const call = { caller, callee, exchangeIds: new Set(), relayed: new Set(), unreadable: 0 };
  // What each side sends, as an SCTP association's direction.
  const sent = new Map([[caller, new SctpDirection()], [callee, new SctpDirection()]]);
  const read = (from, payload) => {
    const found = (sctp ? decryptRaw : decrypt)(key, from === caller, payload);
    if (!found) {
      call.unreadable += 1;
      return;
    }
    from.counter = Math.max(from.counter, found.counter);
    for (const { seq, text } of found.messages) {
      const message = JSON.parse(text);
      if (message['@type'] !== 'NegotiateChannels') continue;
      if (!call.exchangeIds.has(message.exchangeId)) from.offers.push(message);
      call.exchangeIds.add(message.exchangeId);
      call.relayed.add(`${from.name}:${seq}`);
    }
  };
  const relay = (from) => (bytes) => {
    let data = Buffer.from(bytes);
    if (sctp) {
      for (const payload of sent.get(from).payloads(data)) read(from, payload);
      data = sent.get(other(from)).backward(sent.get(from).forward(data));
    } else {
      read(from, data);
    }
    other(from).ask('signal', { data: Array.from(data) }).catch(() => {});
  };
  caller.onSignal = relay(caller);
  callee.onSignal = relay(callee);
  // Hands `to` a negotiation message as its peer would send it, under a new exchange id.
  call.send = async (from, to, message) => {
    const exchangeId = String(crypto.randomBytes(4).readUInt32BE(0));
    call.exchangeIds.add(exchangeId);
    from.counter += COUNTER_LEAD;
    const text = JSON.stringify({ ...message, exchangeId });
    const injected = sctp
      ? sent.get(from).inject(rawPayload(key, from === caller, from.counter, text))
      : encrypt(key, from === caller, packet(from.counter, text));
    await to.ask('signal', { data: Array.from(injected) });
  };
  call.heard = () => callee.hears(TONES.caller, TONES.callee) &&
    caller.hears(TONES.callee, TONES.caller);
  // A second of audio written at each side since `sizes`, of which the last half must be the
  // other side's tone.
  call.hearAgain = async (sizes, after) => {
    await until(`a second of audio ${after}`, AUDIO_LIMIT_MS,
      () => caller.size() >= sizes[0] + BYTES_PER_SECOND &&
        callee.size() >= sizes[1] + BYTES_PER_SECOND);
    assert.ok(callee.hears(TONES.caller, TONES.callee), `the callee hears the caller ${after}`);
    assert.ok(caller.hears(TONES.callee, TONES.caller), `the caller hears the callee ${after}`);
  };
  try {
    for (const side of [caller, callee]) {
      writeTone(side.input, TONES[side.name], 60);
      await side.ask('create', { input: side.input, output: side.output });
      await side.ask('skipExchange', { key: Array.from(key), outgoing: side === caller });
    }
    await Promise.all([caller, callee].map((side) => side.ask('connect', { versions: [version] })));
    await until('both sides connected', CONNECT_LIMIT_MS,
      () => caller.reached('CONNECTED') && callee.reached('CONNECTED'));
    await until('each side hears the other', AUDIO_LIMIT_MS, call.heard);
    await run(call);
    for (const side of [caller, callee]) {
      const states = side.states.map(({ state }) => state);
      assert.deepEqual(states, ['CONNECTING', 'CONNECTED'], side.name);
    }
    assert.equal(call.unreadable, 0, 'every packet decrypts with the key');
  } finally {
    for (const side of [caller, callee]) {
      await side.ask('stop').catch(() => {});
      side.child.kill();
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// What the relay sends a side as its peer's: the peer's first offer again, as it was or with its
// audio stream under another SSRC. The peer goes on sending under the SSRC agreed, as a stream
// keeps its SSRCs for the whole call: either way the side it reaches must go on playing that one.
const OFFERS_AGAIN = [
  ['again', (offer) => offer],
  ['again with its audio stream renamed', (offer) => ({
    ...offer,
    contents: offer.contents.map((content) => (content.type !== 'audio' ? content
      : { ...content, ssrc: String((Number(content.ssrc) ^ 0x40000000) >>> 0) })),
  })],
];

for (const version of ['9.0.0', '13.0.0']) {
  for (const [what, change] of OFFERS_AGAIN) {
    test('a private call goes on hearing both ways when each side is sent the other\'s offer ' +
      `${what} (${version})`, {
      timeout: 60000,
    }, () => withHeardCall(version, async (call) => {
      const { caller, callee } = call;
      for (const [from, to] of [[callee, caller], [caller, callee]]) {
        assert.equal(from.offers.length, 1, `${from.name} made one offer`);
        const before = call.relayed.size;
        const sizes = [caller.size(), callee.size()];
        await call.send(from, to, change(from.offers[0]));
        await call.hearAgain(sizes, `after ${from.name}'s offer ${what}`);
        assert.equal(call.relayed.size - before, 1, `${to.name}'s answer ends the exchange`);
      }
    }));
  }
}

// One audio stream of SSRC 1 without payload types or extensions: nothing in it can be played
// in place of what each side hears now.
const UNPLAYABLE = {
  '@type': 'NegotiateChannels',
  contents: [{ type: 'audio', ssrc: '1', rtpExtensions: [] }],
};

for (const version of ['9.0.0', '13.0.0']) {
  test('an offer that leaves nothing to play is refused and both sides go on hearing each ' +
    `other (${version})`, {
    timeout: 60000,
  }, () => withHeardCall(version, async (call) => {
    const { caller, callee } = call;
    for (const [from, to] of [[callee, caller], [caller, callee]]) {
      const before = call.relayed.size;
      const sizes = [caller.size(), callee.size()];
      await call.send(from, to, UNPLAYABLE);
      await call.hearAgain(sizes, `after the unplayable offer to ${to.name}`);
      assert.equal(call.relayed.size - before, 0, `${to.name} answers nothing`);
    }
  }));
}
