'use strict';
// Two @roamhq/wrtc peer connections in one process, talking over loopback: the set-up the
// benchmarks measure wrtc with, each bounded in time.
const wrtc = require('@roamhq/wrtc');

// Two peer connections that hand each other their candidates as they come.
function loopbackPair() {
  const a = new wrtc.RTCPeerConnection({ iceServers: [] });
  const b = new wrtc.RTCPeerConnection({ iceServers: [] });
  a.onicecandidate = (e) => { if (e.candidate) b.addIceCandidate(e.candidate).catch(() => {}); };
  b.onicecandidate = (e) => { if (e.candidate) a.addIceCandidate(e.candidate).catch(() => {}); };
  return [a, b];
}

// a offers, b answers. `edit` rewrites each description on its way to the other side;
// `beforeAnswer` runs once b has the offer.
async function exchange(a, b, { edit = (sdp) => sdp, beforeAnswer = async () => {} } = {}) {
  const offer = await a.createOffer();
  await a.setLocalDescription(offer);
  await b.setRemoteDescription({ type: 'offer', sdp: edit(offer.sdp) });
  await beforeAnswer();
  const answer = await b.createAnswer();
  await b.setLocalDescription(answer);
  await a.setRemoteDescription({ type: 'answer', sdp: edit(answer.sdp) });
}

function iceConnected(pc) {
  return ['connected', 'completed'].includes(pc.iceConnectionState);
}

// Resolves as `promise` does, or rejects with `message` after limitMs.
async function within(promise, limitMs, message) {
  let deadline;
  try {
    return await Promise.race([promise, new Promise((_, reject) => {
      deadline = setTimeout(() => reject(new Error(message)), limitMs);
    })]);
  } finally {
    clearTimeout(deadline);
  }
}

// Polls `done` every 10 ms; throws `message` past limitMs.
async function waitUntil(done, limitMs, message) {
  const deadline = Date.now() + limitMs;
  while (!done()) {
    if (Date.now() > deadline) throw new Error(message);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// The middle of the times, sorting them in place.
function median(times) {
  times.sort((x, y) => x - y);
  return times[Math.floor(times.length / 2)];
}

module.exports = { loopbackPair, exchange, iceConnected, within, waitUntil, median };
