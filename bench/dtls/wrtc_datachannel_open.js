'use strict';
// Loopback time from the offer to the data channel "data" being open on both sides, for two
// @roamhq/wrtc peer connections in one process. Prints the median of several runs in ms.
const path = require('path');

const { loopbackPair, exchange, within, median } = require(
  path.join(__dirname, '../../tests/support/wrtc/loopback_pair'));

const RUNS = 7;

async function oneRun() {
  const start = process.hrtime.bigint();
  const [a, b] = loopbackPair();
  const channel = a.createDataChannel('data');
  const opened = Promise.all([
    new Promise((resolve) => { channel.onopen = resolve; }),
    new Promise((resolve) => {
      b.ondatachannel = (e) => {
        if (e.channel.readyState === 'open') resolve(); else e.channel.onopen = resolve;
      };
    }),
  ]);
  await exchange(a, b);
  await within(opened, 20000, 'timeout');
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  a.close();
  b.close();
  return ms;
}

(async () => {
  const runs = [];
  for (let i = 0; i < RUNS; ++i) runs.push(await oneRun());
  console.log(median(runs).toFixed(2));
  process.exit(0);
})().catch((e) => { console.error(String(e)); process.exit(1); });
