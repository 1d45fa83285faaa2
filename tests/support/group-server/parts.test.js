'use strict';
// The test server's parts on their own: reading the library's join payloads, the loopback relay
// and its fault modes, and the tone meter's frequency estimate.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const dgram = require('dgram');
const { Worker } = require('worker_threads');
const { ServerClient, libraryPayload, waitFor } = require('./server_client');
const { readJoinPayload } = require('./join_payload');
const { UdpRelay } = require('./udp_relay');
const { dominantFrequency } = require('./media');

const CREDENTIALS = {
  ufrag: 'Ab+1', pwd: 'secretsecretsecretsecret', hash: 'sha-256',
  fingerprint: Array.from({ length: 32 }, (_, i) => ((i * 9 + 1) & 0xff).toString(16).padStart(2, '0').toUpperCase()).join(':'),
};

test('the library\'s join payloads are read into their video layers', () => {
  const A = 2147483646;  // the video SSRCs above it pass 2^31 and are written negative
  const cases = [
    ['camera', [[A + 1, A + 2], [A + 3, A + 4], [A + 5, A + 6]]],
    ['presentation', [[A + 1, A + 2], [A + 3, A + 4]]],
    ['conference', [[A + 1, A + 2]]],
  ];
  for (const [kind, layers] of cases) {
    const text = libraryPayload({ ...CREDENTIALS, audioSsrc: A }, kind);
    assert.match(text, /-2147483648/, kind);
    const joiner = readJoinPayload(text);
    assert.equal(joiner.ufrag, CREDENTIALS.ufrag);
    assert.equal(joiner.pwd, CREDENTIALS.pwd);
    assert.deepEqual(joiner.fingerprint, { hash: 'sha-256', fingerprint: CREDENTIALS.fingerprint });
    assert.equal(joiner.audioSsrc, A);
    assert.deepEqual(joiner.layers.map((l) => [l.ssrc, l.rtx]), layers.map(([s, r]) => [s >>> 0, r >>> 0]), kind);
  }
});

test('payloads the server cannot use are refused with a reason', () => {
  const good = JSON.parse(libraryPayload({ ...CREDENTIALS, audioSsrc: 1000 }, 'camera'));
  const variant = (change) => {
    const copy = JSON.parse(JSON.stringify(good));
    change(copy);
    return JSON.stringify(copy);
  };
  const cases = [
    ['{"ufrag":', /not JSON/],
    ['[1,2]', /not an object/],
    [variant((p) => delete p.ufrag), /"ufrag"/],
    [variant((p) => { p.pwd = 7; }), /"pwd"/],
    [variant((p) => { p.fingerprints = []; }), /"fingerprints"/],
    [variant((p) => { p.fingerprints[0].fingerprint = 'AB:CD:'; }), /malformed fingerprint/],
    [variant((p) => { p.fingerprints[0].setup = 'active'; }), /DTLS server/],
    [variant((p) => { p.ssrc = 0; }), /"ssrc"/],
    [variant((p) => { p.ssrc = 1.5; }), /"ssrc"/],
    [variant((p) => { p['ssrc-groups'] = {}; }), /"ssrc-groups"/],
    [variant((p) => { p['ssrc-groups'][1].sources = []; }), /ssrc group 1/],
    [variant((p) => { p['ssrc-groups'][0].semantics = 'FEC'; }), /unknown semantics/],
    [variant((p) => { p['ssrc-groups'][1].sources[1] = 1000; }), /used twice/],
  ];
  for (const [text, reason] of cases) {
    assert.throws(() => readJoinPayload(text), reason, text);
  }
});

function bound(socket) {
  return new Promise((resolve) => socket.bind(0, '127.0.0.1', () => resolve(socket.address())));
}

test('the relay passes, drops STUN or drops everything as its mode says', async (t) => {
  // The "server": echoes every packet to its sender.
  const server = dgram.createSocket('udp4');
  const received = [];
  server.on('message', (packet, from) => {
    received.push(packet[0]);
    server.send(packet, from.port, from.address);
  });
  const target = await bound(server);
  const joiner = dgram.createSocket('udp4');
  const echoed = [];
  joiner.on('message', (packet) => echoed.push(packet[0]));
  await bound(joiner);
  t.after(() => {
    server.close();
    joiner.close();
  });

  const stun = Buffer.alloc(20, 0);      // first byte 0: STUN
  const rtp = Buffer.alloc(20, 0x80);    // first byte 128: RTP
  const cases = [
    ['none', [0x00, 0x80]],
    ['stop-ice', [0x80]],
    ['blackhole', []],
  ];
  for (const [mode, passing] of cases) {
    const relay = new UdpRelay(target);
    const front = await relay.start();
    relay.setMode(mode);
    received.length = 0;
    echoed.length = 0;
    joiner.send(stun, front.port, front.address);
    joiner.send(rtp, front.port, front.address);
    // Both packets seen by the relay, and every one that passed echoed and seen again.
    const settled = await waitFor(() => {
      const c = relay.counts;
      return c.toServer + c.dropped === 2 && received.length === passing.length && c.toJoiner === passing.length && echoed.length === passing.length;
    }, 5000);
    assert.ok(settled, `${mode}: ${JSON.stringify({ counts: relay.counts, received, echoed })}`);
    assert.deepEqual(received, passing, mode);
    assert.deepEqual(echoed, passing, mode);
    relay.close();
  }
  assert.throws(() => new UdpRelay(target).setMode('flood'), /unknown relay mode/);
  assert.throws(() => new UdpRelay(target).setMode('answer-ice'), /no ICE credentials/);
  assert.throws(() => new UdpRelay({ address: '10.0.0.1', port: 9 }), /not 127\.0\.0\.1/);
});

// How long the thread that made the relay is held up: far longer than a worker waits to be run.
const HELD_UP_MS = 10000;

test('the relay passes packets while the thread that made it is held up', async (t) => {
  // The "server" listens on a thread of its own and raises a flag at the first packet.
  const flag = new Int32Array(new SharedArrayBuffer(Int32Array.BYTES_PER_ELEMENT));
  const listener = new Worker(`
    const dgram = require('dgram');
    const { parentPort, workerData: flag } = require('worker_threads');
    const socket = dgram.createSocket('udp4');
    socket.on('message', () => {
      Atomics.store(flag, 0, 1);
      Atomics.notify(flag, 0);
    });
    socket.bind(0, '127.0.0.1', () => parentPort.postMessage(socket.address()));
  `, { eval: true, workerData: flag });
  t.after(() => listener.terminate());
  const target = await new Promise((resolve) => listener.once('message', resolve));
  const relay = new UdpRelay(target);
  const front = await relay.start();
  const joiner = dgram.createSocket('udp4');
  await bound(joiner);
  t.after(() => {
    relay.close();
    joiner.close();
  });
  await new Promise((resolve, reject) => joiner.send(Buffer.alloc(20, 0x80), front.port, front.address,
    (error) => (error ? reject(error) : resolve())));
  // This thread now waits without giving its event loop a turn, as a server busy making media
  // does: the packet is in the relay's socket and must go on all the same.
  Atomics.wait(flag, 0, 0, HELD_UP_MS);
  assert.equal(Atomics.load(flag, 0), 1, 'the packet waited for the thread that made the relay');
  assert.equal(relay.counts.toServer, 1);
});

// A STUN Binding request with the given USERNAME and transaction id (RFC 5389).
function bindingRequest(username, transaction) {
  const name = Buffer.from(username);
  const padded = Buffer.concat([name, Buffer.alloc((4 - (name.length % 4)) % 4)]);
  const header = Buffer.alloc(24);
  header.writeUInt16BE(0x0001, 0);
  header.writeUInt16BE(4 + padded.length, 2);
  header.writeUInt32BE(0x2112a442, 4);
  transaction.copy(header, 8);
  header.writeUInt16BE(0x0006, 20);
  header.writeUInt16BE(name.length, 22);
  return Buffer.concat([header, padded]);
}

// The attributes of a STUN message by type, with where each starts.
function stunAttributes(message) {
  const attributes = new Map();
  for (let at = 20; at + 4 <= message.length;) {
    const length = message.readUInt16BE(at + 2);
    attributes.set(message.readUInt16BE(at), { at, value: message.subarray(at + 4, at + 4 + length) });
    at += 4 + ((length + 3) & ~3);
  }
  return attributes;
}

test('with answer-ice the relay answers checks for the server as its ICE agent would, and passes nothing on', async (t) => {
  const server = dgram.createSocket('udp4');
  const received = [];
  server.on('message', (packet) => received.push(packet));
  const target = await bound(server);
  const joiner = dgram.createSocket('udp4');
  const replies = [];
  joiner.on('message', (packet) => replies.push(packet));
  const from = await bound(joiner);
  const relay = new UdpRelay(target, { ufrag: 'Srv1', pwd: CREDENTIALS.pwd });
  const front = await relay.start();
  t.after(() => {
    relay.close();
    server.close();
    joiner.close();
  });
  relay.setMode('answer-ice');
  const transaction = Buffer.from('0123456789ab');
  joiner.send(bindingRequest('Srv1:Jn01', transaction), front.port, front.address);
  // A check meant for someone else, and media: neither answered nor passed on.
  joiner.send(bindingRequest('Else:Jn01', transaction), front.port, front.address);
  joiner.send(Buffer.alloc(20, 0x80), front.port, front.address);
  const settled = await waitFor(() => relay.counts.answered + relay.counts.dropped === 3 && replies.length === 1, 5000);
  assert.ok(settled, JSON.stringify({ counts: relay.counts, replies: replies.length }));
  assert.deepEqual(relay.counts, { toServer: 0, toJoiner: 0, dropped: 2, answered: 1 });
  assert.equal(received.length, 0);

  const reply = replies[0];
  assert.equal(reply.readUInt16BE(0), 0x0101);
  assert.equal(reply.readUInt16BE(2), reply.length - 20);
  assert.deepEqual(reply.subarray(8, 20), transaction);
  const attributes = stunAttributes(reply);
  const mapped = attributes.get(0x0020).value;
  assert.equal(mapped.readUInt16BE(2) ^ 0x2112, from.port);
  assert.equal(((mapped.readUInt32BE(4) ^ 0x2112a442) >>> 0), 0x7f000001);
  // MESSAGE-INTEGRITY: HMAC-SHA1 with the server's password over the message before it, whose
  // length counts up to the end of the integrity attribute.
  const integrity = attributes.get(0x0008);
  const signed = Buffer.from(reply.subarray(0, integrity.at));
  signed.writeUInt16BE(integrity.at + 24 - 20, 2);
  const expected = crypto.createHmac('sha1', CREDENTIALS.pwd).update(signed).digest();
  assert.deepEqual(integrity.value, expected);
  // FINGERPRINT ends the message.
  assert.equal(attributes.get(0x8028).at, reply.length - 8);
});

test('the tone meter finds the frequency of a noisy tone and nothing in silence', () => {
  const tone = (frequency, length, noise) => Int16Array.from({ length },
    (_, i) => Math.round(8000 * Math.sin((2 * Math.PI * frequency * i) / 48000) + (((i * 7919) % 2001) - 1000) * noise));
  for (const frequency of [220, 440, 660, 880, 3000]) {
    const found = dominantFrequency(tone(frequency, 9000, 1), 48000);
    assert.ok(Math.abs(found - frequency) < 1, `${frequency} Hz read as ${found}`);
  }
  // The sample rate is the meter's scale: a tone of 1320 cycles per 48000 samples is 440 Hz at 16 kHz.
  assert.ok(Math.abs(dominantFrequency(tone(1320, 9000, 0), 16000) - 440) < 1);
  assert.equal(dominantFrequency(new Int16Array(9000), 48000), null);
  assert.equal(dominantFrequency(tone(440, 8000, 0), 48000), null);
});

test('the control protocol refuses what it cannot read and quits cleanly', async (t) => {
  const server = await ServerClient.start();
  t.after(() => server.close());
  assert.deepEqual(await server.rawLine('{"cmd":'), { id: null, ok: false, error: 'bad request: Unexpected end of JSON input' });
  assert.match((await server.rawLine('17')).error, /a request is a JSON object/);
  assert.match((await server.rawLine('{"cmd":"dance"}')).error, /unknown command "dance"/);
  await assert.rejects(server.request({ cmd: 'leave', conn: 3 }), /no connection 3/);
  await server.quit();
  assert.equal(await server.exited, 0);
});
