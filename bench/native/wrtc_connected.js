'use strict';
// Loopback time from making two @roamhq/wrtc peer connections (one audio track each way, no
// data channel) to both being connected (ICE and DTLS done). Prints the median of several runs
// in ms; a first run warms the library up, as the native side's first run makes its factory.
const wrtc = require('@roamhq/wrtc');

const RUNS = 7;

async function oneRun() {
  const start = process.hrtime.bigint();
  const a = new wrtc.RTCPeerConnection({ iceServers: [] });
  const b = new wrtc.RTCPeerConnection({ iceServers: [] });
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate).catch(() => {});
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate).catch(() => {});
  const connected = (pc) => new Promise((resolve) => {
    pc.onconnectionstatechange = () => { if (pc.connectionState === 'connected') resolve(); };
  });
  const both = Promise.all([connected(a), connected(b)]);
  const source = new wrtc.nonstandard.RTCAudioSource();
  a.addTransceiver(source.createTrack(), { direction: 'sendrecv' });
  const offer = await a.createOffer();
  await a.setLocalDescription(offer);
  await b.setRemoteDescription(offer);
  b.getTransceivers()[0].direction = 'sendrecv';
  await b.getTransceivers()[0].sender.replaceTrack(new wrtc.nonstandard.RTCAudioSource().createTrack());
  const answer = await b.createAnswer();
  await b.setLocalDescription(answer);
  await a.setRemoteDescription(answer);
  await Promise.race([both, new Promise((_, reject) => setTimeout(() => reject(new Error('timeout')), 20000))]);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  a.close();
  b.close();
  return ms;
}

(async () => {
  await oneRun();
  const runs = [];
  for (let i = 0; i < RUNS; ++i) runs.push(await oneRun());
  runs.sort((x, y) => x - y);
  console.log(runs[Math.floor(runs.length / 2)].toFixed(2));
  process.exit(0);
})().catch((e) => { console.error(String(e)); process.exit(1); });
