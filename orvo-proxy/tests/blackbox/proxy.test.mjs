// Traffic through a view's local proxy over every upstream kind, against real proxies.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startProxy, stopChild, request, bind, curl, makeCA, workDir, startTlsEcho, startOrigin,
  startTinyproxy, startStunnel, startMicrosocks, connectTunnel, tlsEchoThrough, startTcpServer,
  readAll, readBody, freePort, waitForPort,
} from './helpers.mjs';

const dir = workDir();
let pki, api, echo, origin, secureOrigin, tiny, tinyAuth, stunnel, socks, socksAuth;

before(async () => {
  pki = await makeCA(dir);
  // The broker trusts the test CA through the usual OpenSSL variable, not the system store.
  api = await startProxy({ env: { SSL_CERT_FILE: pki.ca } });
  echo = await startTlsEcho(pki);
  origin = await startOrigin();
  secureOrigin = await startOrigin(pki);
  tiny = await startTinyproxy(dir);
  tinyAuth = await startTinyproxy(dir, { user: 'alice', password: 'wonder' });
  stunnel = await startStunnel(dir, pki, tiny.port);
  socks = await startMicrosocks();
  socksAuth = await startMicrosocks({ user: 'bob', password: 'builder' });
});

after(async () => {
  for (const c of [api, tiny, tinyAuth, stunnel, socks, socksAuth]) if (c) await stopChild(c.child);
  for (const s of [echo, origin, secureOrigin]) s?.close();
});

const upstreams = () => ({
  direct: { protocol: 'direct' },
  http: { protocol: 'http', host: '127.0.0.1', port: tiny.port },
  'http with auth': { protocol: 'HTTP', host: '127.0.0.1', port: tinyAuth.port, username: 'alice', password: 'wonder' },
  https: { protocol: 'https', host: '127.0.0.1', port: stunnel.port },
  socks5: { protocol: 'socks5', host: '127.0.0.1', port: socks.port },
  'socks5 with auth': { protocol: 'Socks5', host: '127.0.0.1', port: socksAuth.port, username: 'bob', password: 'builder' },
});

describe('each upstream kind', () => {
  for (const kind of ['direct', 'http', 'http with auth', 'https', 'socks5', 'socks5 with auth']) {
    test(`${kind}: CONNECT to a TLS echo server`, async () => {
      const port = await bind(api, `view-${kind}`, 0, upstreams()[kind]);
      const { head, socket } = await connectTunnel(port, `127.0.0.1:${echo.address().port}`);
      assert.equal(head, 'HTTP/1.1 200 Connection Established\r\n\r\n');
      const { got, tls } = await tlsEchoThrough(socket, pki, `ping through ${kind}`);
      assert.equal(got, `ping through ${kind}`);
      tls.destroy();
    });

    test(`${kind}: plain HTTP requests are forwarded`, async () => {
      const port = await bind(api, `view-${kind}`, 0, upstreams()[kind]);
      const url = `http://127.0.0.1:${origin.address().port}/hello`;
      const r = await curl(['-i', '-x', `http://127.0.0.1:${port}`, url]);
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /^HTTP\/1\.1 200 OK\r\n/);
      assert.match(r.stdout, /\r\nX-Multi: one\r\n/i);
      // tinyproxy (behind the http and https kinds) keeps one value per header name itself.
      if (!kind.startsWith('http')) assert.match(r.stdout, /\r\nX-Multi: two\r\n/i);
      assert.ok(r.stdout.endsWith('\r\n\r\nhello from origin\n'), r.stdout);
      // An upload streams through as it came.
      const body = 'x'.repeat(300000);
      const file = join(dir, 'upload.txt');
      writeFileSync(file, body);
      const up = await curl(['-x', `http://127.0.0.1:${port}`, '--data-binary', `@${file}`, '-H', 'Content-Type: text/plain',
        `http://127.0.0.1:${origin.address().port}/echo`]);
      assert.equal(up.stdout.length, body.length);
    });

    test(`${kind}: HTTPS through the tunnel with curl`, async () => {
      const port = await bind(api, `view-${kind}`, 0, upstreams()[kind]);
      const r = await curl(['--cacert', pki.ca, '-x', `http://127.0.0.1:${port}`,
        `https://127.0.0.1:${secureOrigin.address().port}/hello`]);
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'hello from origin\n');
    });
  }

  test('a host name target travels to SOCKS5 and HTTP proxies as a name', async () => {
    for (const kind of ['socks5 with auth', 'http']) {
      const port = await bind(api, `view-name-${kind}`, 0, upstreams()[kind]);
      const { head, socket } = await connectTunnel(port, `localhost:${echo.address().port}`);
      assert.equal(head, 'HTTP/1.1 200 Connection Established\r\n\r\n', kind);
      const { got, tls } = await tlsEchoThrough(socket, pki, 'by name');
      assert.equal(got, 'by name');
      tls.destroy();
    }
  });

  test('wrong upstream credentials give 502', async () => {
    const cases = [
      { protocol: 'socks5', host: '127.0.0.1', port: socksAuth.port, username: 'bob', password: 'nope' },
      { protocol: 'http', host: '127.0.0.1', port: tinyAuth.port },
    ];
    for (const upstream of cases) {
      const port = await bind(api, 'view-bad-auth', 0, upstream);
      const { head, socket } = await connectTunnel(port, `127.0.0.1:${echo.address().port}`);
      assert.match(head, /^HTTP\/1\.1 502 Bad Gateway\r\n/);
      assert.equal(await readBody(head, socket), 'connect upstream failed\n');
    }
  });
});

describe('forwarding details', () => {
  let port;
  before(async () => { port = await bind(api, 'details', 0, { protocol: 'direct' }); });

  test('origin-form request goes to its Host over plain HTTP', async () => {
    const r = await curl(['-H', `Host: 127.0.0.1:${origin.address().port}`, `http://127.0.0.1:${port}/headers?q=1`]);
    const seen = JSON.parse(r.stdout);
    assert.equal(seen.url, '/headers?q=1');
    assert.equal(seen.headers.host, `127.0.0.1:${origin.address().port}`);
  });

  test('headers go on as they came', async () => {
    const r = await curl(['-x', `http://127.0.0.1:${port}`, '-H', 'X-Custom: a', '-H', 'x-lower-case: b',
      `http://127.0.0.1:${origin.address().port}/headers`]);
    const seen = JSON.parse(r.stdout);
    assert.equal(seen.headers['x-custom'], 'a');
    assert.equal(seen.headers['x-lower-case'], 'b');
    assert.equal(seen.url, '/headers');
  });

  test('a redirect goes back to the view as it came, cookie included', async () => {
    const r = await curl(['-i', '-x', `http://127.0.0.1:${port}`, `http://127.0.0.1:${origin.address().port}/redirect`]);
    assert.match(r.stdout, /^HTTP\/1\.1 302 Found\r\n/);
    assert.match(r.stdout, /\r\nLocation: \/hello\r\n/i);
    assert.match(r.stdout, /\r\nSet-Cookie: sid=abc\r\n/i);
  });

  test('a chunked origin body arrives whole', async () => {
    const r = await curl(['-x', `http://127.0.0.1:${port}`, `http://127.0.0.1:${origin.address().port}/stream`]);
    assert.equal(r.stdout, 'z'.repeat(200000));
  });

  test('an absolute https URL is fetched over TLS by the broker', async () => {
    const s = net.connect(port, '127.0.0.1');
    s.write(`GET https://localhost:${secureOrigin.address().port}/hello HTTP/1.1\r\n` +
      `Host: localhost:${secureOrigin.address().port}\r\nConnection: close\r\n\r\n`);
    const text = await readAll(s);
    assert.match(text, /^HTTP\/1\.1 200 OK\r\n/);
    assert.ok(text.endsWith('hello from origin\n'));
  });

  test('requests to the broker\'s own ports are refused instead of looping', async () => {
    for (const target of [`http://127.0.0.1:${port}/`, `http://localhost:${api.port}/health`]) {
      const r = await curl(['-i', '-x', `http://127.0.0.1:${port}`, target]);
      assert.match(r.stdout, /^HTTP\/1\.1 508 /, target);
    }
    const direct = await curl(['-i', `http://127.0.0.1:${port}/`]);
    assert.match(direct.stdout, /^HTTP\/1\.1 508 /);
    const { head } = await connectTunnel(port, `127.0.0.1:${port}`);
    assert.match(head, /^HTTP\/1\.1 508 /);
  });

  test('CONNECT failures and unknown protocols give 502', async () => {
    const closed = await startTcpServer(() => {});
    const closedPort = closed.address().port;
    await new Promise((r) => closed.close(r));
    const { head, socket } = await connectTunnel(port, `127.0.0.1:${closedPort}`);
    assert.match(head, /^HTTP\/1\.1 502 Bad Gateway\r\n/);
    assert.match(head, /\r\nContent-Type: text\/plain; charset=utf-8\r\n/);
    assert.match(head, /\r\nX-Content-Type-Options: nosniff\r\n/);
    assert.equal(await readBody(head, socket), 'connect upstream failed\n');

    const ftp = await bind(api, 'ftp-view', 0, { protocol: 'ftp', host: '127.0.0.1', port: 21 });
    const r = await curl(['-i', '-x', `http://127.0.0.1:${ftp}`, `http://127.0.0.1:${origin.address().port}/hello`]);
    assert.match(r.stdout, /^HTTP\/1\.1 502 /);
    assert.ok(r.stdout.endsWith('request upstream failed\n'));
  });

  test('bytes sent early and half-closes pass through the tunnel', async () => {
    // The server greets first and answers only after the client's end of input.
    const server = await startTcpServer((s) => {
      s.write('hello!');
      let got = '';
      s.on('data', (d) => { got += d; });
      s.on('end', () => s.end(`got ${got}`));
    });
    const { head, socket } = await connectTunnel(port, `127.0.0.1:${server.address().port}`, { early: 'early-' });
    assert.equal(head, 'HTTP/1.1 200 Connection Established\r\n\r\n');
    socket.end('late');
    assert.equal(await readAll(socket), 'hello!got early-late');
    server.close();
  });
});

describe('changing bindings while traffic flows', () => {
  test('rebinding keeps open tunnels; the next request uses the new upstream', async () => {
    const port = await bind(api, 'moving', 0, { protocol: 'direct' });
    const { socket } = await connectTunnel(port, `127.0.0.1:${echo.address().port}`);
    const { got, tls: open } = await tlsEchoThrough(socket, pki, 'before');
    assert.equal(got, 'before');
    // Same port, an upstream that refuses us: new CONNECTs fail, the open tunnel still echoes.
    await bind(api, 'moving', port, { protocol: 'socks5', host: '127.0.0.1', port: socksAuth.port, username: 'x', password: 'y' });
    const refused = await connectTunnel(port, `127.0.0.1:${echo.address().port}`);
    assert.match(refused.head, /^HTTP\/1\.1 502 /);
    const again = await new Promise((resolve) => {
      open.removeAllListeners('data');
      open.once('data', (d) => resolve(String(d)));
      open.write('after');
    });
    assert.equal(again, 'after');
    open.destroy();
    // Deleting the binding closes the listener.
    await request(api.port, 'DELETE', '/bindings/moving');
    const r = await curl(['-x', `http://127.0.0.1:${port}`, `http://127.0.0.1:${origin.address().port}/hello`]);
    assert.notEqual(r.code, 0);
  });

  test('a move to a new port serves the new upstream at once, while the old listener closes', async () => {
    const oldPort = await bind(api, 'moved', 0, { protocol: 'direct' });
    // A response that never ends keeps the old listener's graceful close waiting.
    const stalled = await startTcpServer((s) => {
      s.once('data', () => s.write('HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart'));
    });
    const slow = net.connect(oldPort, '127.0.0.1');
    slow.on('error', () => {});
    slow.write(`GET http://127.0.0.1:${stalled.address().port}/ HTTP/1.1\r\nHost: x\r\n\r\n`);
    await new Promise((resolve) => slow.once('data', resolve));

    const newPort = await freePort();
    const refusing = { protocol: 'socks5', host: '127.0.0.1', port: socksAuth.port, username: 'x', password: 'y' };
    const moving = request(api.port, 'PUT', '/bindings/moved',
      { body: JSON.stringify({ localPort: newPort, upstream: refusing }), token: api.token });
    await waitForPort(newPort, 'the new listener');
    // The old upstream would fetch the page; the new one refuses us.
    const r = await curl(['-o', '/dev/null', '-w', '%{http_code}', '-x', `http://127.0.0.1:${newPort}`,
      `http://127.0.0.1:${origin.address().port}/hello`]);
    assert.equal(r.stdout, '502');
    assert.equal((await moving).status, 200);
    slow.destroy();
    stalled.close();
    await request(api.port, 'DELETE', '/bindings/moved', { token: api.token });
  });
});
