// What one client can hold of the broker: connections beyond the caps are refused at once, so
// that the control API keeps its descriptors, and what a connection that waits holds of the
// broker's memory is small. Every wait is bounded by real time.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { writeFileSync } from 'node:fs';
import {
  startProxy, stopChild, request, bind, descriptors, descriptorLimit, cpuTicks, residentKiB, until,
  silentNameServer, startTcpServer, connectTunnel, workDir, startTinyproxy,
} from './helpers.mjs';

const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c(); });
// A sanitized broker's freed memory is held back to catch its reuse, so its resident memory tells
// nothing about the broker's own; the release run checks that.
const SANITIZED = process.env.ORVO_PROXY_SANITIZED === '1';
// One silent name server for the suite, on an address of its own.
let nameServer;
async function silentDNS() {
  if (!nameServer) {
    nameServer = await silentNameServer('127.0.0.54');
    cleanups.push(() => nameServer.close());
  }
  return nameServer;
}

async function broker(options) {
  const api = await startProxy(options);
  cleanups.push(() => stopChild(api.child));
  return api;
}

// A server that takes connections and never reads from them; with `push`, it sends that many
// bytes to each. It records what the first data of each connection begins with.
async function stallingServer(push = 0) {
  const heads = new Set();
  const held = [];
  const server = await startTcpServer((s) => {
    held.push(s);
    s.once('data', (d) => { heads.add(d.toString('latin1').split(' ')[1]); s.pause(); });
    if (push) s.write(Buffer.alloc(push, 'p'));
  });
  cleanups.push(() => { for (const s of held) s.destroy(); server.close(); });
  return { port: server.address().port, heads, held };
}

// Milliseconds an exchange with the control API takes, with its status.
async function timed(port, method, path, body) {
  const start = Date.now();
  const r = await request(port, method, path, { body });
  return { status: r.status, ms: Date.now() - start };
}

// Opens a client that sends `text` and reports, through `outcomes`, whether the broker refused
// it ("refused": a 503 reply, or the connection closed at once) or "took" it (`taken` says when).
function client(port, text, outcomes, taken) {
  const s = net.connect(port, '127.0.0.1', () => s.write(text));
  let got = '';
  let outcome = null;
  const settle = (what) => { if (!outcome) { outcome = what; outcomes.push(what); } };
  s.on('error', () => settle('refused'));
  s.on('data', (d) => {
    got += d.toString('latin1');
    if (got.startsWith('HTTP/1.1 503 ')) settle('refused');
    else if (taken(got)) settle('taken');
  });
  s.on('close', () => settle('refused'));
  s.isTaken = () => outcome === 'taken' || (outcome === null && taken(got));
  s.check = () => { if (outcome === null && s.isTaken()) settle('taken'); };
  return s;
}

test('one client holding all it can leaves the control API answering at once', async () => {
  const dns = await silentDNS();
  // Started with a soft limit below the hard one: the broker raises it.
  const api = await broker({ nofile: [128, 256], hosts: '127.0.0.1 localhost\n', resolvConf: dns.resolvConf });
  const pid = api.child.pid;
  assert.equal(descriptorLimit(pid), 256);
  const echo = await startTcpServer((s) => s.pipe(s));
  cleanups.push(() => echo.close());
  const sink = await stallingServer();
  await bind(api, 'd', 0, { protocol: 'direct' });

  // Each way a client can hold a connection: how it asks, and when its request is under way.
  const kinds = [
    { name: 'idle tunnels',
      text: () => `CONNECT 127.0.0.1:${echo.address().port} HTTP/1.1\r\nHost: x\r\n\r\n`,
      taken: (i, got) => got.startsWith('HTTP/1.1 200 ') },
    { name: 'pending lookups',
      text: (i) => `CONNECT slow${i}.example:80 HTTP/1.1\r\nHost: x\r\n\r\n`,
      taken: (i) => dns.names.has(`slow${i}.example`) },
    { name: 'uploads that wait for their bodies',
      text: (i) => `POST http://127.0.0.1:${sink.port}/up${i} HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab`,
      taken: (i) => sink.heads.has(`/up${i}`) },
  ];
  const count = 140;
  for (const kind of kinds) {
    const view = await bind(api, 'a', 0, { protocol: 'direct' });
    // The caps as the README gives them: what the limit leaves after the reserve and the three
    // listeners, two descriptors for each connection.
    const cap = Math.floor((256 - 64 - 3) / 2);
    const outcomes = [];
    const clients = [];
    for (let i = 0; i < count; i++) clients.push(client(view, kind.text(i), outcomes, (got) => kind.taken(i, got)));
    const settled = await until(() => { for (const c of clients) c.check(); return outcomes.length === count; }, 15000);
    const took = outcomes.filter((o) => o === 'taken').length;
    assert.ok(settled, `${kind.name}: ${outcomes.length} of ${count} clients were taken or refused`);
    assert.ok(took <= cap && took >= cap - 10, `${kind.name}: ${took} taken, cap ${cap}`);

    // The host still reaches the control API, and at once.
    for (const [method, path, body] of [['GET', '/health'], ['DELETE', '/bindings/d'],
      ['PUT', '/bindings/d', JSON.stringify({ localPort: 0, upstream: { protocol: 'direct' } })]]) {
      const r = await timed(api.port, method, path, body);
      assert.equal(r.status, 200, `${kind.name}: ${method} ${path}`);
      assert.ok(r.ms < 1000, `${kind.name}: ${method} ${path} took ${r.ms} ms`);
    }
    for (const c of clients) c.destroy();
    assert.equal((await request(api.port, 'DELETE', '/bindings/a')).status, 200);
  }
});

test('a full descriptor table: the listener refuses at once, and accepting resumes once clients let go', async () => {
  // A limit so low that its reserve (a quarter of it) falls short of the broker's own
  // descriptors: tunnels within the caps fill the table.
  const limit = 32;
  const api = await broker({ nofile: limit });
  const pid = api.child.pid;
  const echo = await startTcpServer((s) => s.pipe(s));
  cleanups.push(() => echo.close());
  const view = await bind(api, 'full', 0, { protocol: 'direct' });
  const baseline = descriptors(pid);
  // Tunnels, one after another, until one is not established: the table is full then.
  const tunnels = [];
  for (let i = 0; i < 20; i++) {
    const s = net.connect(view, '127.0.0.1', () => s.write(`CONNECT 127.0.0.1:${echo.address().port} HTTP/1.1\r\nHost: x\r\n\r\n`));
    let got = '';
    s.on('error', () => {});
    s.on('data', (d) => { got += d.toString('latin1'); });
    s.on('close', () => { got += '(closed)'; });
    tunnels.push(s);
    assert.ok(await until(() => got.includes('\r\n\r\n') || got.endsWith('(closed)'), 5000), `tunnel ${i}: no reply`);
    if (!got.startsWith('HTTP/1.1 200 ')) break;
  }
  assert.ok(tunnels.length < 20 && descriptors(pid) >= limit - 2, `only ${descriptors(pid)} descriptors in use`);
  // More connections, to the control API and to the view: none waits in a listen backlog. (A
  // few descriptors of the broker's own may come and go meanwhile.)
  const count = 80;
  let closed = 0;
  const clients = [];
  for (let i = 0; i < count; i++) {
    const s = net.connect(i % 2 ? api.port : view, '127.0.0.1');
    s.on('error', () => {});
    s.on('close', () => { closed++; });
    clients.push(s);
  }
  assert.ok(await until(() => closed >= count - 4, 2000), `${closed} of ${count} connections closed`);
  // While the table stays full, the listeners don't keep the broker busy.
  const before = cpuTicks(pid);
  await new Promise((r) => setTimeout(r, 500));
  const busy = cpuTicks(pid) - before;
  assert.ok(busy < 20, `${busy} ticks of CPU in 0.5 s`);
  for (const s of [...tunnels, ...clients]) s.destroy();
  assert.ok(await until(() => descriptors(pid) <= baseline, 2000),
    `descriptors: ${descriptors(pid)}, baseline ${baseline}`);
  assert.equal((await request(api.port, 'GET', '/health')).status, 200);
  const { head, socket } = await connectTunnel(view, '127.0.0.1:1');
  socket.destroy();
  assert.equal(head.split('\r\n')[0], 'HTTP/1.1 502 Bad Gateway');
});

// The control API's cap at a limit of 256 and above, as the README gives it: a quarter of the
// reserve of 64.
const CONTROL_CAP = 16;

// Opens `n` connections to `port` that each send `text` (nothing when empty) and then wait;
// resolves with them once each has connected or closed. Each records whether anything came
// back and whether it is closed.
async function waiting(port, n, text) {
  const sockets = Array.from({ length: n }, () => {
    const s = net.connect(port, '127.0.0.1', () => { s.ready = true; if (text) s.write(text); });
    s.on('error', () => {});
    s.on('data', () => { s.answered = true; });
    s.on('close', () => { s.ready = true; s.gone = true; });
    return s;
  });
  assert.ok(await until(() => sockets.every((s) => s.ready), 10000), 'the connections were not taken');
  return sockets;
}

// A CONNECT through a view to an echo server: the reply's status line, the echo, and the time
// both took.
async function echoThrough(view, echoPort) {
  const start = Date.now();
  const { head, socket } = await connectTunnel(view, `127.0.0.1:${echoPort}`);
  let echoed = '';
  if (head.startsWith('HTTP/1.1 200 ')) {
    socket.resume();
    socket.write('ping');
    socket.on('data', (d) => { echoed += d; });
    await until(() => echoed === 'ping', 5000);
  }
  socket.destroy();
  return { status: head.split('\r\n')[0], echoed, ms: Date.now() - start };
}

test('connections to the control port, far more than its cap, leave the API and the views answering', async () => {
  const api = await broker({ nofile: 256 });
  const pid = api.child.pid;
  const echo = await startTcpServer((s) => s.pipe(s));
  cleanups.push(() => echo.close());
  const view = await bind(api, 'v', 0, { protocol: 'direct' });
  const baseline = descriptors(pid);
  // Connections that send nothing, and connections that send part of a request head; in rounds
  // that together hold more than the whole descriptor table.
  const kinds = [
    { name: 'part of a head', text: `GET /health HTTP/1.1\r\nHost: 127.0.0.1:${api.port}\r\n` },
    { name: 'bare connections', text: '' },
  ];
  const bare = [];
  for (const kind of kinds) {
    const opened = [];
    for (let round = 0; round < 3; round++) {
      opened.push(...await waiting(api.port, 300, kind.text));
      const health = await timed(api.port, 'GET', '/health').catch((e) => ({ status: e.message }));
      assert.equal(health.status, 200, `${kind.name}, round ${round}: GET /health`);
      assert.ok(health.ms < 1000, `${kind.name}, round ${round}: GET /health took ${health.ms} ms`);
      const tunnel = await echoThrough(view, echo.address().port).catch((e) => ({ status: e.message }));
      assert.equal(tunnel.status, 'HTTP/1.1 200 Connection Established', `${kind.name}, round ${round}: CONNECT`);
      assert.equal(tunnel.echoed, 'ping', `${kind.name}, round ${round}: nothing came through the tunnel`);
      assert.ok(tunnel.ms < 1000, `${kind.name}, round ${round}: the CONNECT took ${tunnel.ms} ms`);
      // The broker holds no more of them than its cap (and perhaps one it is about to close),
      // once these exchanges have closed.
      const held = () => descriptors(pid) - baseline;
      assert.ok(await until(() => held() <= CONTROL_CAP + 1, 1000),
        `${kind.name}, round ${round}: ${held()} descriptors over the baseline`);
    }
    // Those closed to make room were closed without a word.
    assert.ok(opened.every((s) => !s.answered), `${kind.name}: a waiting connection got a reply`);
    if (kind.text) opened.forEach((s) => s.destroy());
    else bare.push(...opened);
  }
  // The bare connections still held are closed long before the 10 s limit on a request head.
  assert.ok(await until(() => bare.every((s) => s.gone), 7000),
    `${bare.filter((s) => !s.gone).length} bare connections still open`);
  assert.ok(bare.every((s) => !s.answered), 'a bare connection got a reply');
  assert.ok(await until(() => descriptors(pid) <= baseline, 2000), `descriptors: ${descriptors(pid)}, baseline ${baseline}`);
});

test('a control connection over the cap while every one is under way gets 503 at once', async () => {
  const api = await broker({ nofile: 256, token: 't' });
  // Changes whose bodies the broker waits for: each has been told to send its body.
  const head = (i) => `PUT /bindings/v${i} HTTP/1.1\r\nHost: 127.0.0.1:${api.port}\r\nAuthorization: Bearer t\r\n` +
    'Content-Type: application/json\r\nContent-Length: 60\r\nExpect: 100-continue\r\n\r\n';
  const changes = [];
  for (let i = 0; i < CONTROL_CAP; i++) {
    const s = net.connect(api.port, '127.0.0.1', () => s.write(head(i)));
    s.on('error', () => {});
    s.got = '';
    s.on('data', (d) => { s.got += d; });
    changes.push(s);
  }
  assert.ok(await until(() => changes.every((s) => s.got.startsWith('HTTP/1.1 100 Continue\r\n')), 10000),
    `${changes.filter((s) => !s.got).length} of ${CONTROL_CAP} changes were not told to go on`);
  // One more connection, without a request of its own: answered at once and closed.
  const start = Date.now();
  const reply = await new Promise((resolve) => {
    const s = net.connect(api.port, '127.0.0.1');
    let got = '';
    const timer = setTimeout(() => { s.destroy(); resolve(`(nothing within 5 s) ${got}`); }, 5000);
    s.on('error', () => {});
    s.on('data', (d) => { got += d; });
    s.on('close', () => { clearTimeout(timer); resolve(got); });
  });
  assert.ok(Date.now() - start < 1000, `the reply took ${Date.now() - start} ms`);
  assert.match(reply, /^HTTP\/1\.1 503 Service Unavailable\r\n/);
  assert.match(reply, /\r\nContent-Type: application\/json\r\n/);
  assert.ok(reply.endsWith('\r\n\r\n{"code":"too_many_connections","message":"too many connections"}\n'), reply);
  // Once the changes' clients let go, the API answers again.
  for (const s of changes) s.destroy();
  assert.ok(await until(async () => (await request(api.port, 'GET', '/health')).status === 200, 5000));
});

test('at a descriptor limit of 1,024, lookups waiting on many views at three silent name servers leave /health and a new tunnel working', async (t) => {
  // Three name servers that never answer, each given a second: within a few seconds every
  // lookup has asked all three.
  const servers = [];
  for (const address of ['127.0.0.71', '127.0.0.72', '127.0.0.73']) {
    const dns = await silentNameServer(address);
    cleanups.push(() => dns.close());
    servers.push({ address, dns });
  }
  if (!servers[0].dns.resolvConf) { t.skip('no resolver configuration to bind over'); return; }
  const resolvConf = `${servers.map((s) => `nameserver ${s.address}`).join('\n')}\noptions timeout:1 attempts:2\n`;
  const limit = 1024;
  const api = await broker({ nofile: limit, hosts: '127.0.0.1 localhost\n', resolvConf });
  const pid = api.child.pid;
  const echo = await startTcpServer((s) => s.pipe(s));
  cleanups.push(() => echo.close());
  // Views enough that a resolver channel (and its three sockets) each would not fit in the table
  // beside their listeners and clients, though the clients are well within the connection cap.
  const count = 250;
  const views = [];
  for (let i = 0; i < count; i++) views.push(await bind(api, `view${i}`, 0, { protocol: 'direct' }));
  const tunnelView = await bind(api, 'tunnel', 0, { protocol: 'direct' });
  const baseline = descriptors(pid);

  const names = views.map((_, i) => `name${i}.example`);
  const clients = views.map((port, i) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(`CONNECT ${names[i]}:443 HTTP/1.1\r\nHost: x\r\n\r\n`));
    s.on('error', () => {});
    return s;
  });
  // /health meanwhile, every 100 ms, until every name has been asked of every server and for a
  // second after that.
  const failed = [];
  let samples = 0;
  let most = 0;
  const allAsked = () => servers.every((s) => names.every((n) => s.dns.names.has(n)));
  let askedAt;
  const end = Date.now() + 8000;
  while (Date.now() < end && (askedAt === undefined || Date.now() < askedAt + 1000)) {
    const health = await timed(api.port, 'GET', '/health').catch((e) => ({ status: e.message, ms: 0 }));
    samples++;
    if (health.status !== 200 || health.ms >= 1000) failed.push(`${health.status} in ${health.ms} ms`);
    most = Math.max(most, descriptors(pid));
    if (askedAt === undefined && allAsked()) askedAt = Date.now();
    await new Promise((r) => setTimeout(r, 100));
  }
  const tunnel = await echoThrough(tunnelView, echo.address().port).catch((e) => ({ status: e.message }));
  for (const s of clients) s.destroy();

  assert.deepEqual(failed, [], `GET /health failed in ${failed.length} of ${samples}`);
  assert.ok(askedAt !== undefined, `not every name was asked of every server: ${servers.map((s) => s.dns.names.size).join(', ')} names`);
  assert.equal(tunnel.status, 'HTTP/1.1 200 Connection Established');
  assert.equal(tunnel.echoed, 'ping');
  assert.ok(most < limit - 8, `${most} descriptors of ${limit} in use`);
  // The lookups given up, what they held is let go.
  assert.ok(await until(() => descriptors(pid) <= baseline, 3000), `descriptors: ${descriptors(pid)}, baseline ${baseline}`);
});

// Resident memory of the broker once it has stopped changing (the work that goes on after the
// clients have sent what they send), in KiB.
async function settledKiB(pid) {
  let last = residentKiB(pid);
  for (let i = 0; i < 50; i++) {
    await new Promise((r) => setTimeout(r, 100));
    const now = residentKiB(pid);
    if (now === last) return now;
    last = now;
  }
  return last;
}

test('a stalled tunnel and a pending lookup hold little of the broker\'s memory', async () => {
  const dir = workDir();
  const tiny = await startTinyproxy(dir);
  cleanups.push(() => stopChild(tiny.child));
  const dns = await silentDNS();
  const api = await broker({ hosts: '127.0.0.1 localhost\n', resolvConf: dns.resolvConf });
  const pid = api.child.pid;
  // More than the kernel's socket buffers on loopback take in, each way.
  const push = 4 << 20;
  // A target that sends that much into each tunnel and reads nothing.
  const target = await stallingServer(push);
  const count = SANITIZED ? 4 : 16;

  const upstreams = {
    direct: { protocol: 'direct' },
    'an HTTP proxy': { protocol: 'http', host: '127.0.0.1', port: tiny.port },
  };
  for (const [kind, upstream] of Object.entries(upstreams)) {
    const view = await bind(api, kind, 0, upstream);
    // A first tunnel brings the broker's working set for this kind of tunnel in.
    const warm = await connectTunnel(view, `127.0.0.1:${target.port}`);
    warm.socket.destroy();
    const memory = await settledKiB(pid);
    const tunnels = [];
    for (let i = 0; i < count; i++) {
      const { head, socket } = await connectTunnel(view, `127.0.0.1:${target.port}`);
      assert.equal(head, 'HTTP/1.1 200 Connection Established\r\n\r\n');
      // Neither end reads: the client sends as much and reads nothing either.
      socket.on('error', () => {});
      socket.write(Buffer.alloc(push, 'c'));
      tunnels.push(socket);
    }
    const perTunnel = ((await settledKiB(pid)) - memory) / count;
    for (const s of tunnels) s.destroy();
    if (!SANITIZED) assert.ok(perTunnel <= 96, `${kind}: a stalled tunnel holds ${perTunnel.toFixed(1)} KiB`);
  }

  const view = await bind(api, 'lookups', 0, { protocol: 'direct' });
  const ask = (round, n) => {
    const clients = Array.from({ length: n }, (_, i) => {
      const s = net.connect(view, '127.0.0.1', () => s.write(`CONNECT ${round}${i}.example:443 HTTP/1.1\r\nHost: x\r\n\r\n`));
      s.on('error', () => {});
      return s;
    });
    const asked = until(() => Array.from({ length: n }, (_, i) => `${round}${i}.example`).every((name) => dns.names.has(name)), 10000);
    return { clients, asked };
  };
  // A few first lookups bring in what every lookup shares.
  const first = ask('warm', 5);
  assert.ok(await first.asked);
  const memory = await settledKiB(pid);
  const lookups = SANITIZED ? 20 : 200;
  const pending = ask('slow', lookups);
  assert.ok(await pending.asked, 'the name server was not asked for every name');
  const perLookup = ((await settledKiB(pid)) - memory) / lookups;
  for (const s of [...first.clients, ...pending.clients]) s.destroy();
  if (!SANITIZED) assert.ok(perLookup <= 16, `a pending lookup holds ${perLookup.toFixed(1)} KiB`);
  assert.equal((await request(api.port, 'GET', '/health')).status, 200);
});

test('a pending lookup on a view of its own holds little more of the broker\'s memory', async () => {
  const dns = await silentDNS();
  const api = await broker({ hosts: '127.0.0.1 localhost\n', resolvConf: dns.resolvConf });
  const pid = api.child.pid;
  const count = SANITIZED ? 10 : 100;
  const views = [];
  for (let i = 0; i < count; i++) views.push(await bind(api, `own${i}`, 0, { protocol: 'direct' }));
  // A first lookup brings in what every lookup shares.
  const ask = (view, name) => {
    const s = net.connect(view, '127.0.0.1', () => s.write(`CONNECT ${name}:443 HTTP/1.1\r\nHost: x\r\n\r\n`));
    s.on('error', () => {});
    return s;
  };
  const warm = ask(views[0], 'first.own.example');
  assert.ok(await until(() => dns.names.has('first.own.example'), 10000));
  const memory = await settledKiB(pid);
  const names = views.map((_, i) => `${i}.own.example`);
  const clients = views.map((view, i) => ask(view, names[i]));
  assert.ok(await until(() => names.every((name) => dns.names.has(name)), 10000),
    'the name server was not asked for every name');
  const perLookup = ((await settledKiB(pid)) - memory) / count;
  for (const s of [warm, ...clients]) s.destroy();
  if (!SANITIZED) assert.ok(perLookup <= 16, `a pending lookup on a view of its own holds ${perLookup.toFixed(1)} KiB`);
});

test('a changed resolver configuration applies to the lookup waiting and to the next', async (t) => {
  const dns = await silentDNS();
  if (!dns.resolvConf) { t.skip('no resolver configuration to bind over'); return; }
  const other = await silentNameServer('127.0.0.56');
  cleanups.push(() => other.close());
  const api = await broker({ hosts: '127.0.0.1 localhost\n', resolvConf: dns.resolvConf });
  const view = await bind(api, 'resolver', 0, { protocol: 'direct' });
  const connect = (name) => {
    const s = net.connect(view, '127.0.0.1', () => s.write(`CONNECT ${name}:443 HTTP/1.1\r\nHost: x\r\n\r\n`));
    s.on('error', () => {});
    return s;
  };
  const lasting = connect('lasting.example');
  assert.ok(await until(() => dns.names.has('lasting.example'), 2000));

  writeFileSync(api.resolvConfFile, other.resolvConf);
  const next = connect('next.example');
  assert.ok(await until(() => other.names.has('next.example') && other.names.has('lasting.example'), 5000),
    'the new name server was not asked');
  for (const s of [lasting, next]) s.destroy();
});
