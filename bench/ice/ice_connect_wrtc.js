'use strict';
// Time from start to ICE connected for two @roamhq/wrtc peers on loopback.
// Prints one line "wrtc_ice_connect_ms <median> <min> <max> <runs>".
const wrtc = require('@roamhq/wrtc');

const runs = Math.max(1, parseInt(process.argv[2] || '20', 10));
const LIMIT_MS = 10000;

function connected(pc) {
  return ['connected', 'completed'].includes(pc.iceConnectionState);
}

async function runOnce() {
  const a = new wrtc.RTCPeerConnection({ iceServers: [] });
  const b = new wrtc.RTCPeerConnection({ iceServers: [] });
  a.onicecandidate = (e) => { if (e.candidate) b.addIceCandidate(e.candidate).catch(() => {}); };
  b.onicecandidate = (e) => { if (e.candidate) a.addIceCandidate(e.candidate).catch(() => {}); };
  a.createDataChannel('bench');
  const offer = await a.createOffer();
  // Gathering starts here, as it does for the kit side with MaybeStartGathering.
  const start = process.hrtime.bigint();
  await a.setLocalDescription(offer);
  await b.setRemoteDescription(offer);
  const answer = await b.createAnswer();
  await b.setLocalDescription(answer);
  await a.setRemoteDescription(answer);
  const ms = await new Promise((resolve, reject) => {
    const deadline = setTimeout(() => reject(new Error('did not connect')), LIMIT_MS);
    const poll = setInterval(() => {
      if (connected(a) && connected(b)) {
        clearInterval(poll);
        clearTimeout(deadline);
        resolve(Number(process.hrtime.bigint() - start) / 1e6);
      }
    }, 1);
  });
  a.close();
  b.close();
  return ms;
}

(async () => {
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await runOnce());
  times.sort((x, y) => x - y);
  console.log(`wrtc_ice_connect_ms ${times[Math.floor(times.length / 2)].toFixed(2)} ` +
    `${times[0].toFixed(2)} ${times[times.length - 1].toFixed(2)} ${runs}`);
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
