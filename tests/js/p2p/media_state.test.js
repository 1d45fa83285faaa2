'use strict';
// A private call between two node processes (examples/private_call/peer.js) in which the callee's
// process is stopped (SIGSTOP) while the caller mutes and unmutes a thousand times and then adds a
// camera. Each media state the caller sends tells the whole state, so one the callee has not
// taken yet is replaced by the newer one: once the callee goes on it is told the final state
// after a handful at most, not every change in between (which would pile up without bound while
// it is away, and past the data channel's bound lose the final one).
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { modulePath } = require('../support/modules');
const { until } = require('../support/waits');
const { PeerProcess } = require('../../../examples/private_call/peer_process');
const { writeTone } = require('../../../examples/private_call/tone_file');

const CONNECT_LIMIT_MS = 20000;
const STATE_LIMIT_MS = 10000;
// Mutes and unmutes while the callee is stopped, a mute first and last.
const TOGGLES = 1001;
// Microphone changes the callee may be told of before the final state: the state on its way when
// the callee stopped (the next one leaves only once the peer has acknowledged it, and is replaced
// meanwhile), and one to spare. Without replacing, all TOGGLES arrive.
const MOST_CHANGES_BEFORE_FINAL = 2;

const isMicrophone = (source) => source.device === 'MICROPHONE';
const isCamera = (source) => source.device === 'CAMERA';

for (const version of ['9.0.0', '13.0.0']) {
  test(`a peer stopped while the media state changes is told the final state (${version})`, {
    timeout: 60000,
  }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-media-state-test-'));
    const key = crypto.randomBytes(256);
    const env = { ...process.env, SONORIX_NODE: modulePath };
    const caller = new PeerProcess('caller', env);
    const callee = new PeerProcess('callee', env);
    caller.onSignal = (data) => callee.ask('signal', { data }).catch(() => {});
    callee.onSignal = (data) => caller.ask('signal', { data }).catch(() => {});
    let stopped = false;
    try {
      for (const [side, tone] of [[caller, 440], [callee, 1000]]) {
        const input = path.join(dir, `${side.name}.raw`);
        writeTone(input, tone, 30);
        await side.ask('create', { input, output: path.join(dir, `${side.name}.out`) });
        await side.ask('skipExchange', { key: Array.from(key), outgoing: side === caller });
      }
      await Promise.all([caller, callee].map((side) => side.ask('connect', { versions: [version] })));
      await until('both sides connected', CONNECT_LIMIT_MS,
        () => caller.reached('CONNECTED') && callee.reached('CONNECTED'));
      // The state sent as the data channel opened: the caller's microphone is on.
      await until('the callee hears of the caller\'s microphone', STATE_LIMIT_MS,
        () => callee.remoteSources.some((s) => isMicrophone(s) && s.state === 'ACTIVE'));
      const before = callee.remoteSources.length;

      process.kill(callee.child.pid, 'SIGSTOP');
      stopped = true;
      await caller.ask('toggleMute', { times: TOGGLES });
      // The final state, muted with a camera: the only one that tells of a camera.
      await caller.ask('addExternalCamera');
      process.kill(callee.child.pid, 'SIGCONT');
      stopped = false;

      const told = () => callee.remoteSources.slice(before);
      await until('the callee hears of the camera', STATE_LIMIT_MS, () => told().some(isCamera));
      // Unmuted once more: a change the callee hears of only after the final state, so the
      // microphone state it held then is the last one before this.
      await caller.ask('toggleMute', { times: 2 });
      const endsUnmuted = () => {
        const sources = told();
        const camera = sources.findIndex(isCamera);
        return sources.slice(camera + 1).some((s) => isMicrophone(s) && s.state === 'ACTIVE');
      };
      await until('the callee hears of the unmute after the final state', STATE_LIMIT_MS,
        endsUnmuted);
      const sources = told();
      const camera = sources.findIndex(isCamera);
      // A muted side's camera counts as paused.
      assert.deepEqual(sources[camera], { device: 'CAMERA', state: 'PAUSED' });
      const heldAtFinal = sources.slice(0, sources.findLastIndex(isMicrophone))
        .filter(isMicrophone).pop();
      assert.deepEqual(heldAtFinal, { device: 'MICROPHONE', state: 'IDLING' },
        'the callee held the final state: muted');
      const changes = sources.slice(0, camera).filter(isMicrophone).length;
      assert.ok(changes <= MOST_CHANGES_BEFORE_FINAL,
        `the callee was told ${changes} microphone changes before the final state`);
    } finally {
      if (stopped) process.kill(callee.child.pid, 'SIGCONT');
      for (const side of [caller, callee]) {
        await side.ask('stop').catch(() => {});
        side.child.kill();
      }
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
