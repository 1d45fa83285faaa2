'use strict';
// Time from handing over the gathered candidates to ICE connected, for two @roamhq/wrtc peers on
// loopback. The descriptions are exchanged and both sides have finished gathering before the
// clock starts (wrtc gathers only once a description is applied, so gathering cannot be timed
// apart from its SDP work), as in ice_connect_kit.cc: both time connectivity checks and
// nomination.
// Prints one line "wrtc_ice_connect_ms <median> <min> <max> <runs>".
const path = require('path');
const wrtc = require('@roamhq/wrtc');

const { exchange, iceConnected, within, median } = require(
  path.join(__dirname, '../../tests/support/wrtc/loopback_pair'));

const runs = Math.max(1, parseInt(process.argv[2] || '20', 10));
const LIMIT_MS = 10000;

function when(pc, event, done) {
  return new Promise((resolve) => {
    const check = () => { if (done()) resolve(); };
    pc.addEventListener(event, check);
    check();
  });
}

async function runOnce() {
  const a = new wrtc.RTCPeerConnection({ iceServers: [] });
  const b = new wrtc.RTCPeerConnection({ iceServers: [] });
  const fromA = [];
  const fromB = [];
  a.onicecandidate = (e) => { if (e.candidate) fromA.push(e.candidate); };
  b.onicecandidate = (e) => { if (e.candidate) fromB.push(e.candidate); };
  a.createDataChannel('bench');
  await exchange(a, b);
  await Promise.all([a, b].map((pc) =>
    when(pc, 'icegatheringstatechange', () => pc.iceGatheringState === 'complete')));
  const bothConnected = Promise.all([a, b].map((pc) =>
    when(pc, 'iceconnectionstatechange', () => iceConnected(pc))));
  const start = process.hrtime.bigint();
  for (const c of fromA) b.addIceCandidate(c).catch(() => {});
  for (const c of fromB) a.addIceCandidate(c).catch(() => {});
  await within(bothConnected, LIMIT_MS, 'did not connect');
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  a.close();
  b.close();
  return ms;
}

(async () => {
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await runOnce());
  console.log(`wrtc_ice_connect_ms ${median(times).toFixed(2)} ` +
    `${times[0].toFixed(2)} ${times[times.length - 1].toFixed(2)} ${runs}`);
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
