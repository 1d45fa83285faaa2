'use strict';
// The group-call test server as a program, driven by JSON lines: one request per line on
// stdin, one response per line on stdout (diagnostics go to stderr). The first line out is
// {"ready":true}. Requests are handled one at a time, in order.
//
//   {"id":1,"cmd":"join","payload":"<join payload>","tone":440,"video":{"width":320,"height":240}}
//     -> {"id":1,"ok":true,"conn":1,"answer":"<JSON answer>","source":{"audioSsrc":..,"video":{..}}}
//     with "speakers":N also N audio streams on their own SSRCs, quiet at first:
//     -> "source":{..,"speakers":[ssrc,..]} (only then);
//     with "sameAddressAs":conn the new connection takes that connection's address (IP and port),
//     which ends first, as a server that keeps its address and changes its ICE credentials
//   {"id":2,"cmd":"stats","conn":1}             -> {"id":2,"ok":true,"stats":{..}}
//   {"id":9,"cmd":"speak","conn":1,"speaker":0,"tone":523}  (a tone on that stream; null: quiet)
//   {"id":3,"cmd":"fault","mode":"stop-ice","conn":1}
//     (modes: none, bad-fingerprint, stop-ice, blackhole, answer-ice; close-dtls with a conn only)
//   {"id":4,"cmd":"leave","conn":1}
//   {"id":5,"cmd":"quit"}
// Conferences go through a forwarder that relays each participant's RTP to the others without
// decoding it (forwarder.js):
//   {"id":6,"cmd":"forward-join","payload":"<join payload>"} -> {"id":6,"ok":true,"conn":1,"answer":".."}
//     with "video":"H264" the answer offers H.264 alone, and stats read what arrives on each layer;
//     with "keepCertificate":true the connection has the DTLS certificate the forwarder keeps for
//     all such joins (a server that keeps its certificate across sessions), else one of its own
//   {"id":7,"cmd":"forward-stats","conn":1}     -> {"id":7,"ok":true,"stats":{"state":..,"relayed":[..],"samples":[..]}}
//   {"id":8,"cmd":"forward-leave","conn":1}
// A failed request answers {"id":..,"ok":false,"error":"<text>"}. The end of stdin quits too.
//
// The kit gathers candidates on every interface it sees, so the server runs only where
// SONORIX_LOOPBACK_ONLY=1 says that loopback is all there is (the tests' network namespace).
const readline = require('readline');

if (process.env.SONORIX_LOOPBACK_ONLY !== '1') {
  process.stderr.write('group server: refusing to run without SONORIX_LOOPBACK_ONLY=1 ' +
    '(run it in a network namespace that has only loopback)\n');
  process.exit(2);
}

const { GroupServer } = require('./group_server');
const { Forwarder } = require('./forwarder');

const server = new GroupServer();
const forwarder = new Forwarder();
const write = (message) => process.stdout.write(`${JSON.stringify(message)}\n`);

function quit() {
  server.close();
  forwarder.close();
  // Let the last response reach the pipe before leaving.
  process.stdout.write('', () => process.exit(0));
}

async function handle(request) {
  switch (request.cmd) {
    case 'join': {
      const { conn, answer, source } = await server.join({
        payload: request.payload, tone: request.tone, video: request.video, speakers: request.speakers,
        sameAddressAs: request.sameAddressAs,
      });
      return { conn, answer, source };
    }
    case 'stats':
      return { stats: await server.stats(request.conn) };
    case 'speak':
      server.speak(request.conn, request.speaker, request.tone);
      return {};
    case 'fault':
      server.fault(request.mode, request.conn);
      return {};
    case 'leave':
      server.leave(request.conn);
      return {};
    case 'forward-join':
      return forwarder.join({
        payload: request.payload, video: request.video, keepCertificate: request.keepCertificate,
      });
    case 'forward-stats':
      return { stats: forwarder.stats(request.conn) };
    case 'forward-leave':
      forwarder.leave(request.conn);
      return {};
    case 'quit':
      return {};
    default:
      throw new Error(`unknown command "${request.cmd}"`);
  }
}

let queue = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === '') return;
  queue = queue.then(async () => {
    let request;
    try {
      request = JSON.parse(line);
      if (request === null || typeof request !== 'object') throw new Error('a request is a JSON object');
    } catch (e) {
      write({ id: null, ok: false, error: `bad request: ${e.message}` });
      return;
    }
    try {
      write({ id: request.id ?? null, ok: true, ...(await handle(request)) });
    } catch (e) {
      write({ id: request.id ?? null, ok: false, error: e.message });
    }
    if (request.cmd === 'quit') quit();
  });
}).on('close', () => {
  queue.then(quit);
});
process.on('SIGTERM', quit);

write({ ready: true });
