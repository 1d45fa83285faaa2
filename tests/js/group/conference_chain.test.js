'use strict';
// A conference's chain as a script relays it, with the script playing the service for one
// participant (no server needed: the chain is not the media): a block in bad form is refused and
// the session goes on to its fingerprint; a block in good form that the chain cannot take ends the
// call with a reported failure; a last block nothing can be built on is refused before the
// private call is given up.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, Recorder } = require('../support/modules');

const m = require(modulePath);
const { Sonorix, ConnectionState, ConnectionKind, CallType } = m;

const CHAT = -100555n;
const OTHER_CHAT = -100556n;
const notFound = (chat) => ({ message: `Connection with chat id "${chat}" not found` });
const LIMIT_MS = 10000;

// Whether `predicate()` came to hold within `ms`, looked at every 20 ms.
async function eventually(predicate, ms = LIMIT_MS) {
  const deadline = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() >= deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return true;
}

// The service's form of a chain object: its first 32-bit little-endian word plus one.
function toServer(local) {
  const bytes = Buffer.from(local);
  bytes.writeUInt32LE((bytes.readUInt32LE(0) + 1) >>> 0, 0);
  return bytes;
}

test('a block in bad form is refused, the chain goes on, and one its chain cannot take ends the call', async (t) => {
  const s = new Sonorix();
  t.after(() => s.stop(CHAT));
  const outbound = new Recorder();
  const emojis = new Recorder();
  const changes = new Recorder();
  s.onOutboundBlock(outbound.fn);
  s.onUpdateEmojis(emojis.fn);
  s.onConnectionChange(changes.fn);

  await s.createP2pCall(CHAT);
  const joined = await s.initConference(CHAT, 5n);
  const refused = [
    [[Buffer.from([1, 2, 3, 4, 5, 6, 7, 8])], 'Invalid block 0: not a chain block'],
    [[Buffer.from([1, 2])], "Invalid block 0: not in the service's form"],
    [[joined.block], "Invalid block 0: not in the service's form"],
    [[toServer(joined.block), Buffer.from([9, 9, 9, 9])], 'Invalid block 1: not a chain block'],
  ];
  for (const [blocks, message] of refused) {
    await assert.rejects(s.applyBlocks(CHAT, 0, blocks.length, blocks, true), { message });
  }

  // The real join block starts the chain; the verification's commit and reveal come back through
  // the service, and the fingerprint follows.
  await s.applyBlocks(CHAT, 0, 1, [toServer(joined.block)], true);
  for (let round = 0; round < 2; ++round) {
    assert.ok(await eventually(() => outbound.calls.length > round), `no verification message ${round}`);
    const [chat, message] = outbound.calls[round];
    assert.equal(chat, CHAT);
    await s.applyBlocks(CHAT, 1, round + 1, [toServer(message)], false);
  }
  assert.ok(await eventually(() => emojis.calls.length > 0), 'no fingerprint');
  assert.notEqual(emojis.calls.at(-1)[1], '');
  assert.equal(await s.getEmojisFingerprint(CHAT), emojis.calls.at(-1)[1]);
  assert.deepEqual(changes.calls, []);

  // The join block once more, pushed as the next one: in good form, but the chain cannot take it.
  await s.applyBlocks(CHAT, 0, 2, [toServer(joined.block)], false);
  assert.ok(await eventually(() => changes.calls.length > 0), 'no connection change');
  assert.deepEqual(changes.calls, [[CHAT, { state: ConnectionState.FAILED, kind: ConnectionKind.NORMAL }]]);
  // The core removes it right after the event.
  assert.ok(await eventually(async () => (await s.calls()).size === 0), 'the failed call stayed');
  await assert.rejects(s.getEmojisFingerprint(CHAT), notFound(CHAT));
});

test('blocks waiting for the chain are bounded; a push past the bounds is refused and the session goes on', async (t) => {
  const s = new Sonorix();
  t.after(() => s.stop(CHAT));
  const outbound = new Recorder();
  const changes = new Recorder();
  s.onOutboundBlock(outbound.fn);
  s.onConnectionChange(changes.fn);
  await s.createP2pCall(CHAT);
  const joined = await s.initConference(CHAT, 8n);

  const MiB = 1 << 20;
  for (const subchain of [0, 1]) {
    await assert.rejects(s.applyBlocks(CHAT, subchain, 1, [Buffer.alloc(MiB + 1, 0xb7)], false),
      { message: 'Invalid block 0: larger than 1048576 bytes' });
  }
  // Broadcasts wait for the chain: sixteen of the largest size are held, one byte more is not.
  for (let offset = 1; offset <= 16; ++offset) {
    await s.applyBlocks(CHAT, 1, offset, [Buffer.alloc(MiB, offset)], false);
  }
  await assert.rejects(s.applyBlocks(CHAT, 1, 17, [Buffer.from([1])], false), {
    message: 'Too many blocks waiting on subchain 1: at most 1000 items of 16777216 bytes in all are held back',
  });

  // The chain starts, takes what waited (no broadcast it can read) and goes on to verify.
  await s.applyBlocks(CHAT, 0, 1, [toServer(joined.block)], true);
  assert.ok(await eventually(() => outbound.calls.length > 0), 'no verification message');
  assert.deepEqual(changes.calls, []);
});

test('a last block nothing can be built on is refused and the private call stays', async (t) => {
  const s = new Sonorix();
  t.after(async () => {
    await s.stop(CHAT);
    await s.stop(OTHER_CHAT);
  });
  await s.createP2pCall(OTHER_CHAT);
  const first = await s.initConference(OTHER_CHAT, 6n);

  await s.createP2pCall(CHAT);
  for (const [block, message] of [
    [Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]), 'Invalid last block: not a chain block'],
    [first.block, "Invalid last block: not in the service's form"],
  ]) {
    await assert.rejects(s.initConference(CHAT, 7n, block), { message });
    assert.equal(await s.getCallType(CHAT), CallType.P2P);
  }
  const joined = await s.initConference(CHAT, 7n, toServer(first.block));
  assert.ok(joined.block.length > 0);
  assert.equal(await s.getCallType(CHAT), CallType.CONFERENCE);
});
