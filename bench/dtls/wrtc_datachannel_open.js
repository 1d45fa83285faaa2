'use strict';
// Loopback time from the offer to the data channel "data" being open on both sides, for two
// @roamhq/wrtc peer connections in one process. Prints the median of several runs in ms.
const wrtc = require('@roamhq/wrtc');

const RUNS = 7;

async function oneRun() {
  const start = process.hrtime.bigint();
  const a = new wrtc.RTCPeerConnection({ iceServers: [] });
  const b = new wrtc.RTCPeerConnection({ iceServers: [] });
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate).catch(() => {});
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate).catch(() => {});
  const channel = a.createDataChannel('data');
  const opened = Promise.all([
    new Promise((resolve) => { channel.onopen = resolve; }),
    new Promise((resolve) => {
      b.ondatachannel = (e) => {
        if (e.channel.readyState === 'open') resolve(); else e.channel.onopen = resolve;
      };
    }),
  ]);
  const offer = await a.createOffer();
  await a.setLocalDescription(offer);
  await b.setRemoteDescription(offer);
  const answer = await b.createAnswer();
  await b.setLocalDescription(answer);
  await a.setRemoteDescription(answer);
  await Promise.race([opened, new Promise((_, reject) => setTimeout(() => reject(new Error('timeout')), 20000))]);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  a.close();
  b.close();
  return ms;
}

(async () => {
  const runs = [];
  for (let i = 0; i < RUNS; ++i) runs.push(await oneRun());
  runs.sort((x, y) => x - y);
  console.log(runs[Math.floor(runs.length / 2)].toFixed(2));
  process.exit(0);
})().catch((e) => { console.error(String(e)); process.exit(1); });
