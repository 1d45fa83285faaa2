'use strict';
// Script-thread time of handing one 1280x720 I420 frame to sendExternalFrame, given as a Buffer
// and as a plain Array of Numbers, against the time of Buffer.from copying the same bytes in the
// same run. Only the synchronous part of the call is timed: reading the arguments and queueing
// the operation, which is what the script thread pays; the operation itself runs on the host's
// pool (here it is refused, no call being made, which the script thread does not wait for).
// Prints one JSON line with the medians in milliseconds and the ratios to the copy.
//   node bench/binding/external_frame.js <sonorix.node> [runs]
const path = require('node:path');

const modulePath = path.resolve(process.argv[2] ?? path.join(__dirname, '..', '..', 'build', 'sonorix.node'));
const runs = Number(process.argv[3] ?? 15);
const { Sonorix, StreamDevice } = require(modulePath);

const WIDTH = 1280;
const HEIGHT = 720;
const frame = Buffer.alloc(WIDTH * HEIGHT * 3 / 2);
for (let i = 0; i < frame.length; i++) frame[i] = (i * 7) & 0xff;
const asArray = Array.from(frame);
const frameData = { absoluteCaptureTimestampMs: 0n, rotation: 0, width: WIDTH, height: HEIGHT };

const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function timeSend(s, data) {
  const start = process.hrtime.bigint();
  const promise = s.sendExternalFrame(1n, StreamDevice.CAMERA, data, frameData);
  const spent = ms(start);
  await promise.catch(() => {});
  return spent;
}

function timeCopy() {
  const start = process.hrtime.bigint();
  const copy = Buffer.from(frame);
  const spent = ms(start);
  if (copy.length !== frame.length) throw new Error('short copy');
  return spent;
}

(async () => {
  const s = new Sonorix();
  // One of each first, so that nothing is measured cold.
  await timeSend(s, frame);
  await timeSend(s, asArray);
  timeCopy();
  const buffer = [];
  const array = [];
  const copy = [];
  // Interleaved, so that a change of load touches all three alike.
  for (let i = 0; i < runs; i++) {
    buffer.push(await timeSend(s, frame));
    array.push(await timeSend(s, asArray));
    copy.push(timeCopy());
  }
  const result = {
    frame_bytes: frame.length,
    runs,
    buffer_ms: median(buffer),
    array_ms: median(array),
    buffer_from_copy_ms: median(copy),
  };
  result.buffer_to_copy = result.buffer_ms / result.buffer_from_copy_ms;
  result.array_to_copy = result.array_ms / result.buffer_from_copy_ms;
  result.array_to_buffer = result.array_ms / result.buffer_ms;
  process.stdout.write(`${JSON.stringify(result)}\n`);
})();
