'use strict';
// What a call refuses because it could never carry it, and what it takes up to that bound: a
// video request whose receiver constraints would outgrow the data channel's largest message. A
// refusal leaves the call as it was, so what comes before and after it still works.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath } = require('../support/modules');

const m = require(modulePath);
const { Sonorix } = m;

// The data channel's largest message, in bytes.
const LARGEST_MESSAGE = 262144;
const GROUPS = [{ semantics: 'FID', ssrcs: [10, 11] }];

// The receiver video constraints naming these videos, as the call sends them.
const constraints = (endpoints) => JSON.stringify({
  colibriClass: 'ReceiverVideoConstraints',
  constraints: Object.fromEntries([...endpoints].sort().map((e) => [e, { maxHeight: 720, minHeight: 180 }])),
  defaultConstraints: { maxHeight: 0 },
  onStageEndpoints: [],
});

const tooLarge = {
  name: 'Error',
  message: `Receiver video constraints with this endpoint would exceed the largest data channel message of ${LARGEST_MESSAGE} bytes`,
};

test('a video whose constraints no data channel message can carry is refused and not kept', async () => {
  const s = new Sonorix();
  const chat = 41n;
  await s.createCall(chat);
  // With "a", exactly the largest message.
  const filler = 'x'.repeat(LARGEST_MESSAGE - constraints(['a', '']).length);
  assert.equal(constraints(['a', filler]).length, LARGEST_MESSAGE);
  const huge = 'h'.repeat(300 << 10);
  // Endpoint, and what the request gives: the main SSRC, or the refusal.
  const steps = [
    [huge, tooLarge],
    ['a', 10],
    [huge, tooLarge],
    [filler, 10],
    ['b', tooLarge],
    ['a', 0],  // known already: nothing grows
  ];
  for (const [endpoint, expected] of steps) {
    const request = s.addIncomingVideo(chat, 5n, endpoint, GROUPS);
    if (typeof expected === 'number') {
      assert.equal(await request, expected, endpoint.slice(0, 8));
    } else {
      await assert.rejects(request, expected, endpoint.slice(0, 8));
    }
  }
  // Only what was taken was kept; once the filler goes, "b" fits.
  assert.equal(await s.removeIncomingVideo(chat, huge), false);
  assert.equal(await s.removeIncomingVideo(chat, filler), true);
  assert.equal(await s.addIncomingVideo(chat, 5n, 'b', GROUPS), 10);
  assert.equal(await s.removeIncomingVideo(chat, 'a'), true);
  assert.equal(await s.removeIncomingVideo(chat, 'b'), true);
  await s.stop(chat);

  // A broadcast takes its videos itself and sends no constraints for them.
  await s.createCall(chat);
  await s.connect(chat, '{"stream":true}', false);
  assert.equal(await s.addIncomingVideo(chat, 5n, huge, GROUPS), 10);
  await s.stop(chat);
});
