// What a hostile local client can do to the broker's descriptors and memory: requests that would
// reach the broker itself, and clients that hang up while their request waits on a silent peer.
// (The caps on connections and a full descriptor table: limits.test.mjs.) Every wait is bounded
// by real time.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  startProxy, stopChild, request, bind, descriptors, residentKiB, until, replyHead,
} from './helpers.mjs';

const started = [];
// A sanitized broker's freed memory is held back to catch its reuse, so its resident memory tells
// nothing about the broker's own; the release run checks that.
const SANITIZED = process.env.ORVO_PROXY_SANITIZED === '1';
after(async () => { for (const c of started) await stopChild(c.child); });

async function broker(options) {
  const api = await startProxy(options);
  started.push(api);
  return api;
}

// Sends raw request bytes and returns the reply's status line, or fails after `ms`.
async function statusOf(port, text, ms = 10000) {
  const head = await replyHead(port, text, ms);
  return head.slice(0, head.indexOf('\r\n') >>> 0);
}

// A peer that accepts and then never reads, writes or closes.
async function silentPeer() {
  const held = [];
  const server = net.createServer({ allowHalfOpen: true, pauseOnConnect: true }, (s) => {
    s.on('error', () => {});
    held.push(s);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    accepted: () => held.length,
    close: () => { for (const s of held) s.destroy(); server.close(); },
  };
}

test('requests that would reach the broker itself are refused, however the address is spelt', async () => {
  // A small descriptor table: a loop would fill it at once. The name resolves through a hosts
  // file of the test's own, like any name a page can point at this machine.
  const api = await broker({ nofile: 151, hosts: '127.0.0.1 loop.example\n' });
  const pid = api.child.pid;
  const view = await bind(api, 'direct', 0, { protocol: 'direct' });
  const own = [view, api.port];
  // Views whose upstream proxy is the broker itself.
  const viaSelf = [
    await bind(api, 'http-self', 0, { protocol: 'http', host: 'loop.example', port: view }),
    await bind(api, 'socks-self', 0, { protocol: 'socks5', host: '127.1', port: api.port }),
  ];
  const baseline = descriptors(pid);

  const hosts = ['127.1', '2130706433', '0', '0.0.0.0', 'loop.example', '[::ffff:127.0.0.1]', '[::1]'];
  for (const port of own) {
    for (const host of hosts) {
      const target = `${host}:${port}`;
      const forms = {
        'origin form': `GET / HTTP/1.1\r\nHost: ${target}\r\nConnection: close\r\n\r\n`,
        'absolute form': `GET http://${target}/ HTTP/1.1\r\nHost: ${target}\r\nConnection: close\r\n\r\n`,
        CONNECT: `CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n`,
      };
      for (const [form, text] of Object.entries(forms)) {
        assert.equal(await statusOf(view, text), 'HTTP/1.1 508 Loop Detected', `${form} ${target}`);
      }
    }
  }
  for (const port of viaSelf) {
    assert.equal(await statusOf(port, 'GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n'),
      'HTTP/1.1 508 Loop Detected');
    assert.equal(await statusOf(port, 'CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n'),
      'HTTP/1.1 508 Loop Detected');
  }
  assert.equal((await request(api.port, 'GET', '/health')).status, 200);
  assert.ok(await until(() => descriptors(pid) <= baseline, 1000),
    `descriptors: ${descriptors(pid)}, baseline ${baseline}`);
});

// One kind of request that waits on a silent peer forever unless its client's hang-up ends it.
function hangUpCases(silent) {
  const get = `GET http://127.0.0.1:${silent.port}/ HTTP/1.1\r\nHost: 127.0.0.1:${silent.port}\r\n\r\n`;
  const post = `POST http://127.0.0.1:${silent.port}/ HTTP/1.1\r\nHost: 127.0.0.1:${silent.port}\r\n` +
    'Content-Length: 5\r\n\r\nhello';
  const connect = `CONNECT 127.0.0.1:${silent.port} HTTP/1.1\r\nHost: 127.0.0.1:${silent.port}\r\n\r\n`;
  const viaSilentProxy = (protocol) => ({ protocol, host: '127.0.0.1', port: silent.port });
  return [
    { name: 'GET to a silent origin', upstream: { protocol: 'direct' }, text: get },
    { name: 'POST with its body to a silent origin', upstream: { protocol: 'direct' }, text: post },
    { name: 'GET through a silent HTTP proxy', upstream: viaSilentProxy('http'), text: get },
    { name: 'GET through a silent SOCKS5 proxy', upstream: viaSilentProxy('socks5'), text: get },
    { name: 'CONNECT through a silent HTTP proxy', upstream: viaSilentProxy('http'), text: connect },
    { name: 'CONNECT through a silent SOCKS5 proxy', upstream: viaSilentProxy('socks5'), text: connect },
  ];
}

// Opens `count` clients that send `text` and then waits until the silent peer has been reached
// for each of them.
async function openWaiting(silent, port, text, count) {
  const before = silent.accepted();
  const clients = [];
  for (let i = 0; i < count; i++) {
    const s = net.connect(port, '127.0.0.1', () => s.write(text));
    s.on('error', () => {});
    clients.push(s);
  }
  const engaged = await until(() => silent.accepted() >= before + count, 20000);
  assert.ok(engaged, `the silent peer was reached ${silent.accepted() - before} times for ${count} requests`);
  return clients;
}

test('clients that hang up take their requests and upstream connections with them', async () => {
  const silent = await silentPeer();
  const api = await broker({ nofile: 4096 });
  const pid = api.child.pid;
  const count = 150;
  try {
    for (const c of hangUpCases(silent)) {
      const port = await bind(api, 'hang-up', 0, c.upstream);
      // A first round brings the allocator to its working size; the second must end where the
      // first did.
      let baseline = descriptors(pid);
      for (const round of ['warm-up', 'measured']) {
        const memory = residentKiB(pid);
        const clients = await openWaiting(silent, port, c.text, count);
        for (const s of clients) s.destroy();
        // Freed with the clients' hang-ups: well before the exchange limit with an upstream
        // proxy (10 s), after which some of them would end anyway; those to an origin never
        // would.
        const freed = await until(() => descriptors(pid) <= baseline, 5000);
        assert.ok(freed, `${c.name} (${round}): ${descriptors(pid)} descriptors open, baseline ${baseline}`);
        if (round === 'measured' && !SANITIZED) {
          // Memory goes back to what the first round left. The allocator may keep a little
          // more; a request's own state is several times this allowance.
          const allowance = 3 * count;
          const back = await until(() => residentKiB(pid) - memory < allowance, 1000);
          assert.ok(back, `${c.name}: ${residentKiB(pid) - memory} KiB kept after ${count} requests`);
        }
        baseline = descriptors(pid);
      }
    }
  } finally {
    silent.close();
  }
});

test('a client that sends its next request while waiting is not taken for gone', async () => {
  // Answers each request after a while, so that the broker looks at the waiting client in between.
  const origin = net.createServer((s) => {
    s.on('error', () => {});
    let pending = '';
    s.on('data', (d) => {
      pending += d;
      for (let end; (end = pending.indexOf('\r\n\r\n')) >= 0;) {
        pending = pending.slice(end + 4);
        setTimeout(() => s.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok'), 300);
      }
    });
  });
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  const api = await broker({});
  try {
    const port = await bind(api, 'pipelined', 0, { protocol: 'direct' });
    const get = `GET http://127.0.0.1:${origin.address().port}/ HTTP/1.1\r\nHost: x\r\n\r\n`;
    const replies = await new Promise((resolve, reject) => {
      const s = net.connect(port, '127.0.0.1', () => s.write(get + get));
      let got = '';
      const timer = setTimeout(() => { s.destroy(); reject(new Error(`got only ${JSON.stringify(got)}`)); }, 10000);
      s.on('error', reject);
      s.on('data', (d) => {
        got += d;
        if (got.split('HTTP/1.1 200 OK').length === 3 && got.endsWith('ok')) {
          clearTimeout(timer);
          s.destroy();
          resolve(got);
        }
      });
    });
    assert.equal(replies.split('HTTP/1.1 200 OK').length, 3);
  } finally {
    origin.close();
  }
});

test('an upload that stops after a head near the limit costs little more than its head', async () => {
  // Takes every byte it is sent and never answers, so that nothing of a request waits on it.
  let received = 0;
  const sink = net.createServer((s) => {
    s.on('error', () => {});
    s.on('data', (d) => { received += d.length; });
  });
  await new Promise((r) => sink.listen(0, '127.0.0.1', r));
  const api = await broker({ nofile: 4096 });
  const pid = api.child.pid;
  // The sanitized broker is only checked for its handling of such heads, not for its memory.
  const count = SANITIZED ? 10 : 100;
  const batch = 10;
  const clients = [];
  try {
    const port = await bind(api, 'big-heads', 0, { protocol: 'direct' });
    // 16 fields of 65,000 bytes: just under the 1 MiB a head may take.
    const fields = Array.from({ length: 16 }, (_, i) => `X-Filler-${i}: ${'f'.repeat(65000)}\r\n`).join('');
    const head = `POST http://127.0.0.1:${sink.address().port}/ HTTP/1.1\r\nHost: x\r\n` +
      `Content-Length: 1000\r\n${fields}\r\n`;
    const memory = residentKiB(pid);
    // A few at a time, so that each head is in well within the time a head may take.
    while (clients.length < count) {
      for (let i = 0; i < batch; i++) {
        const s = net.connect(port, '127.0.0.1', () => s.write(`${head}a few`));
        s.on('error', () => {});
        clients.push(s);
      }
      // Every head has gone on to the sink: the requests now wait for the rest of their bodies.
      const forwarded = await until(() => received >= clients.length * fields.length, 10000);
      assert.ok(forwarded, `the sink received ${received} bytes of ${clients.length * fields.length}`);
    }
    if (!SANITIZED) {
      const perRequest = (residentKiB(pid) - memory) / count;
      const headKiB = head.length / 1024;
      assert.ok(perRequest < 1.5 * headKiB,
        `each waiting upload holds ${perRequest.toFixed(0)} KiB for a head of ${headKiB.toFixed(0)} KiB`);
    }
  } finally {
    for (const s of clients) s.destroy();
    sink.close();
  }
});
