'use strict';
// A host application under test: it holds calls through sonorix.node, on its main thread or in a
// worker thread, and ends the way it is told while they carry media. Driven over the IPC channel
// by tests/js/binding/exit.test.js:
//   { op, id, ...args }  ->  { reply: op, id, ...result }  (or { ..., error })
//   unasked: { event: 'state' | 'signal', chat, ... } and, from the main thread once its worker
//   has gone, { event: 'worker-exit', code }.
//
//   node exit_host.js main|worker       (SONORIX_NODE names the module)
//
// Ops: createGroup, connectGroup, createP2p, initExchange, exchangeKeys, connectP2p, signal,
// frames (how many frame events arrived), and end with one of the ways below. Nothing here waits
// on a clock: the test bounds every wait.
const path = require('node:path');
const { isMainThread, parentPort, Worker } = require('node:worker_threads');

const modulePath = path.resolve(
  process.env.SONORIX_NODE ?? path.join(__dirname, '..', '..', '..', 'build', 'sonorix.node'));

// The uncaught exception's text, which the host's report must show.
const FAILURE = 'the host failed with live calls';
// What a worker that ends itself passes to process.exit.
const WORKER_EXIT_CODE = 5;

// The calls of one thread (main or worker), driven by op messages; `send` carries replies and
// events up to whoever drives it.
function serveCalls(send) {
  const m = require(modulePath);
  const { Sonorix, MediaSource, StreamMode, ConnectionState } = m;
  const stateNames = Object.fromEntries(Object.entries(ConnectionState).map(([k, v]) => [v, k]));
  const core = new Sonorix();
  let framesSeen = 0;
  core.onConnectionChange((chat, info) => send({ event: 'state', chat: String(chat), state: stateNames[info.state] }));
  core.onSignalingData((chat, data) => send({ event: 'signal', chat: String(chat), data: Array.from(data) }));
  // Received media comes back to the script too, so its event threads run until the end.
  core.onFrames(() => { framesSeen += 1; });

  const audio = (input) => ({
    mediaSource: MediaSource.FILE, input, sampleRate: 48000, channelCount: 2, keepOpen: false,
  });
  const pattern = (width, height, fps) => ({
    mediaSource: MediaSource.SHELL, width, height, fps, keepOpen: false,
    input: `ffmpeg -loglevel error -f lavfi -i testsrc=size=${width}x${height}:rate=${fps} ` +
      '-f rawvideo -pix_fmt yuv420p -',
  });
  const external = {
    microphone: { mediaSource: MediaSource.EXTERNAL, input: '', sampleRate: 48000, channelCount: 2, keepOpen: false },
    camera: { mediaSource: MediaSource.EXTERNAL, input: '', width: 0, height: 0, fps: 0, keepOpen: false },
  };

  const ops = {
    async createGroup({ chat, tone }) {
      const payload = await core.createCall(BigInt(chat));
      await core.setStreamSources(BigInt(chat), StreamMode.CAPTURE,
        { microphone: audio(tone), camera: pattern(320, 240, 15) });
      await core.setStreamSources(BigInt(chat), StreamMode.PLAYBACK, external);
      return { payload };
    },
    async connectGroup({ chat, answer }) {
      await core.connect(BigInt(chat), answer, false);
      return {};
    },
    async createP2p({ chat, tone, output }) {
      await core.createP2pCall(BigInt(chat));
      await core.setStreamSources(BigInt(chat), StreamMode.CAPTURE,
        { microphone: audio(tone), camera: pattern(160, 120, 15) });
      await core.setStreamSources(BigInt(chat), StreamMode.PLAYBACK, { microphone: audio(output) });
      return {};
    },
    async initExchange({ chat, g, p, random, hash }) {
      return { value: Array.from(await core.initExchange(BigInt(chat), { g, p, random }, hash)) };
    },
    async exchangeKeys({ chat, value, fingerprint }) {
      const params = await core.exchangeKeys(BigInt(chat), value, BigInt(fingerprint));
      return { fingerprint: params.keyFingerprint.toString(), value: Array.from(params.gAOrB) };
    },
    async connectP2p({ chat, versions }) {
      await core.connectP2p(BigInt(chat), [], versions, true, undefined);
      return {};
    },
    async signal({ chat, data }) {
      await core.sendSignalingData(BigInt(chat), data).catch(() => {});
      return {};
    },
    async frames() {
      return { frames: framesSeen };
    },
  };

  // The ways to end, each while every call still runs.
  const endings = {
    // Lets go of everything; the event loop empties and the host ends by itself.
    natural: () => {},
    exit: () => process.exit(0),
    throw: () => setImmediate(() => { throw new Error(FAILURE); }),
    // A connect still running on the host's thread pool when the host exits.
    'exit-during-connect': ({ chat, answer }) => {
      core.connect(BigInt(chat), answer, false).catch(() => {});
      process.exit(0);
    },
    // In a worker: its own exit ends only the worker.
    'worker-exit': () => process.exit(WORKER_EXIT_CODE),
    // In a worker: the main thread terminates it, or exits with it still running.
    terminate: () => {},
    'main-exit': () => {},
  };

  return async (message) => {
    if (message.op === 'end') {
      send({ reply: 'end', id: message.id });
      endings[message.way](message);
      return message.way;
    }
    try {
      send({ reply: message.op, id: message.id, ...(await ops[message.op](message)) });
    } catch (error) {
      send({ reply: message.op, id: message.id, error: `${error.name}: ${error.message}` });
    }
    return null;
  };
}

function main() {
  if (!isMainThread) {
    parentPort.on('message', serveCalls((message) => parentPort.postMessage(message)));
    return;
  }
  if (process.argv[2] !== 'worker') {
    const serve = serveCalls((message) => process.send(message));
    process.on('message', async (message) => {
      // The IPC channel is what keeps the host alive; an ending lets go of it.
      if ((await serve(message)) !== null) process.disconnect();
    });
    return;
  }
  // The main thread only relays; the calls live in the worker.
  const worker = new Worker(__filename);
  let endingWay = null;
  worker.on('error', () => {});
  worker.on('message', (message) => {
    process.send(message);
    if (message.reply !== 'end') return;
    if (endingWay === 'terminate') worker.terminate();
    if (endingWay === 'main-exit') process.exit(0);
  });
  // Then nothing is left: the main thread ends by itself once the channel is closed.
  worker.on('exit', (code) => process.send({ event: 'worker-exit', code }, () => process.disconnect()));
  process.on('message', (message) => {
    if (message.op === 'end') endingWay = message.way;
    worker.postMessage(message);
  });
}

if (require.main === module) main();

module.exports = { FAILURE, WORKER_EXIT_CODE };
