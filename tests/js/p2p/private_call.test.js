'use strict';
// Two node processes, each with a Sonorix object, hold a private call through the binding: the
// script side exchanges the keys and relays the signaling packets (examples/private_call.js), and
// each side's FILE sink holds the tone the other side's FILE source sent.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { modulePath } = require('../support/modules');

const EXAMPLE = path.join(__dirname, '..', '..', '..', 'examples', 'private_call.js');
const RATE = 48000;

// The power of one frequency in the left channel of the last half second (Goertzel), computed
// here rather than trusted from the example.
function power(file, frequency) {
  const data = fs.readFileSync(file);
  const frames = Math.floor(data.length / 4);
  const first = Math.max(0, frames - RATE / 2);
  const k = 2 * Math.cos((2 * Math.PI * frequency) / RATE);
  let s1 = 0;
  let s2 = 0;
  for (let i = first; i < frames; i += 1) {
    const s0 = data.readInt16LE(i * 4) + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 ** 2 + s2 ** 2 - k * s1 * s2) / Math.max(1, frames - first);
}

for (const version of ['9.0.0', '13.0.0']) {
  test(`a private call between two processes carries each side's tone (${version})`, () => {
    const out = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-p2p-test-'));
    try {
      const run = spawnSync(process.execPath,
        [EXAMPLE, '--json', '--out', out, '--version', version, '--seconds', '1.5'],
        { env: { ...process.env, SONORIX_NODE: modulePath }, encoding: 'utf8', timeout: 60000 });
      assert.equal(run.status, 0, run.stderr);
      const summary = JSON.parse(run.stdout.trim().split('\n').pop());
      assert.equal(summary.connected, true);
      assert.ok(summary.emojis.caller.length > 0);
      assert.equal(summary.emojis.callee, summary.emojis.caller);
      // At least a second of 48 kHz stereo arrived at each side.
      for (const name of ['caller', 'callee']) {
        assert.ok(fs.statSync(path.join(out, `${name}.out`)).size >= RATE * 4, name);
      }
      const atCallee = path.join(out, 'callee.out');
      const atCaller = path.join(out, 'caller.out');
      assert.ok(power(atCallee, 440) > 20 * power(atCallee, 1000), 'the callee hears 440 Hz');
      assert.ok(power(atCaller, 1000) > 20 * power(atCaller, 440), 'the caller hears 1000 Hz');
    } finally {
      fs.rmSync(out, { recursive: true, force: true });
    }
  });
}
