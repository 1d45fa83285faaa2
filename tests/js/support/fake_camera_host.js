'use strict';
// A host whose cameras fail while they are being opened, for tests/js/group/camera_faults.test.js.
// It runs with the fake V4L2 nodes preloaded (LD_PRELOAD, SONORIX_FAKE_V4L2_DIR: see
// sonorix/tests/media/fake_v4l2_preload.cpp) and joins group calls of one test server, and prints
// what its script saw as one JSON line after "report: ". Every wait is bounded: a wait that runs
// out is reported as the case's `error`, and a run that outlasts its limit ends the host, which
// tells on standard error what it was still waiting for.
//
//   node fake_camera_host.js '<cases as JSON>'     (SONORIX_NODE names the module)
//
// Each case { name, fault } (fault: a line of the node's file, or null when the node is gone)
// gets a node of its own and is tried both ways:
// - before the call connects: the camera is described while it works, fails before the call
//   connects and opens it; then it works again and is described again. Reported in `connecting`:
//   { ends, framesBefore, framesAfter, error }.
// - in a connected call: the camera fails and is described. Reported in `connected`:
//   { camera: { id, name }, rejection, ends, error }, after a working camera has sent pictures in
//   that call; the camera's listing fails with it when it cannot be opened.
const fs = require('node:fs');
const path = require('node:path');
const { modulePath, Recorder } = require('./modules');
const { within } = require('./waits');
const { ServerClient } = require('../../support/group-server/server_client');

const { Sonorix, MediaSource, StreamMode, StreamDevice, StreamType, ConnectionState } =
  require(modulePath);

const LIMIT_MS = 20000;
// The whole run, within the test's limit.
const HOST_LIMIT_MS = 90000;
// Calls connecting at once beside the connected one, within what the server takes.
const CALLS_AT_ONCE = 4;
// Previews of a camera that works again.
const PICTURES = 3;
const FIRST_NODE = 700;
const CHATS = -100900n;
// Starts the line of the report, whatever else the process writes.
const REPORT = 'report: ';

const nodes = process.env.SONORIX_FAKE_V4L2_DIR;
const card = (number) => `Fake camera ${number}`;

// Node `number` as it works, or with the fault, or gone (null).
function setNode(number, fault) {
  const file = path.join(nodes, `video${number}`);
  if (fault === null) {
    fs.rmSync(file, { force: true });
    return;
  }
  fs.writeFileSync(file, `card ${card(number)}\n${fault ?? ''}\n`);
}

const camera = (number) => ({
  camera: {
    mediaSource: MediaSource.DEVICE, input: JSON.stringify({ id: `/dev/video${number}` }),
    width: 160, height: 120, fps: 15, keepOpen: false,
  },
});

async function main() {
  const cases = JSON.parse(process.argv[2]);
  const server = await within('the group server starts', LIMIT_MS, ServerClient.start());
  const sonorix = new Sonorix();
  // Every event, as [kind, chat, ...].
  const events = new Recorder();
  sonorix.onStreamEnd((chat, type, device) => events.fn('end', chat, type, device));
  sonorix.onConnectionChange((chat, info) => events.fn('change', chat, info.state));
  sonorix.onFrames((chat, mode, device, frames) => {
    if (mode === StreamMode.CAPTURE && device === StreamDevice.CAMERA) {
      events.fn('pictures', chat, frames.length);
    }
  });
  const of = (kind, chat) => events.calls.filter(([k, c]) => k === kind && c === chat);
  const endsOf = (chat) => of('end', chat).length;
  const cameraEnded = (chat) => of('end', chat)
    .some(([, , type, device]) => type === StreamType.VIDEO && device === StreamDevice.CAMERA);
  const picturesOf = (chat) => of('pictures', chat).reduce((sum, [, , count]) => sum + count, 0);
  // Each step on standard error when it is done, and those still pending when the host gives
  // up: the test shows them when the host fails.
  const started = Date.now();
  const pending = new Set();
  const step = async (what, promise) => {
    pending.add(what);
    try {
      return await promise;
    } finally {
      pending.delete(what);
      process.stderr.write(`${Date.now() - started} ms: ${what}\n`);
    }
  };
  setTimeout(() => {
    process.stderr.write(`gave up after ${HOST_LIMIT_MS} ms, pending: ${[...pending].join('; ')}\n`);
    process.exit(1);
  }, HOST_LIMIT_MS).unref();
  const wait = (what, predicate) => step(what, within(what, LIMIT_MS, events.until(predicate)));
  const describe = (chat, number) => step(`call ${chat}: camera ${number} described`,
    sonorix.setStreamSources(chat, StreamMode.CAPTURE, camera(number)));

  // A call whose camera is node `number`, described while the node works: the join payload.
  const create = async (chat, number) => {
    setNode(number, undefined);
    const payload = await step(`call ${chat} created`, sonorix.createCall(chat));
    await describe(chat, number);
    return payload;
  };
  // The server's connection, to leave once the case is done.
  const connect = async (chat, payload) => {
    const joined = await step(`call ${chat} joined`,
      server.request({ cmd: 'join', payload, tone: 440, video: null }));
    await step(`call ${chat} connecting`, sonorix.connect(chat, joined.answer, false));
    await wait(`call ${chat} connected`,
      () => of('change', chat).some(([, , state]) => state === ConnectionState.CONNECTED));
    return joined.conn;
  };
  const leave = async (chat, conn) => {
    await step(`call ${chat} stopped`, sonorix.stop(chat).catch(() => {}));
    if (conn !== undefined) {
      await step(`call ${chat} left`, server.request({ cmd: 'leave', conn }).catch(() => {}));
    }
  };
  // Described again once it works: the camera opens and sends pictures.
  const heal = async (chat, number) => {
    setNode(number, undefined);
    const before = picturesOf(chat);
    await describe(chat, number);
    await wait(`pictures of call ${chat}`, () => picturesOf(chat) >= before + PICTURES);
  };

  const connecting = async (index, fault) => {
    const number = FIRST_NODE + index;
    const chat = CHATS - BigInt(index);
    const seen = {};
    let conn;
    try {
      const payload = await create(chat, number);
      setNode(number, fault);
      conn = await connect(chat, payload);
      await wait(`the camera's end or pictures in call ${chat}`,
        () => cameraEnded(chat) || picturesOf(chat) >= PICTURES);
      seen.framesBefore = picturesOf(chat);
      await heal(chat, number);
    } catch (error) {
      seen.error = error.message;
    }
    const outcome = { ...seen, ends: endsOf(chat), framesAfter: picturesOf(chat) };
    await leave(chat, conn);
    return outcome;
  };

  // One connected call tries each failing camera in turn.
  const connected = async () => {
    const chat = CHATS - BigInt(cases.length);
    const number = FIRST_NODE + 2 * cases.length;
    const results = [];
    let conn;
    try {
      conn = await connect(chat, await create(chat, number));
      await wait(`pictures of call ${chat}`, () => picturesOf(chat) >= PICTURES);
      for (const [index, { fault }] of cases.entries()) {
        const failing = FIRST_NODE + cases.length + index;
        setNode(failing, fault);
        let rejection = null;
        try {
          await describe(chat, failing);
        } catch (error) {
          rejection = error.message;
        }
        results.push({ camera: { id: `/dev/video${failing}`, name: card(failing) }, rejection });
      }
      // The call's camera works again after them all.
      await heal(chat, number);
    } catch (error) {
      return cases.map(() => ({ error: error.message, ends: endsOf(chat) }));
    } finally {
      await leave(chat, conn);
    }
    return results.map((result) => ({ ...result, ends: endsOf(chat) }));
  };

  // The cases before the call connects, a few calls at a time.
  const connectingAll = async () => {
    const outcomes = [];
    let next = 0;
    const worker = async () => {
      for (let index = next++; index < cases.length; index = next++) {
        outcomes[index] = await connecting(index, cases[index].fault);
      }
    };
    await Promise.all(Array.from({ length: CALLS_AT_ONCE }, worker));
    return outcomes;
  };

  try {
    const [outcomes, inCall] = await Promise.all([connectingAll(), connected()]);
    const report = cases.map(({ name }, index) => ({
      name, connecting: outcomes[index], connected: inCall[index],
    }));
    process.stdout.write(`${REPORT}${JSON.stringify(report)}\n`);
  } finally {
    await server.close();
  }
}

main().then(() => process.exit(0), (error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
