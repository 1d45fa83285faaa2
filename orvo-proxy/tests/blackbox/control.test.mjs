// The control API of the built program, driven over loopback.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startProxy, stopChild, request, bind } from './helpers.mjs';

const TOKEN = 's3cret-token';

describe('control API with a token', () => {
  let api;
  before(async () => { api = await startProxy({ token: TOKEN }); });
  after(async () => { await stopChild(api.child); });

  test('health answers without a token, any method', async () => {
    for (const method of ['GET', 'POST']) {
      const r = await request(api.port, method, '/health');
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], 'application/json');
      assert.match(r.body, /^\{"bindings":\d+,"ok":true,"uptimeMs":\d+,"version":"0\.1\.0"\}\n$/);
    }
  });

  test('every other route wants the exact bearer token', async () => {
    const unauthorized = '{"code":"unauthorized","message":"unauthorized"}\n';
    const cases = [
      { headers: {}, status: 401 },
      { headers: { Authorization: `bearer ${TOKEN}` }, status: 401 },
      { headers: { Authorization: `Bearer ${TOKEN}x` }, status: 401 },
      { headers: { Authorization: `Bearer  ${TOKEN}` }, status: 401 },
      { headers: { authorization: `Bearer ${TOKEN}` }, status: 200 },
    ];
    for (const c of cases) {
      const r = await request(api.port, 'GET', '/bindings', { headers: c.headers });
      assert.equal(r.status, c.status, JSON.stringify(c.headers));
      if (c.status === 401) assert.equal(r.body, unauthorized);
    }
    for (const [method, path] of [['PUT', '/bindings/v'], ['DELETE', '/bindings/v'], ['POST', '/shutdown']]) {
      const r = await request(api.port, method, path, { body: '{}' });
      assert.equal(r.status, 401, `${method} ${path}`);
      assert.equal(r.body, unauthorized);
    }
  });

  test('unknown paths get the plain 404 before any token check', async () => {
    const r = await request(api.port, 'GET', '/nope');
    assert.equal(r.status, 404);
    assert.equal(r.body, '404 page not found\n');
    assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
  });

  test('a foreign Host is refused (DNS rebinding)', async () => {
    for (const host of ['evil.example', `evil.example:${api.port}`, `127.0.0.1:${api.port + 1}`]) {
      const r = await request(api.port, 'GET', '/health', { headers: { Host: host } });
      assert.equal(r.status, 403, host);
    }
    const ok = await request(api.port, 'GET', '/health', { headers: { Host: `localhost:${api.port}` } });
    assert.equal(ok.status, 200);
  });

  test('view id, method and body checks in order', async () => {
    const t = { token: TOKEN };
    const cases = [
      ['GET', '/bindings/', undefined, 400, '{"code":"invalid_view_id","message":"invalid viewId"}\n'],
      ['PUT', '/bindings/a%2Fb', '{}', 400, '{"code":"invalid_view_id","message":"invalid viewId"}\n'],
      ['PUT', '/bindings/a/b', '{}', 400, '{"code":"invalid_view_id","message":"invalid viewId"}\n'],
      ['GET', '/bindings/x', undefined, 405, '{"code":"method_not_allowed","message":"method not allowed"}\n'],
      ['POST', '/bindings', undefined, 405, '{"code":"method_not_allowed","message":"method not allowed"}\n'],
      ['GET', '/shutdown', undefined, 405, '{"code":"method_not_allowed","message":"method not allowed"}\n'],
      ['PUT', '/bindings/x', '', 400, '{"code":"invalid_json","message":"invalid json"}\n'],
      ['PUT', '/bindings/x', '{"localPort":"80"}', 400, '{"code":"invalid_json","message":"invalid json"}\n'],
      ['PUT', '/bindings/x', '{"localPort":0', 400, '{"code":"invalid_json","message":"invalid json"}\n'],
    ];
    for (const [method, path, body, status, reply] of cases) {
      const r = await request(api.port, method, path, { body, ...t });
      assert.equal(r.status, status, `${method} ${path} ${body}`);
      assert.equal(r.body, reply, `${method} ${path} ${body}`);
    }
  });

  test('bind, rebind on the same port, move to a new port, remove', async () => {
    const upstream = { protocol: 'socks5', host: '127.0.0.1', port: 1080, username: 'user', password: 'pw' };
    let r = await request(api.port, 'PUT', '/bindings/view-a', { token: TOKEN,
      body: JSON.stringify({ localPort: 0, upstream }) });
    assert.equal(r.status, 200);
    const first = JSON.parse(r.body);
    assert.equal(r.body, `{"localPort":${first.localPort},"status":"ready","viewId":"view-a"}\n`);
    assert.ok(first.localPort > 0);
    assert.ok(!r.body.includes('pw') && !r.body.includes('user'));

    r = await request(api.port, 'GET', '/bindings', { token: TOKEN });
    assert.equal(r.body, `{"bindings":[{"viewId":"view-a","localPort":${first.localPort},"upstream":` +
      '{"protocol":"socks5","host":"127.0.0.1","port":1080,"hasAuth":true}}]}\n');

    // Same port, other upstream: the listener stays.
    const again = await bind(api, 'view-a', first.localPort, { protocol: 'http', host: '127.0.0.1', port: 3128 });
    assert.equal(again, first.localPort);
    r = await request(api.port, 'GET', '/bindings', { token: TOKEN });
    assert.match(r.body, /"protocol":"http","host":"127.0.0.1","port":3128,"hasAuth":false/);

    // Port 0 again: a new listener, the old one is closed.
    const moved = await bind(api, 'view-a', 0, { protocol: 'direct' });
    assert.notEqual(moved, first.localPort);
    await assert.rejects(connectOnce(first.localPort));
    await connectOnce(moved);

    r = await request(api.port, 'DELETE', '/bindings/view-a', { token: TOKEN });
    assert.equal(r.status, 200);
    assert.equal(r.body, '{"status":"removed","viewId":"view-a"}\n');
    await assert.rejects(connectOnce(moved));
    r = await request(api.port, 'DELETE', '/bindings/never-bound', { token: TOKEN });
    assert.equal(r.body, '{"status":"removed","viewId":"never-bound"}\n');
  });

  test('a taken or impossible port fails the listener and changes nothing', async () => {
    const port = await bind(api, 'holder', 0, { protocol: 'direct' });
    const before = await bind(api, 'other', 0, { protocol: 'direct' });
    for (const localPort of [port, 70000, -1]) {
      const r = await request(api.port, 'PUT', '/bindings/other', { token: TOKEN,
        body: JSON.stringify({ localPort, upstream: { protocol: 'http', host: 'x', port: 1 } }) });
      assert.equal(r.status, 502, String(localPort));
      const body = JSON.parse(r.body);
      assert.equal(body.code, 'listener_start_failed');
      if (localPort === port) assert.match(body.message, /address already in use/i);
      else assert.match(body.message, /invalid port/);
    }
    const r = await request(api.port, 'GET', '/bindings', { token: TOKEN });
    const other = JSON.parse(r.body).bindings.find((b) => b.viewId === 'other');
    assert.equal(other.localPort, before);
    assert.equal(other.upstream.protocol, 'direct');
    await connectOnce(before);
  });

  test('view ids keep any character and are written with safe escapes', async () => {
    const port = await bind(api, '<view & co>', 0, {});
    const r = await request(api.port, 'GET', '/bindings', { token: TOKEN });
    assert.ok(r.body.includes(`{"viewId":"\\u003cview \\u0026 co\\u003e","localPort":${port},`), r.body);
  });
});

describe('control API without a token', () => {
  let api;
  before(async () => { api = await startProxy(); });
  after(async () => { await stopChild(api.child); });

  test('every route answers without authorization', async () => {
    assert.equal((await request(api.port, 'GET', '/bindings')).body, '{"bindings":[]}\n');
    for (let i = 0; i < 3; i++) await bind(api, `v${i}`, 0, { protocol: 'direct' });
    const h1 = JSON.parse((await request(api.port, 'GET', '/health')).body);
    assert.equal(h1.bindings, 3);
    await new Promise((r) => setTimeout(r, 20));
    const h2 = JSON.parse((await request(api.port, 'GET', '/health')).body);
    assert.ok(h2.uptimeMs > h1.uptimeMs);
    // Only a localPort: a direct upstream.
    const r = await request(api.port, 'PUT', '/bindings/bare', { body: '{"localPort":0}' });
    assert.equal(r.status, 200);
    const list = JSON.parse((await request(api.port, 'GET', '/bindings')).body);
    const bare = list.bindings.find((b) => b.viewId === 'bare');
    assert.deepEqual(bare.upstream, { protocol: '', host: '', port: 0, hasAuth: false });
  });
});

function connectOnce(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(); });
    s.on('error', reject);
  });
}

