'use strict';
// Loopback time from making two @roamhq/wrtc peer connections (one audio track each way, no
// data channel) to both being connected (ICE and DTLS done). Prints the median of several runs
// in ms; a first run warms the library up, as the native side's first run makes its factory.
const path = require('path');
const wrtc = require('@roamhq/wrtc');

const { loopbackPair, exchange, within, median } = require(
  path.join(__dirname, '../../tests/support/wrtc/loopback_pair'));

const RUNS = 7;

async function oneRun() {
  const start = process.hrtime.bigint();
  const [a, b] = loopbackPair();
  const connected = (pc) => new Promise((resolve) => {
    pc.onconnectionstatechange = () => { if (pc.connectionState === 'connected') resolve(); };
  });
  const both = Promise.all([connected(a), connected(b)]);
  const source = new wrtc.nonstandard.RTCAudioSource();
  a.addTransceiver(source.createTrack(), { direction: 'sendrecv' });
  await exchange(a, b, {
    beforeAnswer: async () => {
      b.getTransceivers()[0].direction = 'sendrecv';
      await b.getTransceivers()[0].sender.replaceTrack(new wrtc.nonstandard.RTCAudioSource().createTrack());
    },
  });
  await within(both, 20000, 'timeout');
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  a.close();
  b.close();
  return ms;
}

(async () => {
  await oneRun();
  const runs = [];
  for (let i = 0; i < RUNS; ++i) runs.push(await oneRun());
  console.log(median(runs).toFixed(2));
  process.exit(0);
})().catch((e) => { console.error(String(e)); process.exit(1); });
