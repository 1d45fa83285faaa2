// Command line, log lines, signals and shutdown of the built program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  BIN, spawnChild, exitOf, startProxy, request, bind, freePort, waitForPort, until, firstLine,
} from './helpers.mjs';

const LINE = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

function lines(text) { return text.split('\n').filter((l) => l.length > 0); }

test('refused control addresses end with status 1 and one fatal line', async () => {
  const cases = [
    ['0.0.0.0:18080', 'invalid control addr: control addr must listen on localhost'],
    ['[::1]:18080', 'invalid control addr: control addr must listen on localhost'],
    ['127.0.0.1', 'invalid control addr: address 127.0.0.1: missing port in address'],
    ['127.0.0.1:http', 'invalid control addr: strconv.Atoi: parsing "http": invalid syntax'],
  ];
  for (const [addr, message] of cases) {
    const child = spawnChild(BIN, ['-control-addr', addr]);
    const { code } = await exitOf(child);
    assert.equal(code, 1, addr);
    const out = lines(child.stderrText);
    assert.equal(out.length, 1, child.stderrText);
    assert.match(out[0], LINE);
    assert.equal(out[0].replace(LINE, ''), message);
  }
});

test('a port that cannot be listened on ends with status 1', async () => {
  const child = spawnChild(BIN, ['-control-addr', '127.0.0.1:99999']);
  assert.equal((await exitOf(child)).code, 1);
  const out = lines(child.stderrText).map((l) => l.replace(LINE, ''));
  assert.equal(out[0], 'orvo-proxy starting addr=127.0.0.1:99999 logLevel=info');
  assert.match(out[1], /^control server stopped: .*invalid port/);

  const holder = net.createServer();
  await new Promise((r) => holder.listen(0, '127.0.0.1', r));
  const taken = spawnChild(BIN, ['-control-addr', `127.0.0.1:${holder.address().port}`]);
  assert.equal((await exitOf(taken)).code, 1);
  assert.match(taken.stderrText, /control server stopped: .*address already in use/i);
  holder.close();
});

test('flags: help, refusals, forms and the start line', async () => {
  for (const args of [['-h'], ['-help'], ['--help']]) {
    const c = spawnChild(BIN, args);
    assert.equal((await exitOf(c)).code, 0, args.join(' '));
    assert.match(c.stderrText, /-control-addr/);
  }
  for (const args of [['-bogus'], ['-token'], ['---x'], ['-control-addr']]) {
    const c = spawnChild(BIN, args);
    assert.equal((await exitOf(c)).code, 2, args.join(' '));
    assert.match(c.stderrText, /Usage/);
  }
  // localhost means the IPv4 loopback; --flag=value works; the level is only echoed.
  const port = await freePort();
  const c = spawnChild(BIN, [`--control-addr=localhost:${port}`, '-log-level', 'trace-me']);
  await waitForPort(port, 'orvo-proxy', c);
  const line = lines(c.stderrText)[0];
  assert.match(line, LINE);
  assert.equal(line.replace(LINE, ''), `orvo-proxy starting addr=127.0.0.1:${port} logLevel=trace-me`);
  c.kill('SIGINT');
  assert.equal((await exitOf(c)).code, 0);
  assert.equal(lines(c.stderrText)[1].replace(LINE, ''), 'orvo-proxy received signal=interrupt');
});

test('port 0 listens on a free port and the start line still shows 0', async () => {
  const c = spawnChild(BIN, ['-control-addr', '127.0.0.1:0']);
  const line = await firstLine(c);
  // Still running: it listens somewhere.
  assert.equal(c.exitCode, null);
  assert.equal(line?.replace(LINE, ''), 'orvo-proxy starting addr=127.0.0.1:0 logLevel=info');
  c.kill('SIGTERM');
  assert.equal((await exitOf(c)).code, 0);
});

test('a signal as soon as the start line is out still ends the program with status 0', async () => {
  // The start line comes before the signals are subscribed; a signal in between must not find
  // them with their default action. Many starts, so that the gap is met.
  for (let i = 0; i < 30; i++) {
    const signal = i % 2 ? 'SIGINT' : 'SIGTERM';
    const c = spawnChild(BIN, ['-control-addr', '127.0.0.1:0']);
    await new Promise((resolve) => {
      const seen = () => { if (c.stderrText.includes('\n')) { c.stderr.off('data', seen); resolve(); } };
      c.stderr.on('data', seen);
      seen();
    });
    c.kill(signal);
    const { code, signal: killedBy } = await exitOf(c);
    assert.equal(killedBy, null, `start ${i}: ended by ${killedBy}`);
    assert.equal(code, 0, `start ${i}`);
  }
});

test('the token can come from the environment and never shows in the log', async () => {
  const api = await startProxy({ env: { ORVO_PROXY_TOKEN: 'env-secret' } });
  assert.equal((await request(api.port, 'GET', '/bindings')).status, 401);
  assert.equal((await request(api.port, 'GET', '/bindings', { token: 'env-secret' })).status, 200);
  api.child.kill('SIGTERM');
  await exitOf(api.child);
  assert.ok(!api.child.stderrText.includes('env-secret'));
  // The flag wins over the environment.
  const both = await startProxy({ env: { ORVO_PROXY_TOKEN: 'env-secret' }, token: 'flag-secret' });
  assert.equal((await request(both.port, 'GET', '/bindings', { token: 'flag-secret' })).status, 200);
  assert.equal((await request(both.port, 'GET', '/bindings', { token: 'env-secret' })).status, 401);
  both.child.kill('SIGTERM');
  await exitOf(both.child);
  assert.ok(!both.child.stderrText.includes('flag-secret'));
});

test('SIGTERM with two views closes them and exits 0', async () => {
  const api = await startProxy();
  const ports = [await bind(api, 'a', 0, { protocol: 'direct' }), await bind(api, 'b', 0, { protocol: 'direct' })];
  const started = Date.now();
  api.child.kill('SIGTERM');
  const { code } = await exitOf(api.child);
  assert.equal(code, 0);
  assert.ok(Date.now() - started < 3000);
  assert.equal(lines(api.child.stderrText).at(-1).replace(LINE, ''), 'orvo-proxy received signal=terminated');
  for (const p of ports) await assert.rejects(new Promise((res, rej) => {
    const s = net.connect(p, '127.0.0.1'); s.on('connect', () => { s.destroy(); res(); }); s.on('error', rej);
  }));
});

test('POST /shutdown replies, closes the views and exits 0', async () => {
  const api = await startProxy({ token: 't' });
  await bind(api, 'a', 0, { protocol: 'direct' });
  const r = await request(api.port, 'POST', '/shutdown', { token: 't' });
  assert.equal(r.status, 200);
  assert.equal(r.body, '{"status":"shutting_down"}\n');
  assert.equal((await exitOf(api.child)).code, 0);
});

test('a second signal during shutdown changes nothing', async () => {
  const api = await startProxy();
  await bind(api, 'a', 0, { protocol: 'direct' });
  api.child.kill('SIGTERM');
  api.child.kill('SIGINT');
  assert.equal((await exitOf(api.child)).code, 0);
  const out = lines(api.child.stderrText).map((l) => l.replace(LINE, ''));
  assert.equal(out.filter((l) => l.startsWith('orvo-proxy received signal=')).length, 1);
});

// A broker with `views` views, each with one request that waits on a peer that never answers;
// stopped as `how` says, it must take one close grace in all, not one per busy view. The removal
// of one of the views races the stop.
async function stopBusyBroker(how, views) {
  const held = [];
  const silent = net.createServer((s) => { s.on('error', () => {}); held.push(s); });
  await new Promise((r) => silent.listen(0, '127.0.0.1', r));
  const get = `GET http://127.0.0.1:${silent.address().port}/ HTTP/1.1\r\nHost: x\r\n\r\n`;
  const clients = [];
  try {
    const api = await startProxy({ token: 't' });
    for (let i = 0; i < views; i++) {
      const port = await bind(api, `busy-${i}`, 0, { protocol: 'direct' });
      const c = net.connect(port, '127.0.0.1', () => c.write(get));
      c.on('error', () => {});
      clients.push(c);
    }
    assert.ok(await until(() => held.length >= views, 10000), `${how}: requests did not arrive`);
    const started = Date.now();
    const removal = request(api.port, 'DELETE', '/bindings/busy-0', { token: 't' }).catch(() => null);
    if (how === 'SIGTERM') {
      api.child.kill('SIGTERM');
    } else {
      assert.equal((await request(api.port, 'POST', '/shutdown', { token: 't' })).status, 200);
    }
    const { code } = await exitOf(api.child, 15000);
    assert.equal(code, 0, how);
    const took = Date.now() - started;
    // Answered or cut by the exit, whichever came first; either way the broker stayed sound.
    const removed = await removal;
    if (removed) assert.equal(removed.status, 200, how);
    assert.doesNotMatch(api.child.stderrText, /Sanitizer|runtime error|terminate called/, how);
    return took;
  } finally {
    for (const c of clients) c.destroy();
    for (const s of held) s.destroy();
    silent.close();
  }
}

test('shutdown closes busy views all at once, by signal and by POST /shutdown', async () => {
  // Each view's close waits out the 3 s grace for its request. Closed all at once, they take one
  // grace in all; had any close waited for another, they would take at least two.
  const graceMs = 3000;
  const hows = ['SIGTERM', 'POST /shutdown'];
  const took = await Promise.all(hows.map((how) => stopBusyBroker(how, 10)));
  for (const [i, how] of hows.entries()) {
    assert.ok(took[i] < 2 * graceMs, `${how}: the shutdown took ${took[i]} ms`);
  }
});
