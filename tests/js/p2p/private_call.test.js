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
const { power } = require('../support/tone_power');

const EXAMPLE = path.join(__dirname, '..', '..', '..', 'examples', 'private_call.js');
const RATE = 48000;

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
