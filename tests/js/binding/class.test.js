'use strict';
// The script class of sonorix.node, loaded through its test twin: the same class, readers,
// converters, runner and event bridges over a stand-in core that records what reaches it.
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  testModulePath, ENUMERATIONS, EXPORT_KEYS, CLASS_METHODS, STATIC_METHODS, collectUntil,
} = require('../support/modules');

const m = require(testModulePath);
const { Sonorix, testing } = m;
const lastCall = (s) => JSON.parse(testing.lastCall(s));

test('exports the class first, then the enumerations, setLogLevel and LogLevel', () => {
  assert.deepEqual(Object.keys(m), [...EXPORT_KEYS, 'testing']);
  for (const [name, members] of Object.entries(ENUMERATIONS)) assert.deepEqual({ ...m[name] }, members);
});

test('the class has its 48 methods in order, statics on the constructor', () => {
  const instance = Object.getOwnPropertyNames(Sonorix.prototype).filter((n) => n !== 'constructor');
  const statics = Object.getOwnPropertyNames(Sonorix)
    .filter((n) => !['length', 'name', 'prototype', 'arguments', 'caller'].includes(n));
  assert.deepEqual(instance, CLASS_METHODS.filter((n) => !STATIC_METHODS.includes(n)));
  assert.deepEqual(statics, STATIC_METHODS);
  assert.equal(instance.length + statics.length, 48);
  for (const [owner, names] of [[Sonorix.prototype, instance], [Sonorix, statics]]) {
    for (const name of names) {
      const d = Object.getOwnPropertyDescriptor(owner, name);
      assert.equal(typeof d.value, 'function', name);
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
    }
  }
});

test('construction ignores arguments; without new it throws', () => {
  const a = new Sonorix();
  const b = new Sonorix(1, 'x', {});
  assert.ok(a instanceof Sonorix && b instanceof Sonorix);
  assert.throws(() => Sonorix(), {
    name: 'TypeError', message: "Class constructors cannot be invoked without 'new'",
  });
});

test('a method called on something else throws and returns no promise', () => {
  assert.throws(() => Sonorix.prototype.pause.call({}, 1n), { name: 'TypeError' });
  assert.throws(() => Sonorix.prototype.pause.call(Object.create(Sonorix.prototype), 1n),
    { name: 'TypeError' });
});

// Every asynchronous method: arguments as the script gives them, what reaches the core, and
// what the promise resolves with.
const server = {
  id: -1n, ipv4: '1.2.3.4', ipv6: '::1', port: 443, username: null, password: 'pw',
  turn: true, stun: false, tcp: true, peerTag: [1, 2],
};
const wire = (op, args) => ({ op, args });
const CALLS = [
  ['createP2pCall', [-5n], wire('create_p2p_call', ['-5']), undefined],
  ['initExchange', [1n, { g: 3, p: [1, 2], random: [] }],
    wire('init_exchange', ['1', { g: 3, p: [1, 2], random: [] }, null]), Buffer.from([0, 127, 128, 255])],
  ['initExchange', [1n, { g: 3, p: [], random: [7] }, []],
    wire('init_exchange', ['1', { g: 3, p: [], random: [7] }, []]), Buffer.from([0, 127, 128, 255])],
  ['exchangeKeys', [2n, [256, -1, 1.9], 2n ** 64n - 1n], wire('exchange_keys', ['2', [0, 255, 1], '-1']),
    { keyFingerprint: -(2n ** 63n), gAOrB: Buffer.from([1, 2, 3]) }],
  ['skipExchange', [3n, [9], true], wire('skip_exchange', ['3', [9], true]), undefined],
  ['connectP2p', [4n, [server], ['9.0.0'], false],
    wire('connect_p2p', ['4', [{ ...server, id: '18446744073709551615' }], ['9.0.0'], false, null]),
    undefined],
  ['connectP2p', [4n, [], [], true, ''], wire('connect_p2p', ['4', [], [], true, '']), undefined],
  ['createCall', [-100123n], wire('create_call', ['-100123']), '{"ufrag":"u","pwd":"p"}'],
  ['initPresentation', [6n], wire('init_presentation', ['6']), 'presentation payload'],
  ['initConference', [7n, 8n], wire('init_conference', ['7', '8', null]),
    { payload: 'conference payload', publicKey: Buffer.alloc(0), block: Buffer.from([9, 8]) }],
  ['connect', [9n, '{"x":1}', true], wire('connect', ['9', '{"x":1}', true]), undefined],
  ['addIncomingVideo', [10n, 11n, 'endpoint', [{ semantics: 'SIM', ssrcs: [1, -1, 4294967295] }]],
    wire('add_incoming_video', ['10', '11', 'endpoint',
      [{ semantics: 'SIM', ssrcs: [1, 4294967295, 4294967295] }]]), 4294967295],
  ['removeIncomingVideo', [12n, 'endpoint'], wire('remove_incoming_video', ['12', 'endpoint']), true],
  ['setStreamSources', [13n, 7, {}],
    wire('set_stream_sources', ['13', 7, { microphone: null, speaker: null, camera: null, screen: null }]),
    undefined],
  ['pause', [14n], wire('pause', ['14']), true],
  ['resume', [14n], wire('resume', ['14']), false],
  ['mute', [14n], wire('mute', ['14']), true],
  ['unmute', [14n], wire('unmute', ['14']), false],
  ['stop', [15n], wire('stop', ['15']), undefined],
  ['stopPresentation', [16n], wire('stop_presentation', ['16']), undefined],
  ['getEmojisFingerprint', [17n], wire('get_emojis_fingerprint', ['17']), '\u{1F642}\u{1F389}'],
  ['time', [18n, 5], wire('time', ['18', 5]), 2n ** 64n - 1n],
  ['getState', [19n], wire('get_state', ['19']), {
    muted: true, videoPaused: false, videoStopped: true, presentationPaused: false,
    presentationStopped: true,
  }],
  ['getCallType', [20n], wire('get_call_type', ['20']), 8],
  ['getConnectionMode', [21n], wire('get_connection_mode', ['21']), 2],
  ['cpuUsage', [], wire('cpu_usage', []), -1],
  ['sendBroadcastTimestamp', [22n, 1700000000000n], wire('send_broadcast_timestamp', ['22', '1700000000000']),
    undefined],
  ['sendBroadcastPart', [23n, -24n, 25, 2, true, null],
    wire('send_broadcast_part', ['23', '-24', 25, 2, true, null]), undefined],
  ['sendBroadcastPart', [23n, 24n, -1, 3, false, []],
    wire('send_broadcast_part', ['23', '24', -1, 3, false, []]), undefined],
  ['sendSignalingData', [26n, [1, 2, 3]], wire('send_signaling_data', ['26', [1, 2, 3]]), undefined],
  ['sendExternalFrame', [27n, 2, [5],
    { absoluteCaptureTimestampMs: -1n, rotation: 45, width: 65535, height: 0 }],
  wire('send_external_frame', ['27', 2, [5],
    { absoluteCaptureTimestampMs: '-1', rotation: 45, width: 65535, height: 0 }]), undefined],
  ['updateAudioSsrcMappings', [28n, [{ userId: 29n, ssrc: 4294967295 }, { userId: -1n, ssrc: -2 }]],
    wire('update_audio_ssrc_mappings', ['28', [{ userId: '29', ssrc: -1 }, { userId: '-1', ssrc: -2 }]]),
    undefined],
  ['applyBlocks', [30n, 1, 5, [[1], [], [255]], true],
    wire('apply_blocks', ['30', 1, 5, [[1], [], [255]], true]), undefined],
  ['finishSubchainRequest', [31n, 0], wire('finish_subchain_request', ['31', 0]), undefined],
];

test('every method hands its arguments to the core and resolves with the converted result', async () => {
  const s = new Sonorix();
  for (const [method, args, reached, result] of CALLS) {
    const promise = s[method](...args);
    assert.ok(promise instanceof Promise, method);
    assert.deepEqual(await promise, result, method);
    assert.deepEqual(lastCall(s), reached, method);
  }
  // Extra arguments change nothing.
  assert.equal(await s.pause(14n, 'extra', {}), true);
});

test('calls resolves with a Map in ascending chat id order with BigInt keys', async () => {
  const calls = await new Sonorix().calls();
  assert.ok(calls instanceof Map);
  assert.deepEqual([...calls.entries()], [
    [-3n, { playback: 2, capture: 0 }],
    [5n, { playback: 0, capture: 1 }],
  ]);
});

test('the script may change what it passed as soon as the method returns', async () => {
  const s = new Sonorix();
  const blocks = [[1, 2], [3]];
  const promise = s.applyBlocks(1n, 0, 2, blocks, false);
  blocks[0][0] = 99;
  blocks.length = 0;
  await promise;
  assert.deepEqual(lastCall(s).args[3], [[1, 2], [3]]);
});

test('core failures reject with the exception message, never resolve', async () => {
  const s = new Sonorix();
  const cases = [
    ['standard', 'Connection with chat id "-100123" not found', 'Connection with chat id "-100123" not found'],
    ['library', 'Invalid call type', 'Invalid call type'],
    ['empty', undefined, ''],
    ['not-standard', undefined, 'A native exception was thrown'],
  ];
  for (const [kind, text, message] of cases) {
    for (const method of ['createCall', 'stop', 'time', 'getState']) {
      testing.failNext(s, kind, text);
      const settled = await s[method](1n, 0).then(() => 'resolved', (e) => e);
      assert.ok(settled instanceof Error, `${kind} ${method}: ${settled}`);
      assert.equal(settled.constructor, Error);
      assert.equal(settled.message, message);
    }
  }
  // The next call works again.
  assert.equal(await s.pause(1n), true);
});

test('a result that cannot be converted rejects the promise', async () => {
  const s = new Sonorix();
  const { Map: RealMap } = globalThis;
  const failure = new Error('no maps today');
  globalThis.Map = function Map() { throw failure; };
  try {
    const promise = s.calls();
    await assert.rejects(promise, (e) => e === failure);
  } finally {
    globalThis.Map = RealMap;
  }
  globalThis.Map = undefined;
  try {
    await assert.rejects(s.calls(), Error);
  } finally {
    globalThis.Map = RealMap;
  }
});

test('static methods return their values directly', () => {
  assert.equal(Sonorix.ping(), 'pong');
  const protocol = Sonorix.getProtocol();
  assert.deepEqual(Object.keys(protocol), ['minLayer', 'maxLayer', 'udpP2p', 'udpReflector', 'libraryVersions']);
  assert.deepEqual(protocol, {
    minLayer: 92, maxLayer: 92, udpP2p: true, udpReflector: true,
    libraryVersions: ['8.0.0', '9.0.0', '12.0.0', '13.0.0'],
  });
  assert.notEqual(Sonorix.getProtocol(), protocol);
  assert.deepEqual(Sonorix.getMediaDevices(), {
    microphone: [{ name: 'Mic', metadata: '{"is_microphone":true}' }],
    speaker: [],
    camera: [],
    screen: [{ name: 'Screen 1', metadata: '{"id":1}' }],
  });
  assert.equal(Sonorix.enableGlibLoop(true), undefined);
  assert.deepEqual(JSON.parse(testing.lastStaticCall()), { op: 'enable_glib_loop', args: [true] });
  // A core exception in a static method is a synchronous Error with its message.
  assert.throws(() => Sonorix.enableGlibLoop(false), {
    name: 'Error', message: 'Unable to re-enable event loop while instances are active',
  });
  assert.throws(() => Sonorix.enableGlibLoop(1), { name: 'TypeError', message: 'A boolean was expected' });
});

test('several operations run at once on the host pool; each settles on its own', async () => {
  const s = new Sonorix();
  testing.holdNext(s);
  const held = s.createCall(1n);
  // While the first waits on a worker thread, others run and settle.
  assert.equal(await s.pause(2n), true);
  assert.equal(await s.mute(3n), true);
  testing.release();
  assert.equal(await held, '{"ufrag":"u","pwd":"p"}');
});

test('a script object with a pending operation keeps its core until the promise settles', async () => {
  let promise;
  let id;
  let collected = false;
  const registry = new FinalizationRegistry(() => { collected = true; });
  (() => {
    const s = new Sonorix();
    id = testing.coreId(s);
    registry.register(s, 'sonorix');
    testing.holdNext(s);
    promise = s.createCall(1n);
  })();
  // The script object goes; its core stays while the operation runs.
  assert.ok(await collectUntil(() => collected), 'the script object is collected');
  assert.equal(testing.coreAlive(id), true);
  testing.release();
  assert.equal(await promise, '{"ufrag":"u","pwd":"p"}');
  assert.ok(await collectUntil(() => !testing.coreAlive(id)), 'the core goes once it settled');
});

test('collecting a script object destroys its core', async () => {
  let id;
  (() => { id = testing.coreId(new Sonorix()); })();
  assert.ok(await collectUntil(() => !testing.coreAlive(id)));
});
