'use strict';
// A private call (13.0.0) between two node processes (examples/private_call/peer.js) in which the
// caller shares the screen of an X server of the test's own beside its tone, and the server is
// killed or stops answering mid-call. The caller must report the screen's end and go on sending
// its tone, and then stop the call and end its process, each within a bounded time: a capture
// that hangs fails the test, and its process is killed, instead of holding up the suite. Also a
// display whose connections break while they are being opened (through a proxy that cuts a
// connection at a chosen request): the share is refused and the list leaves the screen out,
// and the process lives on. And a server stopped with SIGSTOP, which answers nothing, while a
// share is paused or not yet started: it holds up neither a removal, nor stop, nor the end of
// the process; a display that stalls while it is opened is given up after two seconds.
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
const { sleep, until, within } = require('../support/waits');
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
// The library gives up an opening that its server does not answer after 2 s; this bounds how
// long that holds the script's thread, with room for a loaded machine.
const OPENING_LIMIT_MS = 4000;
// The tool waits at most 10 s for its server, or for a fault, itself.
const FAULT_LIMIT_MS = 15000;
// The stream-end event's chat id, type (VIDEO) and device (SCREEN), as text.
const SCREEN_END = ['1', '1', '3'];

// An X display of the test's own: `name` (":N"); `stop()` kills its server as a crash would.
// The server ends with `close()`, or with the tool when this process dies.
class TestDisplay {
  static async start() {
    const display = new TestDisplay();
    display.tool = spawn(DISPLAY_TOOL, ['640', '480'], { stdio: ['pipe', 'pipe', 'inherit'] });
    display.lines = readline.createInterface({ input: display.tool.stdout });
    try {
      // The tool waits at most 10 s for its server itself; one that failed to start ends here
      // instead of holding up the test runner.
      display.name = await within('the test display starts', FAULT_LIMIT_MS, display.nextLine());
      assert.match(display.name, /^:\d+$/);
    } catch (error) {
      display.close();
      throw error;
    }
    return display;
  }

  nextLine() {
    return new Promise((resolve, reject) => {
      const ended = () => reject(new Error('the display tool ended'));
      const failed = (error) => reject(new Error(`${DISPLAY_TOOL}: ${error.message}`));
      this.tool.once('exit', ended);
      this.tool.once('error', failed);
      this.lines.once('line', (line) => {
        this.tool.off('exit', ended);
        this.tool.off('error', failed);
        resolve(line);
      });
    });
  }

  // Sends a command line to the tool and returns its answer.
  async command(line) {
    const answer = this.nextLine();
    this.tool.stdin.write(`${line}\n`);
    return within(`the test display's answer to "${line}"`, FAULT_LIMIT_MS, answer);
  }

  async stop() {
    assert.equal(await this.command('stop'), 'stopped');
  }

  // Stops the server where it is (SIGSTOP), and lets it go on.
  async freeze() {
    assert.equal(await this.command('freeze'), 'frozen');
  }

  async thaw() {
    assert.equal(await this.command('thaw'), 'thawed');
  }

  // Puts a proxy in front of the server; its name reaches the display through it.
  async proxy() {
    const name = await this.command('proxy');
    assert.match(name, /^127\.0\.0\.1:\d+$/);
    return name;
  }

  // The proxy cuts the `connection`-th connection from now on at its `request`-th request.
  async cut(connection, request) {
    assert.equal(await this.command(`cut ${connection} ${request}`), 'armed');
  }

  // The proxy stalls the newest connection at its next request; settles once it has.
  async stallNext() {
    assert.equal(await this.command('stall next'), 'armed');
    assert.equal(await this.command('wait'), 'fault');
  }

  // The proxy stalls the `connection`-th connection from now on at its `request`-th request
  // (0: its set-up).
  async stall(connection, request) {
    assert.equal(await this.command(`stall ${connection} ${request}`), 'armed');
  }

  // Every stalled connection goes on.
  async resume() {
    assert.equal(await this.command('resume'), 'resumed');
  }

  // The proxy breaks nothing more.
  async disarm() {
    assert.equal(await this.command('disarm'), 'disarmed');
  }

  close() {
    this.tool.kill('SIGKILL');
  }
}

// Tone files of both sides in `dir`.
const files = (dir, name) => ({
  input: path.join(dir, `${name}.raw`), output: path.join(dir, `${name}.out`),
});

// A connected private call whose caller sees `displayName` as its display. Settles with both
// sides and the file where the callee's speaker writes.
async function startCall(dir, displayName) {
  const key = crypto.randomBytes(256);
  const env = { ...process.env, SONORIX_NODE: modulePath };
  const caller = new PeerProcess('caller', { ...env, DISPLAY: displayName });
  const callee = new PeerProcess('callee', env);
  caller.onSignal = (data) => callee.ask('signal', { data }).catch(() => {});
  callee.onSignal = (data) => caller.ask('signal', { data }).catch(() => {});
  for (const [side, name] of [[caller, 'caller'], [callee, 'callee']]) {
    writeTone(files(dir, name).input, TONES[name], 60);
    await side.ask('create', files(dir, name));
    await side.ask('skipExchange', { key: Array.from(key), outgoing: side === caller });
  }
  await Promise.all([caller, callee].map(
    (side) => side.ask('connect', { versions: ['13.0.0'] })));
  await until('both sides connected', CONNECT_LIMIT_MS,
    () => caller.reached('CONNECTED') && callee.reached('CONNECTED'));
  return { caller, callee, heard: path.join(dir, 'callee.out') };
}

// Lets go of a peer's process, which then ends with process.exit(0), calls up or not; asserts
// that it does within the limit.
async function endsByItself(peer) {
  const ended = new Promise((resolve) => {
    peer.child.once('exit', (code, signal) => resolve({ code, signal }));
  });
  peer.child.disconnect();
  assert.deepEqual(await within(`the ${peer.name}'s process ends`, END_LIMIT_MS, ended),
    { code: 0, signal: null });
}

const withXvfb = (options) => ({ skip: !xvfbInstalled && 'Xvfb is not installed', ...options });

// Runs `body(call, display)` with a display of the test's own and a connected call whose caller
// sees it (through a proxy when `proxied`); ends both sides and the display after it, however it
// went.
async function withCall({ proxied }, body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-screen-lost-test-'));
  const display = await TestDisplay.start();
  let call = null;
  try {
    call = await startCall(dir, proxied ? await display.proxy() : display.name);
    await body(call, display);
  } finally {
    for (const side of [call?.caller, call?.callee]) side?.child.kill('SIGKILL');
    display.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Runs `body({ sharer, ask }, display)` with a display of the test's own behind a proxy and a
// private call, never connected, of a process that sees the display through it; `ask` bounds
// each operation. Ends the process and the display after it, however it went.
async function withSharer(body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-screen-lost-test-'));
  const display = await TestDisplay.start();
  let sharer = null;
  try {
    sharer = new PeerProcess('sharer',
      { ...process.env, SONORIX_NODE: modulePath, DISPLAY: await display.proxy() });
    const ask = (op, args) => within(op, END_LIMIT_MS, sharer.ask(op, args));
    const create = () => ask('create', files(dir, 'sharer'));
    writeTone(files(dir, 'sharer').input, TONES.caller, 1);
    await create();
    await body({ sharer, ask, create }, display);
  } finally {
    sharer?.child.kill('SIGKILL');
    display.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const SHARE = { width: 320, height: 240, fps: 15, metadata: '{"id":0,"display_id":0}' };

test('a screen share whose X server dies ends its stream; the call stops and its process ends',
  withXvfb({ timeout: 60000 }), () => withCall({ proxied: false }, async (call, display) => {
    const { caller, heard } = call;
    const size = () => (fs.existsSync(heard) ? fs.statSync(heard).size : 0);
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
    await endsByItself(caller);
  }));

// A server that stops answering (as one stopped with SIGSTOP) holds the capture's request for as
// long as it is silent; the call is stopped, or its process ends with the call up, all the same.
for (const ending of ['stop', 'exit']) {
  test(`a screen share whose X server stops answering: ${ending === 'stop' ? 'the call stops and ' : ''}its process ends`,
    withXvfb({ timeout: 60000 }), () => withCall({ proxied: true }, async ({ caller }, display) => {
      await caller.ask('shareScreen', { width: 320, height: 240, fps: 15 });
      await display.stallNext();
      if (ending === 'stop') await within('stop', END_LIMIT_MS, caller.ask('stop'));
      await endsByItself(caller);
    }));
}

// The list's connection, then the one that checks for a display before a share and the share's
// own, are cut at each of their first requests in turn: most cuts fall inside XOpenDisplay, which
// Xlib alone would answer by ending the process.
test('a display lost while it is being opened is left out of the list and refused; the process lives on',
  withXvfb({ timeout: 60000 }), () => withSharer(async ({ sharer, ask }, display) => {
    for (let request = 1; request <= 6; request++) {
      await display.cut(1, request);
      const { screens } = await ask('screens');
      assert.ok(screens.length <= 1);
      // No connection is opened without a request.
      if (request === 1) assert.deepEqual(screens, [], 'listed with its first request cut');
      for (const connection of [1, 2]) {
        await display.cut(connection, request);
        const shared = await ask('shareScreen', SHARE).then(() => true, (error) => {
          assert.match(error.message, /shareScreen: .*Unsupported platform for desktop capture$/);
          return false;
        });
        if (shared) {
          assert.notEqual(request, 1, `shared with connection ${connection} cut at its first request`);
          await ask('unshareScreen');
        }
      }
    }
    await display.disarm();
    assert.equal((await ask('screens')).screens.length, 1);
    await ask('shareScreen', SHARE);
    await endsByItself(sharer);
  }));

// A paused share whose server is stopped (SIGSTOP) is removed at once; shared and paused again,
// with the server stopped again, it does not hold up the end of the process.
test('a paused screen share whose X server is stopped is removed, and its process ends, without waiting for the server',
  withXvfb({ timeout: 60000 }), () => withCall({ proxied: false }, async ({ caller }, display) => {
    // At 1 fps a pause most likely finds the capture thread between pictures, where it parks.
    const share = { width: 320, height: 240, fps: 1 };
    await caller.ask('shareScreen', share);
    await caller.ask('pause');
    await display.freeze();
    await within('the removal', END_LIMIT_MS, caller.ask('unshareScreen'));
    await display.thaw();

    await caller.ask('shareScreen', share);
    await caller.ask('pause');
    await display.freeze();
    await endsByItself(caller);
    assert.deepEqual(caller.streamEnds, []);
  }));

// A share described in a call that never connected, its server stopped: the call stops at once.
// Then a display that stalls while it is opened (its connection's set-up is never answered): the
// list holds the script's thread only until the opening is given up and leaves the screen out,
// and a share is refused at once with the error of no display, until the server answers.
test('a screen of a stopped X server, or one that stalls while it is opened, holds up nothing',
  withXvfb({ timeout: 60000 }), () => withSharer(async ({ sharer, ask, create }, display) => {
    await ask('shareScreen', SHARE);
    await display.freeze();
    await within('stop', END_LIMIT_MS, sharer.ask('stop'));
    await display.thaw();

    await create();
    await display.stall(1, 0);
    const { screens, ms } = await within('the list', OPENING_LIMIT_MS, sharer.ask('screens'));
    assert.deepEqual(screens, []);
    assert.ok(ms < OPENING_LIMIT_MS, `the list held the script's thread for ${ms} ms`);
    await assert.rejects(ask('shareScreen', SHARE),
      /shareScreen: .*Unsupported platform for desktop capture$/);

    await display.resume();
    let listed = [];
    for (let waited = 0; listed.length === 0 && waited < END_LIMIT_MS; waited += 100) {
      ({ screens: listed } = await ask('screens'));
      if (listed.length === 0) await sleep(100);
    }
    assert.equal(listed.length, 1, 'the screen listed again once the server answers');
    await ask('shareScreen', SHARE);
    await endsByItself(sharer);
  }));
