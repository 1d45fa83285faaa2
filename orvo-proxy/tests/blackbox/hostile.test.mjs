// What a local client, a site or an upstream proxy can send to stop the broker, smuggle a request
// past it or keep a removed view's traffic going. Loopback only; every wait is bounded.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  startProxy, stopChild, request, bind, until, workDir, startTinyproxy, startMicrosocks,
  connectTunnel, startTcpServer, descriptors,
} from './helpers.mjs';

const dir = workDir();
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c(); });

async function broker(options) {
  const api = await startProxy(options);
  cleanups.push(() => stopChild(api.child));
  return api;
}

async function listening(server) {
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  cleanups.push(() => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }));
  return server.address().port;
}

// The broker still runs and answers on its control port.
async function assertAlive(api, what) {
  assert.equal(api.child.exitCode, null, `${what}: the broker exited: ${api.child.stderrText}`);
  assert.equal(api.child.signalCode, null, `${what}: the broker died: ${api.child.stderrText}`);
  const r = await request(api.port, 'GET', '/health');
  assert.equal(r.status, 200, what);
}

// Writes the pieces with a pause between them (so that they arrive in separate reads) and
// returns everything that comes back until the broker closes the connection (requests that
// leave it open ask for its close).
function exchange(port, pieces, { ms = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    const timer = setTimeout(() => { s.destroy(); reject(new Error(`not closed within ${ms} ms: ${got.slice(0, 200)}`)); }, ms);
    s.on('error', () => {});
    s.on('connect', async () => {
      for (const [i, piece] of pieces.entries()) {
        if (i > 0) await sleep(100);
        if (!s.destroyed) s.write(piece);
      }
    });
    s.on('data', (d) => { got += d.toString('latin1'); });
    s.on('close', () => { clearTimeout(timer); resolve(got); });
  });
}

const statusOf = (text) => text.slice(0, text.indexOf('\r\n'));
const big = (n) => 'a'.repeat(n);
// One byte over what the header store of the broker's HTTP library can keep in a field.
const TOO_LONG = 65534;

// A TCP server that answers every connection with `reply` (a function of the bytes received so
// far, returning the bytes to send once, or null while they are not all there).
async function scriptedServer(reply) {
  const server = await startTcpServer((s) => {
    let got = '';
    let sent = false;
    s.on('data', (d) => {
      got += d.toString('latin1');
      const out = sent ? null : reply(got);
      if (out) { sent = true; s.end(out); }
    });
  });
  cleanups.push(() => server.close());
  return server.address().port;
}

test('a header field longer than the header store holds is refused, wherever it comes from', async () => {
  const api = await broker({ token: 'secret' });
  const field = `X-Big: ${big(TOO_LONG)}\r\n`;
  const headDone = (got) => got.includes('\r\n\r\n');
  const hugeReplyHead = await scriptedServer((got) => (headDone(got) ?
    `HTTP/1.1 200 OK\r\n${field}Content-Length: 2\r\n\r\nok` : null));
  const hugeReplyTrailer = await scriptedServer((got) => (headDone(got) ?
    `HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n${field}\r\n` : null));
  // Answers once a request, bodiless or chunked, is whole.
  const echo = await scriptedServer((got) => (/^GET [^]*\r\n\r\n$|0\r\n\r\n$/.test(got) ?
    'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok' : null));
  const direct = await bind(api, 'direct', 0, { protocol: 'direct' });
  const viaHttpProxy = await bind(api, 'via-http', 0,
    { protocol: 'http', host: '127.0.0.1', port: hugeReplyHead });

  const get = (port, extra = '') =>
    `GET http://127.0.0.1:${port}/ HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n${extra}`;
  const cases = [
    { what: 'control port, no token, one read', port: api.port,
      pieces: [`GET /health HTTP/1.1\r\nHost: 127.0.0.1:${api.port}\r\n${field}\r\n`], status: /^HTTP\/1\.1 431 / },
    { what: 'view request, one read', port: direct, pieces: [`${get(hugeReplyHead, field)}\r\n`], status: /^HTTP\/1\.1 431 / },
    { what: 'view request, head in two reads', port: direct,
      pieces: [get(hugeReplyHead, 'X-Big: aaaa'), `${big(TOO_LONG - 4)}\r\n\r\n`], status: /^HTTP\/1\.1 431 / },
    { what: "an origin's reply header", port: direct, pieces: [`${get(hugeReplyHead)}\r\n`], status: /^HTTP\/1\.1 502 / },
    { what: "an HTTP upstream proxy's reply header", port: viaHttpProxy,
      pieces: [`${get(echo)}\r\n`], status: /^HTTP\/1\.1 502 / },
    // The body has begun: the broker can only end the exchange.
    { what: 'a request trailer', port: direct,
      pieces: [`POST http://127.0.0.1:${echo}/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n${field}\r\n`],
      status: /^$|^HTTP\/1\.1 [45]\d\d / },
    { what: "an origin's reply trailer", port: direct, pieces: [`${get(hugeReplyTrailer)}\r\n`],
      status: /^HTTP\/1\.1 200 /, cut: true },
  ];
  for (const c of cases) {
    const got = await exchange(c.port, c.pieces);
    assert.match(statusOf(got), c.status, c.what);
    // A reply cut short never carries the end of its chunked body.
    if (c.cut) assert.ok(!got.endsWith('0\r\n\r\n'), `${c.what}: ${got.slice(-40)}`);
    await assertAlive(api, c.what);
  }
  assert.doesNotMatch(api.child.stderrText, /terminate|Sanitizer|runtime error/);
});

// Peak resident memory (KiB) of a process.
function peakKiB(pid) {
  return Number(/\nVmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

// Sends `prefix`, then `filler` bytes in 1 MiB writes until `total` bytes have gone or the peer has
// closed; resolves with the bytes sent.
function flood(socket, prefix, filler, total) {
  return new Promise((resolve) => {
    let sent = 0;
    let done = false;
    const finish = () => { if (!done) { done = true; resolve(sent); } };
    socket.on('error', finish);
    socket.on('close', finish);
    const piece = Buffer.alloc(1 << 20, filler);
    const more = () => {
      while (!done && !socket.destroyed && sent < total) {
        sent += piece.length;
        if (!socket.write(piece)) { socket.once('drain', more); return; }
      }
      if (sent >= total) finish();
    };
    socket.write(prefix);
    more();
  });
}

test('chunk extensions and trailers are bounded like a head, from clients and origins', async () => {
  const api = await broker();
  const pid = api.child.pid;
  const FLOOD = 64 << 20;
  const floods = {
    'chunk extension': ['1;ext=', 'a'],
    trailers: ['0\r\n', 'X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n'],
  };
  // An origin that floods its chunked reply to a GET the same way, and leaves a POST unanswered.
  let originKind = null;
  const origin = await startTcpServer((s) => {
    s.once('data', (d) => {
      if (!d.toString('latin1').startsWith('GET')) return;
      const [start, filler] = floods[originKind];
      flood(s, `HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n${start}`, filler, FLOOD)
        .then(() => s.end());
    });
  });
  cleanups.push(() => origin.close());
  const view = await bind(api, 'flooded', 0, { protocol: 'direct' });
  const target = `127.0.0.1:${origin.address().port}`;
  const before = peakKiB(pid);

  for (const [kind, [start, filler]] of Object.entries(floods)) {
    // From a client: the request body is flooded.
    originKind = kind;
    const client = net.connect(view, '127.0.0.1');
    await new Promise((r) => client.on('connect', r));
    const head = `POST http://${target}/ HTTP/1.1\r\nHost: ${target}\r\nTransfer-Encoding: chunked\r\n\r\n`;
    const sent = await flood(client, head + start, filler, FLOOD);
    client.destroy();
    assert.ok(sent < FLOOD, `client ${kind}: the broker took all ${sent} bytes`);
    // From the origin: the reply is flooded.
    const reply = await exchange(view, [`GET http://${target}/ HTTP/1.1\r\nHost: ${target}\r\n\r\n`], { ms: 30000 });
    assert.match(statusOf(reply), /^HTTP\/1\.1 200 /, `origin ${kind}`);
    assert.ok(!reply.endsWith('0\r\n\r\n'), `origin ${kind}: the flooded reply was passed as whole`);
    await assertAlive(api, kind);
  }
  // The bound is a few MiB per connection; unbounded, each flood alone would take 64 MiB or more.
  const grew = peakKiB(pid) - before;
  assert.ok(grew < 32 * 1024, `peak memory grew by ${grew} KiB`);
});

test('a request whose Transfer-Encoding does not end in chunked is refused with 400, not smuggled', async () => {
  const api = await broker();
  const seen = [];
  const origin = http.createServer((req, res) => { seen.push(`${req.method} ${req.url}`); req.resume(); res.end('ok'); });
  const originPort = await listening(origin);
  const view = await bind(api, 'smuggle', 0, { protocol: 'direct' });
  const smuggled = `GET /SMUGGLED HTTP/1.1\r\nHost: 127.0.0.1:${originPort}\r\n\r\n`;
  const codings = ['chunked, identity', 'gzip', 'identity', 'chunked\r\nTransfer-Encoding: gzip'];
  for (const coding of codings) {
    for (const [where, port, path] of [['view', view, `http://127.0.0.1:${originPort}/a`], ['control', api.port, '/health']]) {
      const got = await exchange(port, [
        `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port === view ? originPort : api.port}\r\n` +
        `Transfer-Encoding: ${coding}\r\n\r\n${smuggled}`]);
      assert.equal(statusOf(got), 'HTTP/1.1 400 Bad Request', `${where}: ${JSON.stringify(coding)}`);
      assert.equal(got.match(/HTTP\/1\.1 /g).length, 1, `${where}: ${JSON.stringify(coding)}: one reply only`);
    }
  }
  // A request that goes through afterwards shows what the origin had received before it.
  const r = await exchange(view, [`GET http://127.0.0.1:${originPort}/after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`]);
  assert.match(statusOf(r), /^HTTP\/1\.1 200 /);
  assert.deepEqual(seen, ['GET /after']);
});

// An origin whose /drip replies never end (a byte every 50 ms), and a TCP echo server that
// records what reaches it; both count the connections they have open.
async function busyPeers() {
  const drips = new Set();
  const origin = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    const timer = setInterval(() => res.write('.'), 50);
    drips.add(res);
    res.on('close', () => { clearInterval(timer); drips.delete(res); });
  });
  const originPort = await listening(origin);
  const echoed = [];
  const tunnels = new Set();
  const echo = await startTcpServer((s) => {
    tunnels.add(s);
    s.on('close', () => tunnels.delete(s));
    s.on('data', (d) => { echoed.push(d.toString()); s.write(d); });
  });
  cleanups.push(() => { for (const s of tunnels) s.destroy(); echo.close(); });
  return { originPort, echoPort: echo.address().port, drips, tunnels, echoed };
}

// A plain request that streams until it is cut, and a tunnel that has echoed once.
async function busy(view, peers, name) {
  const drip = net.connect(view, '127.0.0.1');
  drip.on('error', () => {});
  drip.write(`GET http://127.0.0.1:${peers.originPort}/drip HTTP/1.1\r\nHost: x\r\n\r\n`);
  await new Promise((r) => drip.once('data', r));
  const { head, socket } = await connectTunnel(view, `127.0.0.1:${peers.echoPort}`);
  assert.equal(head, 'HTTP/1.1 200 Connection Established\r\n\r\n');
  socket.on('error', () => {});
  socket.resume();
  socket.write(`hello from ${name}`);
  assert.ok(await until(() => peers.echoed.includes(`hello from ${name}`), 10000));
  return { drip, tunnel: socket, name };
}

const closed = (socket) => socket.destroyed || socket.readableEnded;

test('removing busy views neither holds up other changes nor leaves their traffic running', async () => {
  const api = await broker({ token: 't' });
  const peers = await busyPeers();
  const tiny = await startTinyproxy(dir);
  const socks = await startMicrosocks();
  cleanups.push(() => stopChild(tiny.child), () => stopChild(socks.child));
  const upstreams = {
    'busy-direct': { protocol: 'direct' },
    'busy-http': { protocol: 'http', host: '127.0.0.1', port: tiny.port },
    'busy-socks5': { protocol: 'socks5', host: '127.0.0.1', port: socks.port },
  };
  const loads = [];
  for (const [name, upstream] of Object.entries(upstreams)) {
    const view = await bind(api, name, 0, upstream);
    // Its listener has a request running: the removal waits out the close grace for it.
    loads.push({ ...(await busy(view, peers, name)), slow: true });
  }
  // A view rebound to another port keeps its old listener's tunnels; they end with the view too.
  const rebound = await bind(api, 'busy-rebound', 0, { protocol: 'direct' });
  const old = await busy(rebound, peers, 'busy-rebound');
  await bind(api, 'busy-rebound', 0, { protocol: 'direct' });
  loads.push(old);

  const finished = {};
  const timed = (key, promise) => promise.then((r) => { finished[key] = process.hrtime.bigint(); return r; });
  const removals = loads.map((l) => timed(l.name, request(api.port, 'DELETE', `/bindings/${l.name}`, { token: 't' })));
  const put = timed('put', request(api.port, 'PUT', '/bindings/unrelated',
    { body: JSON.stringify({ localPort: 0, upstream: { protocol: 'direct' } }), token: 't' }));
  assert.equal((await put).status, 200);
  for (const r of await Promise.all(removals)) assert.equal(r.status, 200);
  for (const l of loads.filter((x) => x.slow)) {
    assert.ok(finished.put < finished[l.name], `the unrelated PUT waited for the removal of ${l.name}`);
  }

  // Once the removals are answered, their transfers and tunnels are over: the upstream side is
  // closed already, and what a client sends into its tunnel now reaches nobody.
  for (const l of loads) l.tunnel.write(`after removal of ${l.name}`);
  assert.ok(await until(() => loads.every((l) => closed(l.drip) && closed(l.tunnel)), 10000),
    'a removed view\'s connections stayed open');
  assert.ok(await until(() => peers.drips.size === 0 && peers.tunnels.size === 0, 10000),
    `still open at the peers: ${peers.drips.size} transfers, ${peers.tunnels.size} tunnels`);
  assert.deepEqual(peers.echoed.filter((e) => e.startsWith('after removal')), []);
  await assertAlive(api, 'after the removals');
});

test('removing a view ends a plain request whose client stopped reading, client socket included', async () => {
  const api = await broker();
  const pid = api.child.pid;
  // An origin with a reply far larger than every buffer on the way; it counts what it got rid of.
  let sent = 0;
  let originClosed = false;
  const origin = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Length': String(1 << 30) });
    const piece = Buffer.alloc(1 << 16, 'x');
    const more = () => {
      while (!res.destroyed && sent < (1 << 30)) {
        sent += piece.length;
        if (!res.write(piece)) { res.once('drain', more); return; }
      }
    };
    res.on('close', () => { originClosed = true; });
    more();
  });
  const originPort = await listening(origin);
  const view = await bind(api, 'stalled-reader', 0, { protocol: 'direct' });
  const baseline = descriptors(pid);
  const client = net.connect(view, '127.0.0.1');
  client.on('error', () => {});
  client.write(`GET http://127.0.0.1:${originPort}/ HTTP/1.1\r\nHost: x\r\n\r\n`);
  // The reply has begun; from now on the client reads nothing.
  await new Promise((r) => client.once('data', r));
  client.pause();
  // The origin's reply stops flowing once the broker waits to write to the client.
  let last = -1;
  for (let i = 0; i < 100 && sent !== last; i++) {
    last = sent;
    await sleep(200);
  }
  assert.ok(sent > 0 && sent === last, `the reply still flows: ${sent} bytes sent`);

  const removed = await request(api.port, 'DELETE', '/bindings/stalled-reader');
  assert.equal(removed.status, 200);
  // Gone at once: the request's client and origin connections, and with them its descriptors.
  assert.ok(await until(() => originClosed, 1000), 'the origin connection stayed open');
  assert.ok(await until(() => descriptors(pid) < baseline, 1000),
    `descriptors: ${descriptors(pid)}, ${baseline} with the view bound and idle`);
  // What the client still gets ends, and it is not the whole reply.
  let got = 0;
  const ended = new Promise((resolve) => { client.on('close', resolve); client.on('end', resolve); });
  client.on('data', (d) => { got += d.length; });
  client.resume();
  let timer;
  await Promise.race([ended, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('the client connection stayed open')), 5000);
  })]);
  clearTimeout(timer);
  assert.ok(got < (1 << 30), `the client got ${got} bytes`);
  await assertAlive(api, 'after the removal');
});

test('a name that resolves to this machine cannot reach another view or the control port through an upstream here', async () => {
  const hosts = '127.0.0.1 localhost loop.example\n';
  const api = await broker({ hosts });
  const tiny = await startTinyproxy(dir, { hosts });
  const socks = await startMicrosocks({ hosts });
  cleanups.push(() => stopChild(tiny.child), () => stopChild(socks.child));
  const peers = await busyPeers();
  const victim = await bind(api, 'victim', 0,
    { protocol: 'http', host: '127.0.0.1', port: tiny.port, username: 'u', password: 'p' });
  const vias = {
    socks5: await bind(api, 'via-socks5', 0, { protocol: 'socks5', host: 'localhost', port: socks.port }),
    http: await bind(api, 'via-http', 0, { protocol: 'http', host: '127.0.0.1', port: tiny.port }),
  };
  for (const [kind, view] of Object.entries(vias)) {
    for (const [what, port] of [['another view', victim], ['the control port', api.port]]) {
      const target = `loop.example:${port}`;
      const connect = await exchange(view, [`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\nConnection: close\r\n\r\n`]);
      assert.equal(statusOf(connect), 'HTTP/1.1 508 Loop Detected', `${kind}: CONNECT to ${what}`);
      const get = await exchange(view, [`GET http://${target}/health HTTP/1.1\r\nHost: ${target}\r\nConnection: close\r\n\r\n`]);
      assert.equal(statusOf(get), 'HTTP/1.1 508 Loop Detected', `${kind}: GET to ${what}`);
    }
    // The same name on a port that is none of the broker's goes through.
    const { head, socket } = await connectTunnel(view, `loop.example:${peers.echoPort}`);
    assert.equal(head, 'HTTP/1.1 200 Connection Established\r\n\r\n', kind);
    socket.destroy();
  }
  await assertAlive(api, 'after the loops');
});

test('a reply whose status is below 100 is refused with 502 like any malformed reply', async () => {
  const api = await broker();
  // Answers "GET /<code>" with that status line.
  const origin = await startTcpServer((s) => {
    let got = '';
    s.on('data', (d) => {
      got += d.toString('latin1');
      if (!got.includes('\r\n\r\n')) return;
      const code = /^GET \/(\d+) /.exec(got)[1];
      s.end(`HTTP/1.1 ${code} Whatever\r\nContent-Length: 2\r\n\r\nok`);
    });
  });
  cleanups.push(() => origin.close());
  const view = await bind(api, 'status', 0, { protocol: 'direct' });
  const cases = [
    ['000', 'HTTP/1.1 502 Bad Gateway'], ['001', 'HTTP/1.1 502 Bad Gateway'],
    ['010', 'HTTP/1.1 502 Bad Gateway'], ['099', 'HTTP/1.1 502 Bad Gateway'],
    ['200', 'HTTP/1.1 200 OK'], ['404', 'HTTP/1.1 404 Not Found'],
  ];
  for (const [code, status] of cases) {
    const target = `127.0.0.1:${origin.address().port}`;
    const got = await exchange(view, [`GET http://${target}/${code} HTTP/1.1\r\nHost: ${target}\r\nConnection: close\r\n\r\n`]);
    assert.equal(statusOf(got), status, code);
  }
  await assertAlive(api, 'after the replies');
});
