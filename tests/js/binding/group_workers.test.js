'use strict';
// sonorix.node loaded in worker threads that make group calls and go while the calls run: each
// worker's calls have their connections open, sources reading and connects under way when the
// worker ends by itself or is terminated. Nothing may touch a torn-down environment (the test
// command runs this under AddressSanitizer too), and the main thread's object goes on working.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { modulePath } = require('../support/modules');

const { Sonorix } = require(modulePath);

// An answer that names only a loopback port nobody listens on: the calls try to connect and never
// do, so their transports are busy when the workers go.
const ANSWER = JSON.stringify({
  transport: {
    ufrag: 'ufrag', pwd: 'pwdpwdpwdpwdpwdpwdpwdpwd',
    fingerprints: [{ hash: 'sha-256', fingerprint: Array(32).fill('AB').join(':') }],
    candidates: [{ generation: '0', component: '1', protocol: 'udp', port: '9', ip: '127.0.0.1',
      foundation: '1', id: '1', priority: '2130706431', type: 'host', network: '1' }],
  },
  audio: { 'payload-types': [{ id: 111, name: 'opus', clockrate: 48000, channels: 2 }], 'rtp-hdrexts': [] },
  video: { 'payload-types': [{ id: 100, name: 'VP8', clockrate: 90000 }], 'rtp-hdrexts': [] },
});

const WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const m = require(workerData.path);
  const { Sonorix } = m;
  for (const method of ['debug', 'info', 'warn', 'error']) console[method] = () => {};
  (async () => {
    const s = new Sonorix();
    s.onConnectionChange(() => {});
    s.onFrames(() => {});
    for (const chat of [1n, 2n]) {
      await s.createCall(chat);
      await s.setStreamSources(chat, m.StreamMode.CAPTURE, {
        microphone: { mediaSource: m.MediaSource.FILE, input: workerData.tone, sampleRate: 48000,
          channelCount: 2, keepOpen: false },
      });
      await s.connect(chat, workerData.answer, false);
    }
    // A third call still being made when the worker is told to go.
    s.createCall(3n).catch(() => {});
    parentPort.postMessage('running');
  })();
`;

test('workers that make group calls load, run and go', { timeout: 60000 }, async () => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-workers-'));
  const tone = path.join(directory, 'tone.pcm');
  fs.writeFileSync(tone, Buffer.alloc(48000 * 4 * 2));
  // A call of the main thread, made before the workers come and go: their teardowns stop only
  // their own calls.
  const main = new Sonorix();
  const payload = JSON.parse(await main.createCall(9n));
  assert.ok(payload.ufrag && payload.ssrc > 0);
  try {
    for (let round = 0; round < 3; round++) {
      const workers = Array.from({ length: 2 }, () => {
        const worker = new Worker(WORKER, { eval: true, workerData: { path: modulePath, tone, answer: ANSWER } });
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        const running = new Promise((resolve, reject) => {
          worker.once('message', resolve);
          worker.once('error', reject);
        });
        return { worker, exited, running };
      });
      await Promise.all(workers.map(({ running }) => running));
      // Every other round lets the workers' pending callbacks run first.
      if (round % 2) await new Promise((resolve) => setImmediate(resolve));
      await Promise.all(workers.map(({ worker }) => worker.terminate()));
      await Promise.all(workers.map(({ exited }) => exited));
    }
    // The main thread's call outlived every worker, and its object still makes and ends calls.
    assert.deepEqual([...(await main.calls()).keys()], [9n]);
    JSON.parse(await main.createCall(10n));
    await main.stop(9n);
    await main.stop(10n);
    assert.equal((await main.calls()).size, 0);
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
});
