'use strict';
// A private call (13.0.0) between two node processes (examples/private_call/peer.js) in which the
// caller shares the screen of an X server of the test's own beside its tone, and the server is
// killed mid-call. The caller must report the screen's end and go on sending its tone, and then
// stop the call and end its process, each within a bounded time: a capture that hangs fails the
// test, and its process is killed, instead of holding up the suite.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { modulePath } = require('../support/modules');
const { power } = require('../support/tone_power');
const { until, within } = require('../support/waits');
const { PeerProcess } = require('../../../examples/private_call/peer_process');
const { writeTone } = require('../../../examples/private_call/tone_file');

// Starts the tests' Xvfb servers, each on a display number of its own (built beside the module).
const DISPLAY_TOOL = path.join(path.dirname(modulePath), 'x11_test_display');
const xvfbInstalled = (process.env.PATH ?? '').split(':')
  .some((dir) => dir && fs.existsSync(path.join(dir, 'Xvfb')));

const BYTES_PER_SECOND = 48000 * 4;
const TONES = { caller: 440, callee: 1000 };
const CONNECT_LIMIT_MS = 20000;
const AUDIO_LIMIT_MS = 10000;
const END_LIMIT_MS = 5000;
// The stream-end event's chat id, type (VIDEO) and device (SCREEN), as text.
const SCREEN_END = ['1', '1', '3'];

// An X display of the test's own: `name` (":N"); `stop()` kills its server as a crash would.
// The server ends with `close()`, or with the tool when this process dies.
class TestDisplay {
  static async start() {
    const display = new TestDisplay();
    display.tool = spawn(DISPLAY_TOOL, ['640', '480'], { stdio: ['pipe', 'pipe', 'inherit'] });
    display.lines = readline.createInterface({ input: display.tool.stdout });
    display.name = await within('the test display starts', END_LIMIT_MS, display.nextLine());
    assert.match(display.name, /^:\d+$/);
    return display;
  }

  nextLine() {
    return new Promise((resolve, reject) => {
      this.lines.once('line', resolve);
      this.tool.once('exit', () => reject(new Error('the display tool ended')));
      this.tool.once('error', (error) => reject(new Error(`${DISPLAY_TOOL}: ${error.message}`)));
    });
  }

  async stop() {
    const stopped = this.nextLine();
    this.tool.stdin.write('stop\n');
    assert.equal(await within('the test display stops', END_LIMIT_MS, stopped), 'stopped');
  }

  close() {
    this.tool.kill('SIGKILL');
  }
}

test('a screen share whose X server dies ends its stream; the call stops and its process ends', {
  skip: !xvfbInstalled && 'Xvfb is not installed',
  timeout: 60000,
}, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-screen-lost-test-'));
  const display = await TestDisplay.start();
  const key = crypto.randomBytes(256);
  const env = { ...process.env, SONORIX_NODE: modulePath };
  const caller = new PeerProcess('caller', { ...env, DISPLAY: display.name });
  const callee = new PeerProcess('callee', env);
  caller.onSignal = (data) => callee.ask('signal', { data }).catch(() => {});
  callee.onSignal = (data) => caller.ask('signal', { data }).catch(() => {});
  const files = (name) => ({
    input: path.join(dir, `${name}.raw`), output: path.join(dir, `${name}.out`),
  });
  const heard = path.join(dir, 'callee.out');
  const size = () => (fs.existsSync(heard) ? fs.statSync(heard).size : 0);
  try {
    for (const [side, name] of [[caller, 'caller'], [callee, 'callee']]) {
      writeTone(files(name).input, TONES[name], 60);
      await side.ask('create', files(name));
      await side.ask('skipExchange', { key: Array.from(key), outgoing: side === caller });
    }
    await Promise.all([caller, callee].map(
      (side) => side.ask('connect', { versions: ['13.0.0'] })));
    await until('both sides connected', CONNECT_LIMIT_MS,
      () => caller.reached('CONNECTED') && callee.reached('CONNECTED'));
    await caller.ask('shareScreen', { width: 320, height: 240, fps: 15 });

    await display.stop();
    await until("the screen's end", END_LIMIT_MS, () => caller.streamEnds.length > 0);
    assert.deepEqual(caller.streamEnds, [SCREEN_END]);
    // The call goes on: half a second of the caller's tone at the callee since.
    const since = size();
    await until('audio after the screen ended', AUDIO_LIMIT_MS,
      () => size() >= since + BYTES_PER_SECOND / 2);
    assert.ok(power(heard, TONES.caller) > 20 * power(heard, TONES.callee),
      'the callee hears the caller');

    await within('stop', END_LIMIT_MS, caller.ask('stop'));
    const ended = new Promise((resolve) => {
      caller.child.once('exit', (code, signal) => resolve({ code, signal }));
    });
    // Its parent gone, the peer ends its process with process.exit(0).
    caller.child.disconnect();
    assert.deepEqual(await within("the caller's process ends", END_LIMIT_MS, ended),
      { code: 0, signal: null });
  } finally {
    for (const side of [caller, callee]) side.child.kill('SIGKILL');
    display.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
