// Name lookups when the name server never answers: one slow lookup holds up no other, each ends
// at its request's own limit, and the loop guard refuses what its lookup could not decide.
// The broker sees a resolver configuration of the test's own, naming a silent server on
// loopback. Every wait is bounded.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  startProxy, stopChild, bind, workDir, startOrigin, startTinyproxy, startTcpServer, descriptors,
  until, request, silentNameServer,
} from './helpers.mjs';

const dir = workDir();
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c(); });

// The broker gives a name lookup up after this long.
const LOOKUP_LIMIT_MS = 10000;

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

test('a silent name server holds up no other lookup, and the guard refuses what it cannot decide', async () => {
  const dns = await silentNameServer('127.0.0.53');
  cleanups.push(() => dns.close());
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
  // Given up, the lookups hold nothing.
  assert.ok(await until(() => descriptors(api.child.pid) <= baseline, 2000),
    `descriptors ${descriptors(api.child.pid)}, baseline ${baseline}`);
  assert.equal((await request(api.port, 'GET', '/health')).status, 200);
});
