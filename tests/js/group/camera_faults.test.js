'use strict';
// V4L2 cameras that fail while they are being opened: gone or held by another program when
// opened, or a set-up request refused because the camera went or was taken after that many
// requests. Over the fake video nodes preloaded into a host process (fake_camera_host.js): a
// camera described before the call connects ends its stream once when it fails as the call opens
// it, and works again when described again; in a connected call, describing a camera that cannot
// be set up is refused with an error naming it and what failed, and ends no stream. Runs where
// the group-call test server runs: in a loopback-only namespace with SONORIX_LOOPBACK_ONLY=1.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { modulePath } = require('../support/modules');

const PRELOAD = path.join(path.dirname(modulePath), 'fake_v4l2_preload.so');
const HOST = path.join(__dirname, '..', 'support', 'fake_camera_host.js');
const HOST_LIMIT_MS = 120000;

const skip = process.env.SONORIX_LOOPBACK_ONLY !== '1' &&
  'the group-call test server runs only with SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace';

const { EBUSY, ENODEV, ENOTTY } = os.constants.errno;
const NO_SUCH_FILE = 'No such file or directory';
const BUSY = 'Device or resource busy';
const NO_DEVICE = 'No such device';

// The requests of a camera's set-up in order: format, rate, buffers, each of 4 buffers queried and
// queued, stream on.
const STEPS = [
  'cannot set the format', 'cannot set the frame rate', 'cannot get buffers',
  ...Array(4).fill(['cannot query a buffer', 'cannot queue a buffer']).flat(),
  'cannot start streaming',
];
// fault: a line of the node's file (null: the node is gone); failed: what the error says failed.
const CASES = [
  { name: 'gone before it is opened', fault: null, failed: `cannot open it: ${NO_SUCH_FILE}` },
  {
    name: 'held by another program when opened', fault: `open-error ${EBUSY}`,
    failed: `cannot open it: ${BUSY}`,
  },
  {
    name: 'held by another program when the format is set', fault: `refuse S_FMT ${EBUSY}`,
    failed: `cannot set the format: ${BUSY}`,
  },
  {
    name: 'held by another program when buffers are asked for', fault: `refuse REQBUFS ${EBUSY}`,
    failed: `cannot get buffers: ${BUSY}`,
  },
  ...STEPS.map((step, answered) => ({
    name: `unplugged after ${answered} set-up requests`,
    fault: `setup-answered ${answered} ${ENODEV}`, failed: `${step}: ${NO_DEVICE}`,
  })),
  // A driver that cannot set the rate keeps its own: the camera works.
  { name: 'a driver whose rate cannot be set', fault: `refuse S_PARM ${ENOTTY}`, failed: null },
];
// A camera that cannot be opened at all when it is described is not listed either: naming it is
// refused as for any camera not found.
const NOT_LISTED = new Set([null, `open-error ${EBUSY}`]);
const REPORT = 'report: ';

// Runs the host over fake nodes in `nodes`: its standard output.
function runHost(nodes) {
  const cases = JSON.stringify(CASES.map(({ name, fault }) => ({ name, fault })));
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [HOST, cases], {
      env: { ...process.env, SONORIX_NODE: modulePath, SONORIX_FAKE_V4L2_DIR: nodes, LD_PRELOAD: PRELOAD },
      timeout: HOST_LIMIT_MS, killSignal: 'SIGKILL', maxBuffer: 16 << 20,
    }, (error, stdout, stderr) => {
      if (error) reject(new Error(`the host failed: ${error.message}\n${stdout}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

test('a camera that fails while it is opened ends its stream once, or is refused naming it and what failed', {
  skip, timeout: HOST_LIMIT_MS + 30000,
}, async () => {
  assert.ok(fs.existsSync(PRELOAD), `${PRELOAD} is not built`);
  const nodes = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-fake-v4l2-'));
  try {
    const stdout = await runHost(nodes);
    const line = stdout.split('\n').find((l) => l.startsWith(REPORT));
    assert.ok(line, `no report from the host:\n${stdout}`);
    const report = JSON.parse(line.slice(REPORT.length));
    for (const [index, { name, fault, failed }] of CASES.entries()) {
      const { connecting, connected } = report[index];
      assert.equal(connecting.error, undefined, `${name}, before the call connects`);
      assert.equal(connected.error, undefined, `${name}, in a connected call`);
      if (failed === null) {
        assert.deepEqual([connecting.ends, connected.rejection], [0, null], name);
        continue;
      }
      // No picture, one end, then pictures once it works again.
      assert.deepEqual([connecting.framesBefore, connecting.ends], [0, 1],
        `${name}, before the call connects`);
      assert.ok(connecting.framesAfter > 0, `${name}: no pictures once it works again`);
      const { id, name: card } = connected.camera;
      assert.equal(connected.rejection, NOT_LISTED.has(fault) ? 'Camera device not found'
        : `Failed to start camera "${card}" (${id}): ${failed}`, `${name}, in a connected call`);
      assert.equal(connected.ends, 0, `${name}: a refused camera ends no stream`);
    }
  } finally {
    fs.rmSync(nodes, { recursive: true, force: true });
  }
});
