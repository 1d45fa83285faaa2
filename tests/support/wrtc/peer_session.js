'use strict';
// One @roamhq/wrtc peer connection paired with a C++ peer run as a child process that speaks
// JSON lines on its stdin and stdout: the plumbing every interop script shares. The script keeps
// its own scenario: what it sends, what it answers and what it checks.
//
// The child says "params" (its ICE and DTLS parameters, SSRCs), "candidate", and "dtls" with the
// kit's state; it is told "params", "candidate" and "quit" in turn. Its candidates wait until
// the script has set the answer made from its parameters.
const { spawn } = require('child_process');
const readline = require('readline');
const wrtc = require('@roamhq/wrtc');

const DTLS_FAILED = 4;

// options:
//   args          the child's arguments
//   limitMs       the whole run's bound; past it the run fails with timeoutText()
//   timeoutText   what a timed-out run says
//   exitText      what the run says when the child exits first, given its exit code (null: the
//                 exit fails nothing and the run goes on)
//   negotiate     async (params): makes the offer, answers for the child, calls answered(sdp)
//                 (or sets the remote description itself and calls remoteDescriptionSet())
//   exitGraceMs   how long the child may take to quit once told (default 2000)
function startPeerSession(peerPath, options) {
  const { args = [], limitMs, timeoutText, exitText, negotiate, exitGraceMs = 2000 } = options;
  const child = spawn(peerPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const send = (message) => child.stdin.write(JSON.stringify(message) + '\n');
  const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
  const intervals = [];
  const onFinish = [];
  const handlers = new Map();
  let finished = false;
  let remoteSet = false;
  const pendingCandidates = [];
  // Every candidate each side gave, for a timed-out run to show.
  const candidates = { wrtc: [], peer: [] };

  const session = {
    child,
    send,
    pc,
    candidates,
    get finished() { return finished; },
    // Ends the run once: says `text`, stops the media and the child, exits with `code`.
    finish(code, text) {
      if (finished) return;
      finished = true;
      console.log(text);
      clearTimeout(limit);
      for (const t of intervals) clearInterval(t);
      for (const stop of onFinish) stop();
      send({ type: 'quit' });
      pc.close();
      child.stdin.end();
      child.on('exit', (status, signal) => {
        // A peer that crashes or fails on its way out is a fault a passing run must not hide.
        if (code === 0 && (signal !== null || status !== 0)) {
          console.log(`the peer did not quit cleanly (${signal ?? `status ${status}`})`);
          process.exit(1);
        }
        process.exit(code);
      });
      setTimeout(() => process.exit(code), exitGraceMs).unref();
    },
    // An interval that the end of the run stops.
    every(fn, ms) {
      const t = setInterval(fn, ms);
      intervals.push(t);
      return t;
    },
    onFinish(stop) { onFinish.push(stop); },
    // A handler for the child's messages of one type (replaces the built-in one, if any).
    on(type, handler) { handlers.set(type, handler); },
    // Sets the answer made for the child, then adds the candidates that waited for it.
    async answered(sdp) {
      await pc.setRemoteDescription({ type: 'answer', sdp });
      await session.remoteDescriptionSet();
    },
    // Adds the candidates that waited for the remote description.
    async remoteDescriptionSet() {
      remoteSet = true;
      for (const c of pendingCandidates.splice(0)) await addCandidate(c);
    },
  };

  const limit = setTimeout(() => session.finish(1, timeoutText()), limitMs);

  async function addCandidate(candidate) {
    await pc.addIceCandidate({ candidate, sdpMid: '0', sdpMLineIndex: 0 });
  }

  pc.onicecandidate = (event) => {
    if (event.candidate && event.candidate.candidate) {
      candidates.wrtc.push(event.candidate.candidate);
      send({ type: 'candidate', candidate: event.candidate.candidate });
    }
  };

  handlers.set('params', (message) => {
    negotiate(message).catch((e) => session.finish(1, `negotiation failed: ${e}`));
  });
  handlers.set('candidate', (message) => {
    candidates.peer.push(message.candidate);
    if (remoteSet) {
      addCandidate(message.candidate).catch((e) => session.finish(1, `wrtc refused a candidate: ${e}`));
    } else {
      pendingCandidates.push(message.candidate);
    }
  });
  handlers.set('dtls', (message) => {
    if (message.state === DTLS_FAILED) session.finish(1, 'kit DTLS failed');
  });

  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    const handler = handlers.get(message.type);
    if (handler) handler(message);
  });
  child.on('exit', (code) => {
    const text = finished ? null : exitText(code);
    if (text !== null) session.finish(1, text);
  });
  return session;
}

module.exports = { startPeerSession, DTLS_FAILED };
