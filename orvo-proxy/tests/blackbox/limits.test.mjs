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
  const api = await broker({ nofile: 64 });
  const pid = api.child.pid;
  const view = await bind(api, 'full', 0, { protocol: 'direct' });
  const baseline = descriptors(pid);
  // Idle connections to the control API, which no cap counts, until the table is full; the
  // rest must not wait in the listen backlog.
  const count = 80;
  const room = 64 - baseline;
  let closed = 0;
  const clients = [];
  for (let i = 0; i < count; i++) {
    const s = net.connect(api.port, '127.0.0.1');
    s.on('error', () => {});
    s.on('close', () => { closed++; });
    clients.push(s);
  }
  // (A few descriptors of the broker's own may come and go meanwhile.)
  const refused = await until(() => closed >= count - room - 4, 2000);
  assert.ok(refused, `${closed} of ${count} connections closed; room for ${room}`);
  assert.ok(descriptors(pid) >= 62, `only ${descriptors(pid)} descriptors in use`);
  // While the table stays full, the listener doesn't keep the broker busy.
  const before = cpuTicks(pid);
  await new Promise((r) => setTimeout(r, 500));
  const busy = cpuTicks(pid) - before;
  assert.ok(busy < 20, `${busy} ticks of CPU in 0.5 s`);
  for (const s of clients) s.destroy();
  assert.ok(await until(() => descriptors(pid) <= baseline, 2000),
    `descriptors: ${descriptors(pid)}, baseline ${baseline}`);
  assert.equal((await request(api.port, 'GET', '/health')).status, 200);
  const { head, socket } = await connectTunnel(view, '127.0.0.1:1');
  socket.destroy();
  assert.equal(head.split('\r\n')[0], 'HTTP/1.1 502 Bad Gateway');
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

test('lookups given up don\'t pile up behind one that lasts, and a changed resolver configuration applies to the next lookup', async (t) => {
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
  const started = Date.now();
  const lasting = connect('lasting.example');
  // Asked for its IPv4 and its IPv6 addresses, once each; the resolver asks again by itself
  // only after 5 s.
  assert.ok(await until(() => dns.queries.get('lasting.example') >= 2, 2000));
  const asked = dns.queries.get('lasting.example');
  // More lookups than the resolver keeps once their clients have gone: the one still wanted is
  // asked again, on a fresh channel, and the rest go with the old one.
  const gone = Array.from({ length: 300 }, (_, i) => connect(`gone${i}.example`));
  assert.ok(await until(() => gone.every((_, i) => dns.names.has(`gone${i}.example`)), 10000));
  for (const s of gone) s.destroy();
  assert.ok(await until(() => dns.queries.get('lasting.example') > asked, 4000 - (Date.now() - started)),
    'the lookup still wanted was not asked again');

  writeFileSync(api.resolvConfFile, other.resolvConf);
  const next = connect('next.example');
  assert.ok(await until(() => other.names.has('next.example'), 5000), 'the new name server was not asked');
  for (const s of [lasting, next]) s.destroy();
});
