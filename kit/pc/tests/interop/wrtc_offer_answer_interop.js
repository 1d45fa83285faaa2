'use strict';
// The kit's offer/answer engine against @roamhq/wrtc (the real WebRTC kit), over SDP text:
// 1. the kit offers audio, video and data; wrtc must accept the offer and its answer must
//    negotiate what the kit expects (offer_answer_peer checks it);
// 2. wrtc offers audio, video and data; the kit answers and wrtc must accept the answer.
//
//   node wrtc_offer_answer_interop.js <offer_answer_peer binary>
const { spawn } = require('child_process');
const readline = require('readline');
const wrtc = require('@roamhq/wrtc');

const LIMIT_MS = 30000;
const peerPath = process.argv[2];
if (!peerPath) {
  console.error('usage: node wrtc_offer_answer_interop.js <offer_answer_peer>');
  process.exit(2);
}

setTimeout(() => {
  console.error('timed out');
  process.exit(1);
}, LIMIT_MS).unref();

// The peer in `mode`, with a function that resolves to its next JSON line.
function startPeer(mode) {
  const child = spawn(peerPath, [mode], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const queue = [];
  const waiting = [];
  lines.on('line', (line) => {
    const message = JSON.parse(line);
    if (waiting.length) waiting.shift()(message);
    else queue.push(message);
  });
  child.on('exit', (code) => {
    while (waiting.length) waiting.shift()({ result: 'fail', detail: `peer exited with ${code}` });
  });
  return {
    next: () => new Promise((resolve) => {
      if (queue.length) resolve(queue.shift());
      else waiting.push(resolve);
    }),
    send: (message) => child.stdin.write(JSON.stringify(message) + '\n'),
  };
}

async function kitOffers() {
  const peer = startPeer('offer');
  const offer = await peer.next();
  if (!offer.sdp) throw new Error(`kit made no offer: ${JSON.stringify(offer)}`);
  const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
  try {
    await pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    peer.send({ sdp: pc.localDescription.sdp });
    const result = await peer.next();
    if (result.result !== 'ok') {
      throw new Error(`kit rejected wrtc's answer: ${result.detail}\n${pc.localDescription.sdp}`);
    }
    console.log(`kit offer accepted by wrtc: ${result.detail}`);
  } finally {
    pc.close();
  }
}

async function wrtcOffers() {
  const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
  try {
    const source = new wrtc.nonstandard.RTCAudioSource();
    pc.addTrack(source.createTrack());
    pc.addTransceiver('video', { direction: 'sendrecv' });
    pc.createDataChannel('data');
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    const peer = startPeer('answer');
    peer.send({ sdp: pc.localDescription.sdp });
    const answer = await peer.next();
    if (!answer.sdp) throw new Error(`kit made no answer: ${JSON.stringify(answer)}`);
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    const result = await peer.next();
    if (result.result !== 'ok') throw new Error(`kit's answer is wrong: ${result.detail}`);
    const directions = pc.getTransceivers().map((t) => t.currentDirection);
    if (directions.some((d) => d !== 'sendrecv')) {
      throw new Error(`wrtc did not settle on send-receive: ${directions}\n${answer.sdp}`);
    }
    console.log(`kit answer accepted by wrtc: ${result.detail}`);
  } finally {
    pc.close();
  }
}

(async () => {
  await kitOffers();
  await wrtcOffers();
  process.exit(0);
})().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
