'use strict';
// Argument reading: a wrong argument throws synchronously with the host's text (or a RangeError
// naming the field where a wrapped number would name a different port, size, id or time), no
// promise is made and the core is not called.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testModulePath } = require('../support/modules');

const { Sonorix, testing } = require(testModulePath);

const BIGINT = { name: 'Error', message: 'A bigint was expected' };
const NUMBER = { name: 'TypeError', message: 'A number was expected' };
const STRING = { name: 'TypeError', message: 'A string was expected' };
const BOOLEAN = { name: 'TypeError', message: 'A boolean was expected' };
const ARRAY = { name: 'Error', message: 'An array was expected' };
const object = (field) => ({ name: 'TypeError', message: `${field} must be an object` });
const nul = (field) => ({ name: 'TypeError', message: `${field} must not contain a NUL character` });
const range = (field, from, to, got) => ({
  name: 'RangeError', message: `${field} must be an integer from ${from} to ${to}, got ${got}`,
});
const INT64 = ['-9223372036854775808', '9223372036854775807'];
const BITS64 = ['-9223372036854775808', '18446744073709551615'];

const server = (changes) => ({
  id: 1n, ipv4: '', ipv6: '', port: 1, turn: false, stun: true, tcp: false, ...changes,
});
const audio = (changes) => ({
  mediaSource: 1, sampleRate: 48000, channelCount: 2, input: 'a.raw', keepOpen: false, ...changes,
});
const video = (changes) => ({
  mediaSource: 1, width: 640, height: 360, fps: 30, input: 'v.raw', keepOpen: false, ...changes,
});
const frameData = (changes) => ({
  absoluteCaptureTimestampMs: 0n, rotation: 0, width: 0, height: 0, ...changes,
});
const dh = { g: 3, p: [1], random: [2] };

const REFUSED = [
  // Chat ids and other 64-bit ids and times are BigInts, never Numbers.
  ['chat id as a Number', 'createP2pCall', [1], BIGINT],
  ['chat id missing', 'pause', [], BIGINT],
  ['chat id as a String', 'stop', ['1'], BIGINT],
  ['user id as a Number', 'initConference', [1n, 2], BIGINT],
  ['timestamp as a Number', 'sendBroadcastTimestamp', [1n, 5], BIGINT],
  ['key fingerprint as a Number', 'exchangeKeys', [1n, [], 5], BIGINT],
  // Numbers are never BigInts.
  ['mode as a BigInt', 'time', [1n, 1n], NUMBER],
  ['part id as a BigInt', 'sendBroadcastPart', [1n, 1n, 1n, 3, false], NUMBER],
  ['device missing', 'sendExternalFrame', [1n], NUMBER],
  // Byte strings are Arrays of Numbers or Uint8Arrays (Buffers among them); no other view.
  ['bytes as an Int8Array', 'sendSignalingData', [1n, new Int8Array(1)], ARRAY],
  ['bytes as a Uint8ClampedArray', 'exchangeKeys', [1n, new Uint8ClampedArray(1), 1n], ARRAY],
  ['bytes as a Uint16Array', 'sendExternalFrame', [1n, 2, new Uint16Array(1), frameData()], ARRAY],
  ['bytes as a DataView', 'sendBroadcastPart', [1n, 1n, 1, 3, false, new DataView(new ArrayBuffer(1))], ARRAY],
  ['bytes as an ArrayBuffer', 'skipExchange', [1n, new ArrayBuffer(1), true], ARRAY],
  ['bytes missing', 'skipExchange', [1n], ARRAY],
  ['a byte that is a String', 'sendSignalingData', [1n, [1, '2']], NUMBER],
  ['a hole in the bytes', 'sendSignalingData', [1n, [1, , 3]], NUMBER], // eslint-disable-line no-sparse-arrays
  ['a huge sparse Array', 'sendSignalingData', [1n, Object.assign([], { length: 2 ** 32 - 1 })], NUMBER],
  ['a block list holding a Float64Array', 'applyBlocks', [1n, 0, 0, [[1], new Float64Array(1)], true], ARRAY],
  ['blocks as one Buffer', 'applyBlocks', [1n, 0, 0, Buffer.from([1]), true], ARRAY],
  // Flags are Booleans, text is a String.
  ['flag as a Number', 'skipExchange', [1n, [], 1], BOOLEAN],
  ['flag missing', 'connect', [1n, '{}'], BOOLEAN],
  ['answer as an object', 'connect', [1n, {}, false], STRING],
  ['a version that is a Number', 'connectP2p', [1n, [], ['9.0.0', 9], true], STRING],
  ['switches as an object', 'connectP2p', [1n, [], [], true, {}], STRING],
  // Records.
  ['Diffie-Hellman parameters missing', 'initExchange', [1n], object('config')],
  ['frame data as a Number', 'sendExternalFrame', [1n, 2, [], 5], object('frame data')],
  ['frame data without height', 'sendExternalFrame', [1n, 2, [], { ...frameData(), height: undefined }], NUMBER],
  ['a server without turn', 'connectP2p', [1n, [server({ turn: undefined })], [], true], BOOLEAN],
  ['a server id as a Number', 'connectP2p', [1n, [server({ id: 1 })], [], true], BIGINT],
  ['a peer tag as an ArrayBuffer', 'connectP2p', [1n, [server({ peerTag: new ArrayBuffer(1) })], [], true], ARRAY],
  ['a mapping whose userId is a Number', 'updateAudioSsrcMappings', [1n, [{ userId: 1, ssrc: 1 }]], BIGINT],
  ['an SSRC group without ssrcs', 'addIncomingVideo', [1n, 1n, 'e', [{ semantics: 'SIM' }]], ARRAY],
  ['a description whose input is missing', 'setStreamSources', [1n, 0, { microphone: audio({ input: undefined }) }], STRING],
  // A record is an object: a primitive or a function has none of its keys.
  ['a description as a Number', 'setStreamSources', [1n, 0, 5], object('media description')],
  ['a description as a String', 'setStreamSources', [1n, 0, 'x'], object('media description')],
  ['a description as a Boolean', 'setStreamSources', [1n, 0, true], object('media description')],
  ['a description as a function', 'setStreamSources', [1n, 0, () => {}], object('media description')],
  ['a description missing', 'setStreamSources', [1n, 0], object('media description')],
  ['a camera as a String', 'setStreamSources', [1n, 0, { camera: 'v.raw' }], object('camera')],
  ['a microphone as a Number', 'setStreamSources', [1n, 0, { microphone: 1 }], object('microphone')],
  ['a server as a String', 'connectP2p', [1n, ['1.2.3.4'], [], true], object('servers')],
  ['an SSRC group as a Number', 'addIncomingVideo', [1n, 1n, 'e', [1]], object('ssrc groups')],
  ['a mapping as a BigInt', 'updateAudioSsrcMappings', [1n, [1n]], object('mappings')],
  ['Diffie-Hellman parameters as a Boolean', 'initExchange', [1n, false], object('config')],
  // Text that becomes a path, a command or a C string holds no NUL: it would end the text there.
  ['a FILE path with a NUL', 'setStreamSources', [1n, 0, { microphone: audio({ input: '/tmp/tone.pcm\u0000.other' }) }], nul('input')],
  ['a SHELL command with a NUL', 'setStreamSources', [1n, 1, { camera: video({ mediaSource: 2, input: 'cmd\u0000; other' }) }], nul('input')],
  ['a device with a NUL', 'setStreamSources', [1n, 0, { screen: video({ mediaSource: 16, input: '{"id":0}\u0000' }) }], nul('input')],
  ['a server address with a NUL', 'connectP2p', [1n, [server({ ipv4: '127.0.0.1\u0000.evil' })], [], true], nul('ipv4')],
  ['an IPv6 address with a NUL', 'connectP2p', [1n, [server({ ipv6: '\u0000' })], [], true], nul('ipv6')],
  ['a version with a NUL', 'connectP2p', [1n, [], ['9.0.0\u00001'], true], nul('versions')],
  // Out-of-range numbers that would name a different port, size, id or time.
  ['chat id beyond 64 bits', 'createP2pCall', [2n ** 64n + 5n], range('chat id', ...INT64, '18446744073709551621')],
  ['chat id above the signed range', 'pause', [2n ** 63n], range('chat id', ...INT64, '9223372036854775808')],
  ['user id below the signed range', 'addIncomingVideo', [1n, -(2n ** 63n) - 1n, 'e', []],
    range('user id', ...INT64, '-9223372036854775809')],
  ['segment id beyond 64 bits', 'sendBroadcastPart', [1n, 2n ** 64n, 1, 3, false],
    range('segment id', ...INT64, '18446744073709551616')],
  ['timestamp beyond 64 bits', 'sendExternalFrame', [1n, 2, [], frameData({ absoluteCaptureTimestampMs: 2n ** 63n })],
    range('absoluteCaptureTimestampMs', ...INT64, '9223372036854775808')],
  ['key fingerprint beyond 64 bits', 'exchangeKeys', [1n, [], 2n ** 64n], range('key fingerprint', ...BITS64, '18446744073709551616')],
  ['server id below -2^63', 'connectP2p', [1n, [server({ id: -(2n ** 63n) - 1n })], [], true],
    range('id', ...BITS64, '-9223372036854775809')],
  ['port 70000', 'connectP2p', [1n, [server({ port: 70000 })], [], true], range('port', 0, 65535, 70000)],
  ['port -1', 'connectP2p', [1n, [server({ port: -1 })], [], true], range('port', 0, 65535, -1)],
  ['port 1.5', 'connectP2p', [1n, [server({ port: 1.5 })], [], true], range('port', 0, 65535, 1.5)],
  ['channelCount 258', 'setStreamSources', [1n, 0, { speaker: audio({ channelCount: 258 }) }],
    range('channelCount', 0, 255, 258)],
  ['sampleRate 2^32', 'setStreamSources', [1n, 0, { microphone: audio({ sampleRate: 2 ** 32 }) }],
    range('sampleRate', 0, 4294967295, 4294967296)],
  ['fps 300', 'setStreamSources', [1n, 0, { camera: video({ fps: 300 }) }], range('fps', 0, 255, 300)],
  ['fps NaN', 'setStreamSources', [1n, 0, { camera: video({ fps: NaN }) }], range('fps', 0, 255, 'NaN')],
  ['width 40000', 'setStreamSources', [1n, 0, { screen: video({ width: 40000 }) }],
    range('width', -32768, 32767, 40000)],
  ['frame width 70000', 'sendExternalFrame', [1n, 2, [], frameData({ width: 70000 })], range('width', 0, 65535, 70000)],
  ['part id 2^31', 'sendBroadcastPart', [1n, 1n, 2 ** 31, 3, false], range('part id', -2147483648, 2147483647, 2147483648)],
  ['subchain 0.5', 'finishSubchainRequest', [1n, 0.5], range('subchain', -2147483648, 2147483647, 0.5)],
  ['offset Infinity', 'applyBlocks', [1n, 0, Infinity, [], true], range('offset', -2147483648, 2147483647, 'Infinity')],
  ['generator 2^31', 'initExchange', [1n, { ...dh, g: 2 ** 31 }], range('g', -2147483648, 2147483647, 2147483648)],
  ['an SSRC of 2^32', 'addIncomingVideo', [1n, 1n, 'e', [{ semantics: 'FID', ssrcs: [2 ** 32] }]],
    range('ssrcs', -2147483648, 4294967295, 4294967296)],
  ['a mapped SSRC below -2^31', 'updateAudioSsrcMappings', [1n, [{ userId: 1n, ssrc: -(2 ** 31) - 1 }]],
    range('ssrc', -2147483648, 4294967295, -2147483649)],
];

test('wrong arguments throw synchronously and reach no core', () => {
  const s = new Sonorix();
  for (const [label, method, args, expected] of REFUSED) {
    const before = testing.lastCall(s);
    assert.throws(() => s[method](...args), expected, label);
    assert.equal(testing.lastCall(s), before, `${label}: the core was called`);
  }
});

test('a getter that throws ends the read with that same exception', () => {
  const s = new Sonorix();
  const failure = new Error('from a getter');
  const description = { get camera() { throw failure; } };
  assert.throws(() => s.setStreamSources(1n, 0, description), (e) => e === failure);
  const blocks = [[1]];
  Object.defineProperty(blocks, 1, { get() { throw failure; }, enumerable: true });
  assert.throws(() => s.applyBlocks(1n, 0, 0, blocks, true), (e) => e === failure);
});

test('what the host narrows on purpose, and what is taken as given', async () => {
  const s = new Sonorix();
  const reached = async (method, args) => {
    await s[method](...args);
    return JSON.parse(testing.lastCall(s)).args;
  };
  // Bytes keep the low 8 bits; enumeration values pass unchecked, fractions dropped.
  assert.deepEqual((await reached('sendSignalingData', [1n, [256, -1, 1.9, 2 ** 32 + 7]]))[1], [0, 255, 1, 7]);
  assert.deepEqual((await reached('time', [1n, 7.9]))[1], 7);
  assert.deepEqual((await reached('time', [1n, 2 ** 32 + 1]))[1], 1);
  assert.deepEqual((await reached('sendExternalFrame', [1n, -3, [], frameData({ rotation: 45 })]))[1], -3);
  assert.deepEqual((await reached('sendBroadcastPart', [1n, 1n, 1, 9, false]))[3], 9);
  const sources = await reached('setStreamSources', [1n, 3, { camera: video({ mediaSource: 3, width: -1 }) }]);
  assert.equal(sources[1], 3);
  assert.equal(sources[2].camera.mediaSource, 3);
  assert.equal(sources[2].camera.width, -1);
  // Optional values: undefined, null and absence alike; an empty String or Array is present.
  const servers = await reached('connectP2p', [1n, [
    server({ username: null, password: undefined }), server({ username: '', peerTag: [] }),
  ], [], true]);
  assert.deepEqual(servers[1].map((x) => [x.username, x.password, x.peerTag]), [[null, null, null], ['', null, []]]);
  // An object lacking every key of a description reads as no sources at all.
  assert.deepEqual((await reached('setStreamSources', [1n, 0, []]))[2],
    { microphone: null, speaker: null, camera: null, screen: null });
  // Inherited keys and getters count.
  const inherited = Object.create({ g: 5, p: [1] });
  Object.defineProperty(inherited, 'random', { get: () => [2] });
  assert.deepEqual((await reached('initExchange', [1n, inherited]))[1], { g: 5, p: [1], random: [2] });
  // An Array that a getter grows while it is read is followed to its new end.
  const growing = [1];
  Object.defineProperty(growing, 0, { get() { growing.push(2); return 1; }, enumerable: true });
  assert.deepEqual((await reached('sendSignalingData', [1n, growing]))[1], [1, 2]);
});

test('bytes may be given as a Buffer or any Uint8Array wherever bytes are read', async () => {
  const s = new Sonorix();
  // Views that start inside their memory and stop before its end, as Buffers cut from the
  // host's pool do.
  const memory = new Uint8Array([9, 9, 0, 1, 128, 254, 255, 9]);
  const bytes = [0, 1, 128, 254, 255];
  const views = [
    ['a Buffer', Buffer.from(bytes)],
    ['a Buffer cut from a larger one', Buffer.from(memory.buffer, 2, 5)],
    ['a Uint8Array', new Uint8Array(bytes)],
    ['a Uint8Array cut from a larger one', memory.subarray(2, 7)],
    ['a Uint8Array over shared memory', Object.assign(new Uint8Array(new SharedArrayBuffer(5)), bytes)],
    ['a subclass of Uint8Array', new (class Bytes extends Uint8Array {})(bytes)],
  ];
  const fd = frameData();
  // Method, arguments with the bytes at `B`, and where the bytes show in what reached the core.
  const B = Symbol('bytes');
  const PLACES = [
    ['sendExternalFrame', [1n, 2, B, fd], (a) => a[2]],
    ['sendBroadcastPart', [1n, 1n, 1, 3, false, B], (a) => a[5]],
    ['sendSignalingData', [1n, B], (a) => a[1]],
    ['applyBlocks', [1n, 0, 0, [[7], B, []], true], (a) => a[3][1]],
    ['exchangeKeys', [1n, B, 1n], (a) => a[1]],
    ['skipExchange', [1n, B, true], (a) => a[1]],
    ['initExchange', [1n, { g: 3, p: B, random: B }, B], (a) => [a[1].p, a[1].random, a[2]]],
    ['initConference', [1n, 2n, B], (a) => a[2]],
    ['connectP2p', [1n, [server({ peerTag: B })], [], true], (a) => a[1][0].peerTag],
  ];
  for (const [label, view] of views) {
    for (const [method, args, where] of PLACES) {
      const replaced = (value) => (value === B ? view
        : Array.isArray(value) ? value.map(replaced)
          : value && typeof value === 'object' && !(value instanceof Uint8Array)
            ? Object.fromEntries(Object.entries(value).map(([k, v]) => [k, replaced(v)])) : value);
      await s[method](...args.map(replaced));
      const reached = where(JSON.parse(testing.lastCall(s)).args);
      const expected = method === 'initExchange' ? [bytes, bytes, bytes] : bytes;
      assert.deepEqual(reached, expected, `${method}, ${label}`);
    }
  }
  // An empty view is an empty byte string, not an absent one.
  await s.sendBroadcastPart(1n, 1n, 1, 3, false, Buffer.alloc(0));
  assert.deepEqual(JSON.parse(testing.lastCall(s)).args[5], []);
});

test('bytes given as a view are copied before the method returns', async () => {
  const s = new Sonorix();
  const frame = Buffer.alloc(320 * 240 * 3 / 2, 7);
  const promise = s.sendExternalFrame(1n, 2, frame, frameData({ width: 320, height: 240 }));
  frame.fill(1);
  await promise;
  const data = JSON.parse(testing.lastCall(s)).args[2];
  assert.equal(data.length, frame.length);
  assert.ok(data.every((b) => b === 7));
});
