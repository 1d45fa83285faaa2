// Name lookups against stand-in name servers: a silent one holds up no other lookup, each ends at
// its request's own limit, and the loop guard refuses what its lookup could not decide; one that
// answers otherwise the second time can't steer an upstream proxy on this machine into the broker.
// The broker and the upstream proxies see a resolver configuration of the test's own, naming the
// stand-in server on loopback. Every wait is bounded.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import dgram from 'node:dgram';
import { existsSync, writeFileSync } from 'node:fs';
import {
  startProxy, stopChild, bind, workDir, startOrigin, startTinyproxy, startTcpServer, descriptors,
  until, request, makeCA, startStunnel, startMicrosocks, startDante, NAME_SERVER_BUFFER,
} from './helpers.mjs';

const dir = workDir();
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c(); });

// The broker gives a name lookup up after this long.
const LOOKUP_LIMIT_MS = 10000;

// A stand-in name server on loopback at `address`; `answer` gets each query's name and type and
// returns the reply's answer records, or a promise of them to answer later, or nothing to stay
// silent. It records the names asked for and counts the queries of each name and type. The
// resolver configuration naming it is bound over the broker's own (and the upstream proxies');
// where the machine has none, the resolvers' default server (127.0.0.1) is the one that answers.
// It is closed when the test that started it ends.
async function nameServer(t, answer, options, address = '127.0.0.53') {
  const own = existsSync('/etc/resolv.conf');
  const at = own ? address : '127.0.0.1';
  const names = new Set();
  const counts = new Map();
  const replies = [];
  const socket = dgram.createSocket({ type: 'udp4', recvBufferSize: NAME_SERVER_BUFFER });
  const reply = async (m, from, question, name, type) => {
    const records = await answer(name, type);
    if (!records) return;
    // Id, then a reply to a recursive query with recursion available; one question, no
    // authority or additional records.
    const head = Buffer.from([m[0], m[1], 0x81, 0x80, 0, 1, 0, records.length, 0, 0, 0, 0]);
    const body = records.map(({ type, data }) => {
      const rr = Buffer.alloc(12);
      rr.writeUInt16BE(0xc00c, 0);  // the name of the question
      rr.writeUInt16BE(type, 2);
      rr.writeUInt16BE(1, 4);  // class IN
      rr.writeUInt32BE(0, 6);  // TTL 0: never kept
      rr.writeUInt16BE(data.length, 10);
      return Buffer.concat([rr, data]);
    });
    await new Promise((resolve) => {
      socket.send(Buffer.concat([head, question, ...body]), from.port, from.address, resolve);
    });
  };
  socket.on('message', (m, from) => {
    const labels = [];
    let i = 12;
    for (; i < m.length && m[i] !== 0; i += m[i] + 1) {
      labels.push(m.subarray(i + 1, i + 1 + m[i]).toString('latin1'));
    }
    const name = labels.join('.');
    names.add(name);
    const question = m.subarray(12, i + 5);
    const type = question.readUInt16BE(question.length - 4);
    const key = `${name.toLowerCase()} ${type}`;
    counts.set(key, (counts.get(key) ?? 0) + 1);
    replies.push(reply(m, from, question, name.toLowerCase(), type));
  });
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(53, at, resolve);
  });
  t.after(() => new Promise((resolve) => socket.close(resolve)));
  return {
    names,
    // How often `name` was asked for records of `type`.
    asked: (name, type) => counts.get(`${name} ${type}`) ?? 0,
    // Settles once every reply due so far is sent.
    sent: () => Promise.all(replies),
    resolvConf: own ? `nameserver ${at}\noptions ${options}\n` : undefined,
    // The configuration naming it with other options.
    withOptions: (other) => (own ? `nameserver ${at}\noptions ${other}\n` : undefined),
  };
}

// Record types of the questions: IPv4 and IPv6 addresses, each lookup asks for both.
const A = 1;
const AAAA = 28;

// A name server that takes every query and never answers. The resolvers' own time-outs are
// longer than the broker's limit, so that it is the limit that ends each lookup.
const silentNameServer = (t) => nameServer(t, () => undefined, 'timeout:30 attempts:1');

// Sends raw bytes and resolves with the reply (head and body, until the broker closes: the
// requests ask for that) and the milliseconds it took; fails after `ms`.
function timedReply(port, text, ms) {
  const start = Date.now();
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    const timer = setTimeout(() => { s.destroy(); reject(new Error(`no reply within ${ms} ms: ${text.split('\r\n')[0]}`)); }, ms);
    s.on('error', () => {});
    s.on('connect', () => s.write(text));
    s.on('data', (d) => {
      got += d.toString('latin1');
      // A tunnel's reply is all that comes; other replies end with the connection.
      if (got.startsWith('HTTP/1.1 200 Connection Established\r\n\r\n')) s.destroy();
    });
    s.on('close', () => { clearTimeout(timer); resolve({ reply: got, ms: Date.now() - start }); });
  });
}

const statusLine = (reply) => reply.slice(0, reply.indexOf('\r\n') >>> 0);

test('a silent name server holds up no other lookup, the guard refuses what it cannot decide, and resolv.conf says how often a name is asked', async (t) => {
  const dns = await silentNameServer(t);
  const api = await startProxy({ hosts: '127.0.0.1 localhost vm\n', resolvConf: dns.resolvConf });
  cleanups.push(() => stopChild(api.child));
  // The upstream proxy resolves a name to this machine that the broker can only ask the silent
  // server about.
  const tiny = await startTinyproxy(dir, { hosts: '127.0.0.1 localhost hidden.example\n' });
  cleanups.push(() => stopChild(tiny.child));
  const origin = await startOrigin();
  const echo = await startTcpServer((s) => s.pipe(s));
  cleanups.push(() => origin.close(), () => echo.close());
  const direct = await bind(api, 'direct', 0, { protocol: 'direct' });
  const viaProxy = await bind(api, 'via-http', 0, { protocol: 'http', host: '127.0.0.1', port: tiny.port });
  const baseline = descriptors(api.child.pid);

  // Four lookups that never get an answer on each way a direct view resolves, and the guard's
  // lookup of a target on the control port behind the upstream proxy.
  const slow = [];
  for (let i = 0; i < 4; i++) {
    slow.push({ name: `tunnel${i}.example`, text: `CONNECT tunnel${i}.example:80 HTTP/1.1\r\nHost: tunnel${i}.example:80\r\nConnection: close\r\n\r\n`, view: direct });
    slow.push({ name: `page${i}.example`, text: `GET http://page${i}.example/ HTTP/1.1\r\nHost: page${i}.example\r\nConnection: close\r\n\r\n`, view: direct });
  }
  slow.push({ name: 'hidden.example', guard: true, view: viaProxy,
    text: `CONNECT hidden.example:${api.port} HTTP/1.1\r\nHost: hidden.example:${api.port}\r\nConnection: close\r\n\r\n` });
  let settled = 0;
  const replies = Promise.allSettled(slow.map((c) => timedReply(c.view, c.text, LOOKUP_LIMIT_MS + 10000)
    .finally(() => { settled++; })));
  // Meanwhile a broker whose resolv.conf gives the name server 1 s on the first try and three tries
  // (each try waits twice as long as the one before: 1 + 2 + 4 s, within the lookup limit).
  const patient = dns.resolvConf && await startProxy({ hosts: '127.0.0.1 localhost\n',
    resolvConf: dns.withOptions('timeout:1 attempts:3') });
  const patience = patient && timedReply(await bind(patient, 'direct', 0, { protocol: 'direct' }),
    requestTo('CONNECT', 'patience.example:80'), LOOKUP_LIMIT_MS + 10000);
  if (patient) cleanups.push(() => stopChild(patient.child));
  const allAsked = await until(() => slow.every((c) => dns.names.has(c.name)), 5000);

  // Names from the hosts file are answered at once meanwhile, the guard's among them.
  const fast = await Promise.allSettled([
    timedReply(direct, `GET http://vm:${origin.address().port}/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`, 5000),
    timedReply(direct, `CONNECT localhost:${echo.address().port} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`, 5000),
    timedReply(viaProxy, `CONNECT vm:${api.port} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n`, 5000),
  ]);
  const settledEarly = settled;
  const results = await replies;

  // The guard could not tell whether the target is the broker itself: it refuses, and says so.
  const guard = results[slow.findIndex((c) => c.guard)];
  assert.equal(guard.status, 'fulfilled', String(guard.reason));
  assert.equal(statusLine(guard.value.reply), 'HTTP/1.1 502 Bad Gateway');
  assert.ok(guard.value.reply.endsWith('\r\n\r\ncannot tell whether the request loops back to this proxy\n'),
    guard.value.reply);

  for (const f of fast) assert.equal(f.status, 'fulfilled', String(f.reason));
  assert.match(statusLine(fast[0].value.reply), /^HTTP\/1\.1 200 /);
  assert.ok(fast[0].value.reply.endsWith('hello from origin\n'));
  assert.equal(statusLine(fast[1].value.reply), 'HTTP/1.1 200 Connection Established');
  assert.equal(statusLine(fast[2].value.reply), 'HTTP/1.1 508 Loop Detected');
  assert.equal(settledEarly, 0, 'a slow lookup ended before the fast ones were answered');
  assert.ok(allAsked, `asked the name server only for ${[...dns.names].join(', ')}`);

  // Each slow lookup ends at its own limit, not after the ones before it.
  for (const [i, r] of results.entries()) {
    const what = slow[i].text.split('\r\n')[0];
    assert.equal(r.status, 'fulfilled', `${what}: ${r.reason}`);
    assert.ok(r.value.ms >= LOOKUP_LIMIT_MS - 500 && r.value.ms < LOOKUP_LIMIT_MS + 5000, `${what}: ${r.value.ms} ms`);
    assert.equal(statusLine(r.value.reply), 'HTTP/1.1 502 Bad Gateway', what);
  }
  // Each name was asked for once (the resolv.conf here gives a name server 30 s, past the limit);
  // the patient broker's three times, once on each try.
  assert.deepEqual(slow.map((c) => [c.name, dns.asked(c.name, A), dns.asked(c.name, AAAA)]),
    slow.map((c) => [c.name, 1, 1]));
  if (patience) {
    const { reply } = await patience;
    assert.equal(statusLine(reply), 'HTTP/1.1 502 Bad Gateway');
    assert.deepEqual([dns.asked('patience.example', A), dns.asked('patience.example', AAAA)], [3, 3]);
  }
  // Given up, the lookups hold nothing.
  assert.ok(await until(() => descriptors(api.child.pid) <= baseline, 2000),
    `descriptors ${descriptors(api.child.pid)}, baseline ${baseline}`);
  assert.equal((await request(api.port, 'GET', '/health')).status, 200);
});

// An address that is not this machine's. The test's network namespace has loopback only, so a
// proxy that dials it fails at once and nothing leaves.
const OUTSIDE = [192, 0, 2, 1];
const LOOPBACK = [127, 0, 0, 1];

// A CONNECT of the target, or a GET of its /health in absolute form; either asks for the close.
const requestTo = (method, target) => (method === 'CONNECT'
  ? `CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\nConnection: close\r\n\r\n`
  : `GET http://${target}/health HTTP/1.1\r\nHost: ${target}\r\nConnection: close\r\n\r\n`);

test('a name that the name server answers otherwise the second time reaches nothing of the broker through an upstream here', async (t) => {
  // Each name's first lookup gets the outside address, every later one loopback (DNS rebinding):
  // the broker's guard looks first. Counted per name.
  const lookups = new Map();
  const dns = await nameServer(t, (name, type) => {
    if (type !== 1) return [];  // A records only
    const n = (lookups.get(name) ?? 0) + 1;
    lookups.set(name, n);
    return [{ type, data: Buffer.from(n === 1 ? OUTSIDE : LOOPBACK) }];
  }, 'timeout:5 attempts:1');
  const names = { hosts: '127.0.0.1 localhost\n', resolvConf: dns.resolvConf };
  const pki = await makeCA(dir);
  const api = await startProxy({ ...names, env: { SSL_CERT_FILE: pki.ca } });
  const tiny = await startTinyproxy(dir, names);
  const stunnel = await startStunnel(dir, pki, tiny.port);
  const micro = await startMicrosocks(names);
  const dante = await startDante(dir, names);
  cleanups.push(() => stopChild(api.child), () => stopChild(tiny.child),
    () => stopChild(stunnel.child), () => stopChild(micro.child), dante.stop);
  const other = await bind(api, 'other', 0, { protocol: 'direct' });
  const views = {
    http: await bind(api, 'http', 0, { protocol: 'http', host: '127.0.0.1', port: tiny.port }),
    https: await bind(api, 'https', 0, { protocol: 'https', host: '127.0.0.1', port: stunnel.port }),
    microsocks: await bind(api, 'microsocks', 0, { protocol: 'socks5', host: '127.0.0.1', port: micro.port }),
    dante: await bind(api, 'dante', 0, { protocol: 'socks5', host: '127.0.0.1', port: dante.port }),
  };

  // What each request got, and how often its name was looked up: once, by the broker's guard.
  // The upstream was handed the address that the guard checked, and dialled that.
  const got = [];
  const want = [];
  for (const [kind, view] of Object.entries(views)) {
    const cases = [
      ['CONNECT to the control port', 'CONNECT', api.port],
      ['CONNECT to another view', 'CONNECT', other],
      ['GET on the control port', 'GET', api.port],
      ['GET on its own view', 'GET', view],
    ];
    for (const [i, [what, method, port]] of cases.entries()) {
      const name = `rebind${i}-${kind}.example`;
      const target = `${name}:${port}`;
      const { reply } = await timedReply(view, requestTo(method, target), 15000);
      // An HTTP proxy's own reply on a target it can't reach is relayed as it came (tinyproxy's
      // is a 500); the broker answers 502 for what fails on its side.
      const relayed = method === 'GET' && (kind === 'http' || kind === 'https');
      const status = statusLine(reply);
      got.push({ kind, what, lookups: lookups.get(name),
        status: relayed ? status.replace(/^(HTTP\/1\.1 5)\d\d .*$/, '$1xx') : status,
        control: /"uptimeMs"|"forbidden_host"/.test(reply) });
      want.push({ kind, what, lookups: 1, status: relayed ? 'HTTP/1.1 5xx' : 'HTTP/1.1 502 Bad Gateway',
        control: false });
    }
  }
  assert.deepEqual(got, want);

  // What such a proxy is handed, as a stand-in proxy here records it: the address in the CONNECT
  // target and its Host, and in the absolute URL, whose Host keeps the name for the site.
  const heads = [];
  const recorder = await startTcpServer((s) => {
    let head = '';
    s.on('data', (d) => {
      head += d.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      heads.push(head.slice(0, head.indexOf('\r\n\r\n')).split('\r\n')
        .filter((line, i) => i === 0 || /^host:/i.test(line)));
      s.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    });
  });
  cleanups.push(() => recorder.close());
  const recorded = await bind(api, 'recorded', 0, { protocol: 'http', host: '127.0.0.1', port: recorder.address().port });
  const outside = `${OUTSIDE.join('.')}:${api.port}`;
  for (const [method, name] of [['CONNECT', 'connect.recorded.example'], ['GET', 'get.recorded.example']]) {
    await timedReply(recorded, requestTo(method, `${name}:${api.port}`), 15000);
  }
  assert.deepEqual(heads, [
    [`CONNECT ${outside} HTTP/1.1`, `Host: ${outside}`],
    [`GET http://${outside}/health HTTP/1.1`, `Host: get.recorded.example:${api.port}`],
  ]);
  assert.equal((await request(api.port, 'GET', '/health')).status, 200);
});

// A client that sends `text` and reads nothing; it hangs up when destroyed.
function asker(port, text) {
  const s = net.connect(port, '127.0.0.1', () => s.write(text));
  s.on('error', () => {});
  return s;
}

// Whether each name was asked for both its address types.
const allAsked = (dns, names) => names.every((n) => dns.asked(n, A) > 0 && dns.asked(n, AAAA) > 0);

test('lookups given up on one view cost another view\'s nothing: its names are asked once each and all answered', async (t) => {
  // A slow name server: it answers each query when the test lets it, the given-up names too,
  // whose answers nobody wants any more by then.
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const dns = await nameServer(t, (name, type) => released
    .then(() => (type === A ? [{ type, data: Buffer.from(LOOPBACK) }] : [])), 'timeout:30 attempts:1');
  const api = await startProxy({ hosts: '127.0.0.1 localhost\n', resolvConf: dns.resolvConf });
  const echo = await startTcpServer((s) => s.pipe(s));
  cleanups.push(() => stopChild(api.child), () => echo.close());
  const givingUp = await bind(api, 'giving-up', 0, { protocol: 'direct' });
  const waiting = await bind(api, 'waiting', 0, { protocol: 'direct' });

  const wanted = Array.from({ length: 75 }, (_, i) => `w${i}.wanted.test`);
  const replies = Promise.all(wanted.map((name) => timedReply(waiting,
    requestTo('CONNECT', `${name}:${echo.address().port}`), LOOKUP_LIMIT_MS + 10000)));
  assert.ok(await until(() => allAsked(dns, wanted), 5000), 'the wanted names were not all asked');
  // Meanwhile the other view's clients ask for names and hang up before the answer, round after
  // round: more than a resolver channel carries, and more than the 256 after which the broker
  // once asked every wanted name anew.
  for (let round = 0; round < 3; round++) {
    const names = Array.from({ length: 150 }, (_, i) => `n${round}-${i}.never.test`);
    const clients = names.map((name) => asker(givingUp, requestTo('CONNECT', `${name}:80`)));
    assert.ok(await until(() => allAsked(dns, names), 5000), `round ${round}: not every name was asked`);
    for (const s of clients) s.destroy();
  }
  release();
  const results = await replies;
  assert.deepEqual(results.map((r) => statusLine(r.reply)),
    wanted.map(() => 'HTTP/1.1 200 Connection Established'));
  assert.deepEqual(wanted.map((n) => [n, dns.asked(n, A), dns.asked(n, AAAA)]), wanted.map((n) => [n, 1, 1]));
  assert.equal((await request(api.port, 'GET', '/health')).status, 200);
});

test('after a change of name server the new one answers every lookup waiting and every new one, and no answer is lost', async (t) => {
  if (!existsSync('/etc/resolv.conf')) { t.skip('no resolver configuration to bind over'); return; }
  const waitingOn = await nameServer(t, () => undefined, 'timeout:30 attempts:1', '127.0.0.57');
  // The new one answers at once, but only once every lookup has asked it, all answers together:
  // the broker is stopped meanwhile, so they all wait in its sockets before it reads any.
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const fresh = await nameServer(t, (name, type) => released
    .then(() => (type === A ? [{ type, data: Buffer.from(LOOPBACK) }] : [])), 'timeout:30 attempts:1', '127.0.0.58');
  const api = await startProxy({ hosts: '127.0.0.1 localhost\n', resolvConf: waitingOn.resolvConf });
  const echo = await startTcpServer((s) => s.pipe(s));
  cleanups.push(() => stopChild(api.child), () => echo.close());
  const views = [await bind(api, 'first', 0, { protocol: 'direct' }), await bind(api, 'second', 0, { protocol: 'direct' })];
  const connect = (view, names) => names.map((name) => timedReply(view,
    requestTo('CONNECT', `${name}:${echo.address().port}`), LOOKUP_LIMIT_MS + 10000));

  const waiting = [Array.from({ length: 100 }, (_, i) => `a${i}.waiting.test`),
    Array.from({ length: 50 }, (_, i) => `b${i}.waiting.test`)];
  const replies = [...connect(views[0], waiting[0]), ...connect(views[1], waiting[1])];
  assert.ok(await until(() => allAsked(waitingOn, waiting.flat()), 5000), 'the first name server was not asked for every name');

  // The change is seen by the next lookup. The first view then has 350 lookups at the new name
  // server, 700 answers: more than one socket's receive buffer takes in, even an enlarged one.
  // Each is asked once (`attempts:1`), so an answer dropped would be a lookup failed.
  writeFileSync(api.resolvConfFile, fresh.resolvConf);
  const later = Array.from({ length: 250 }, (_, i) => `c${i}.later.test`);
  replies.push(...connect(views[0], later));
  const names = [...waiting.flat(), ...later];
  assert.ok(await until(() => allAsked(fresh, names), 5000), 'the new name server was not asked for every name');
  process.kill(api.child.pid, 'SIGSTOP');
  try {
    release();
    await fresh.sent();
  } finally {
    process.kill(api.child.pid, 'SIGCONT');
  }
  const results = await Promise.all(replies);
  assert.deepEqual(results.map((r) => statusLine(r.reply)), names.map(() => 'HTTP/1.1 200 Connection Established'));
  assert.deepEqual(names.map((n) => [n, fresh.asked(n, A), fresh.asked(n, AAAA)]), names.map((n) => [n, 1, 1]));
});
