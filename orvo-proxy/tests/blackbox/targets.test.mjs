// How a view reads the host and port a client asks for: strictly, whatever upstream proxy reads
// them after it, so that a target the loop guard passes is the one the upstream reaches.
// Loopback only; every wait is bounded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  startProxy, stopChild, bind, makeCA, workDir, startOrigin, startTinyproxy, startStunnel,
  startMicrosocks, descriptors, until, request, replyHead,
} from './helpers.mjs';

const dir = workDir();
let api, origin, tiny, stunnel, socks;

before(async () => {
  const pki = await makeCA(dir);
  api = await startProxy({ env: { SSL_CERT_FILE: pki.ca } });
  origin = await startOrigin();
  tiny = await startTinyproxy(dir);
  stunnel = await startStunnel(dir, pki, tiny.port);
  socks = await startMicrosocks();
});

after(async () => {
  for (const c of [api, tiny, stunnel, socks]) if (c) await stopChild(c.child);
  origin?.close();
});

// The upstreams that read a target loosely after the broker come first.
const upstreams = () => ({
  http: { protocol: 'http', host: '127.0.0.1', port: tiny.port },
  'https (stunnel in front of tinyproxy)': { protocol: 'https', host: '127.0.0.1', port: stunnel.port },
  socks5: { protocol: 'socks5', host: '127.0.0.1', port: socks.port },
  direct: { protocol: 'direct' },
});

const statusLine = (head) => head.slice(0, head.indexOf('\r\n') >>> 0);

// Spellings of 127.0.0.1 and a port that a loose reader takes for that port.
function loopSpellings(port) {
  return [
    `127.0.0.1:${port + 65536}`,
    `127.0.0.1:-${65536 - port}`,
    `127.0.0.1:${port}abc`,
    `127.0.0.1:${port}/`,
    `127.0.0.1:${port}.`,
    `127.0.0.1:${port}?x`,
    `a@127.0.0.1:${port}`,
    `127.0.0.1:${port + 2 ** 32}`,
    `127.0.0.1:+${port}`,
    `127.0.0.1:`,
    `[127.0.0.1]:${port}`,
    `127.0.0.1:${port}:${port}`,
  ];
}

test('a CONNECT target that is not plainly host:port is refused with 400 on every upstream', async () => {
  // Every case is tried before the outcome is compared, so that a failure shows all that differ.
  const wrong = [];
  for (const [kind, upstream] of Object.entries(upstreams())) {
    const view = await bind(api, `connect-${kind}`, 0, upstream);
    for (const [what, port] of [['control port', api.port], ['own view', view]]) {
      // Written plainly, the target is the loop it is.
      const cases = [...loopSpellings(port).map((t) => [t, 'HTTP/1.1 400 Bad Request']),
        [`127.0.0.1:${port}`, 'HTTP/1.1 508 Loop Detected']];
      for (const [target, status] of cases) {
        const got = statusLine(await replyHead(view, `CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n`));
        if (got !== status) wrong.push(`${kind}, ${what}: ${target}: ${got}, not ${status}`);
      }
    }
  }
  assert.deepEqual(wrong, []);
  assert.equal((await request(api.port, 'GET', '/health')).status, 200);
});

test('CONNECTs nested through a view\'s own port get nowhere', async () => {
  for (const kind of ['http', 'https (stunnel in front of tinyproxy)']) {
    const view = await bind(api, `nest-${kind}`, 0, upstreams()[kind]);
    const baseline = descriptors(api.child.pid);
    for (const target of [...loopSpellings(view), `127.0.0.1:${view}`]) {
      // Each CONNECT that opens a tunnel gets the next one sent through it, up to 10 deep.
      const s = net.connect(view, '127.0.0.1');
      s.on('error', () => {});
      let depth = 0;
      let refused = '';
      let buffer = '';
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, 15000);
        const send = () => s.write(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n`);
        s.on('connect', send);
        s.on('data', (d) => {
          buffer += d.toString('latin1');
          const end = buffer.indexOf('\r\n\r\n');
          if (end < 0) return;
          const head = buffer.slice(0, end);
          buffer = buffer.slice(end + 4);
          if (head.startsWith('HTTP/1.1 200 ') && depth < 10) {
            depth++;
            send();
            return;
          }
          refused = statusLine(head);
          clearTimeout(timer);
          resolve();
        });
        s.on('close', () => { clearTimeout(timer); resolve(); });
      });
      s.destroy();
      assert.equal(depth, 0, `${kind}: ${target} nested ${depth} deep`);
      assert.match(refused, /^HTTP\/1\.1 (400|508) /, `${kind}: ${target}`);
    }
    assert.ok(await until(() => descriptors(api.child.pid) <= baseline, 2000),
      `${kind}: descriptors ${descriptors(api.child.pid)}, baseline ${baseline}`);
  }
});

test('a plain request\'s port is read strictly, in the URL and in Host; what goes on is what was read', async () => {
  const port = origin.address().port;
  for (const [kind, upstream] of Object.entries(upstreams())) {
    const view = await bind(api, `plain-${kind}`, 0, upstream);
    const bad = [`127.0.0.1:${port + 65536}`, `127.0.0.1:${port + 2 ** 32}`, `127.0.0.1:-${65536 - port}`,
      `a@127.0.0.1:${port}`, `127.0.0.1:${port}abc`, '127.0.0.1:0', `127.0.0.1:${port}.`];
    for (const authority of bad) {
      const forms = {
        'absolute form': `GET http://${authority}/hello HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`,
        Host: `GET /hello HTTP/1.1\r\nHost: ${authority}\r\nConnection: close\r\n\r\n`,
      };
      for (const [form, text] of Object.entries(forms)) {
        // The URL parser may refuse the worst of these already; either way nothing goes on.
        assert.equal(statusLine(await replyHead(view, text)), 'HTTP/1.1 400 Bad Request', `${kind}: ${form} ${authority}`);
      }
    }
    const twoHosts = `GET /hello HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nHost: 127.0.0.1:${api.port}\r\nConnection: close\r\n\r\n`;
    assert.equal(statusLine(await replyHead(view, twoHosts)), 'HTTP/1.1 400 Bad Request', `${kind}: two Host headers`);

    // A target that reads soundly goes on in the form the broker read: the number 127.1 as the
    // address it is, the port without its leading zeros.
    const s = net.connect(view, '127.0.0.1');
    s.on('error', () => {});
    s.write(`GET http://127.1:0${port}/headers?a=1 HTTP/1.1\r\nHost: elsewhere\r\nConnection: close\r\n\r\n`);
    let text = '';
    for await (const d of s) text += d;
    assert.match(text, /^HTTP\/1\.1 200 OK\r\n/, kind);
    const seen = JSON.parse(text.slice(text.indexOf('\r\n\r\n') + 4));
    assert.equal(seen.headers.host, `127.0.0.1:${port}`, kind);
    assert.equal(seen.url.endsWith('/headers?a=1'), true, `${kind}: ${seen.url}`);
  }
});
