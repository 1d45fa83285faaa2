'use strict';
// Three node processes, each with a Sonorix object, hold a conference through the binding and
// the test server's forwarder (examples/conference.js): all three show the same fingerprint,
// which changed with each join, and each receives the others' tones and pictures.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { modulePath } = require('../support/modules');

const EXAMPLE = path.join(__dirname, '..', '..', '..', 'examples', 'conference.js');

test('three processes hold a conference through the forwarder', () => {
  const run = spawnSync(process.execPath, [EXAMPLE, '2'],
    { env: { ...process.env, SONORIX_NODE: modulePath }, encoding: 'utf8', timeout: 150000 });
  assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
  const lines = run.stdout.trim().split('\n');
  const joins = lines.map((l) => /^participant \d+ joined; fingerprint now (.+)$/.exec(l)).filter(Boolean);
  assert.equal(joins.length, 3);
  assert.equal(new Set(joins.map((m) => m[1])).size, 3, 'a new fingerprint at each join');
  const shown = lines.map((l) => /^participant (\d+) shows (\S+); receives (.*)$/.exec(l)).filter(Boolean);
  assert.equal(shown.length, 3);
  for (const [, user, emojis, received] of shown) {
    assert.equal(emojis, joins[2][1], user);
    // Two others, each heard at its own tone with pictures.
    const others = [...received.matchAll(/(\d+): ([\d.]+) Hz \(sends (\d+)\), (\d+) pictures/g)];
    assert.equal(others.length, 2, received);
    for (const [, , hz, sent, pictures] of others) {
      assert.ok(Math.abs(Number(hz) - Number(sent)) < 20, received);
      assert.ok(Number(pictures) > 0, received);
    }
  }
  assert.equal(lines[lines.length - 1], 'conference: ok');
});
