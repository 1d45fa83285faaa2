// Shared fixtures of the black-box tests: the built orvo-proxy binary, real upstream proxies
// from Debian (tinyproxy, stunnel4, microsocks, dante), a test CA and local origin servers.
// Loopback only.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, readdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import dgram from 'node:dgram';
import http from 'node:http';
import https from 'node:https';
import tls from 'node:tls';
import { setTimeout as sleep } from 'node:timers/promises';

export const BIN = process.env.ORVO_PROXY_BIN;
if (!BIN) throw new Error('ORVO_PROXY_BIN is not set');

// How long a program may take to start before a test gives up on it.
const START_LIMIT_MS = 60000;

const children = new Set();
process.on('exit', () => { for (const c of children) { try { c.kill('SIGKILL'); } catch {} } });

// The ports the kernel hands out itself (to listeners on port 0 and to outgoing connections).
const [EPHEMERAL_LOW] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);

// A port that is free now, for a program to listen on. It is picked below the range the kernel
// hands out itself: a port from that range could be taken, between this check and the program's
// listening, by any listener on port 0 or any connection (the views of a broker in a test running
// alongside, say), and the test would then talk to that instead.
export async function freePort() {
  const low = 10000;
  for (let tries = 0; tries < 1000; tries++) {
    const port = low + Math.floor(Math.random() * Math.max(1, EPHEMERAL_LOW - low));
    const free = await new Promise((resolve) => {
      const s = net.createServer();
      s.on('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free port');
}

// Waits until something listens on `port`; fails at once when `child`, the program that is to
// listen there, exits first. How soon a program is up is not what the tests check, and a loaded
// machine starts one in seconds, so the wait is bounded only against a program that never
// listens.
export async function waitForPort(port, what, child) {
  const end = Date.now() + START_LIMIT_MS;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1');
      c.on('connect', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    if (child && (child.exitCode !== null || child.signalCode !== null)) {
      throw new Error(`${what} ended before it listened on ${port}: ${child.stderrText}`);
    }
    if (Date.now() >= end) throw new Error(`${what} did not listen on ${port}`);
    await sleep(25);
  }
}

// The first line a child writes to its standard error; null when it ends without one.
export async function firstLine(child) {
  const line = () => (child.stderrText.includes('\n') ? child.stderrText.split('\n')[0] : null);
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  const end = Date.now() + START_LIMIT_MS;
  while (line() === null && !ended() && Date.now() < end) await sleep(25);
  return line();
}

export function spawnChild(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  child.stdoutText = '';
  child.stderrText = '';
  child.stdout.on('data', (d) => { child.stdoutText += d; });
  child.stderr.on('data', (d) => { child.stderrText += d; });
  // 'exit' can come before the last output has been read from the pipes; 'close' comes after.
  // A grandchild that kept the pipes open would hold 'close' back, so it is waited for only
  // briefly.
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    children.delete(child);
    const done = () => { clearTimeout(timer); resolve({ code, signal }); };
    const timer = setTimeout(done, 2000);
    if (child.stdout.closed && child.stderr.closed) done();
    else child.on('close', done);
  }));
  children.add(child);
  return child;
}

export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGKILL');
  await child.exited;
}

// Waits for a child's exit, failing after `ms`.
export async function exitOf(child, ms = 10000) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('process did not exit in time')), ms);
  });
  try {
    return await Promise.race([child.exited, limit]);
  } finally {
    clearTimeout(timer);
  }
}

export function workDir() {
  const dir = mkdtempSync(join(tmpdir(), 'orvo-bb-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function run(cmd, args, opts = {}) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout: 30000, maxBuffer: 64 << 20, ...opts }, (err, stdout, stderr) => {
      if (err && err.code === undefined) { reject(err); return; }
      resolve({ code: err ? err.code : 0, stdout, stderr });
    });
  });
}

// A CA and a server certificate for 127.0.0.1 and localhost, made with the OpenSSL CLI. The keys
// are P-256 ones: made at once, where an RSA key takes however long its search for primes does,
// which on a loaded machine is many seconds now and then.
export async function makeCA(dir) {
  const p = (f) => join(dir, f);
  const openssl = async (args) => {
    const r = await run('openssl', args);
    if (r.code !== 0) throw new Error(`openssl ${args[0]}: ${r.stderr}`);
  };
  const newKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  await openssl(['req', '-x509', ...newKey, '-days', '2', '-subj', '/CN=orvo test CA',
    '-keyout', p('ca.key'), '-out', p('ca.pem')]);
  await openssl(['req', ...newKey, '-subj', '/CN=127.0.0.1', '-keyout', p('server.key'), '-out', p('server.csr')]);
  writeFileSync(p('ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  await openssl(['x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', p('ext.cnf'), '-out', p('server.pem')]);
  return { ca: p('ca.pem'), cert: p('server.pem'), key: p('server.key'),
    caText: readFileSync(p('ca.pem')), certText: readFileSync(p('server.pem')), keyText: readFileSync(p('server.key')) };
}

// The command line that runs `cmd` with `hosts` as its /etc/hosts (and `resolvConf`, when given,
// as its /etc/resolv.conf), in a mount namespace of its own, so that names resolve the same on
// every machine; it execs, so the pid is the command's. `files` gets the paths of the files bound
// over the command's own; written to, they change what the command sees.
function withHosts(cmd, hosts, resolvConf, files = {}) {
  if (hosts === undefined && resolvConf === undefined) return cmd;
  const dir = workDir();
  const bound = [];
  if (hosts !== undefined) bound.push([join(dir, 'hosts'), '/etc/hosts', hosts]);
  if (resolvConf !== undefined) bound.push([join(dir, 'resolv.conf'), '/etc/resolv.conf', resolvConf]);
  let script = '';
  for (const [file, target, text] of bound) {
    files[target] = file;
    writeFileSync(file, text);
    // A temporary folder's path: nothing in it needs quoting beyond the single quotes.
    script += `mount --bind '${file}' ${target} && `;
  }
  return ['unshare', '-m', '--', 'sh', '-c', `${script}exec "$@"`, 'sh', ...cmd];
}

// `nofile` caps the broker's descriptors: a number is both the soft and the hard limit, so that
// it can't raise them itself; [soft, hard] gives them apart.
// `hosts` and `resolvConf` are the texts of a hosts file and a resolver configuration that the
// broker alone sees, in a mount namespace of its own, so that names resolve the same on every
// machine (`resolvConfFile` is the file the broker sees as its resolver configuration). Both
// launchers exec, so the child's pid is the broker's.
export async function startProxy({ args = [], env = {}, token, nofile, hosts, resolvConf } = {}) {
  const port = await freePort();
  const fullArgs = ['-control-addr', `127.0.0.1:${port}`, ...args];
  if (token !== undefined) fullArgs.push('-token', token);
  const files = {};
  let cmd = withHosts([BIN, ...fullArgs], hosts, resolvConf, files);
  if (nofile !== undefined) {
    const [soft, hard] = Array.isArray(nofile) ? nofile : [nofile, nofile];
    cmd = ['prlimit', `--nofile=${soft}:${hard}`, '--', ...cmd];
  }
  const child = spawnChild(cmd[0], cmd.slice(1), { env: { ...process.env, ...env } });
  await waitForPort(port, 'orvo-proxy', child);
  return { child, port, token, resolvConfFile: files['/etc/resolv.conf'] };
}

// Open descriptors and resident memory (KiB) of a process.
export function descriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}
export function residentKiB(pid) {
  const m = /\nVmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

// The soft limit on open descriptors of a process.
export function descriptorLimit(pid) {
  return Number(/\nMax open files\s+(\d+)/.exec(readFileSync(`/proc/${pid}/limits`, 'utf8'))[1]);
}
// CPU time (user and system) a process has used, in clock ticks.
export function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// What a stand-in name server asks of its socket's receive buffer (the kernel may give less). A
// broker asks as often as resolv.conf says, once in these tests, so a query dropped while the
// test's own event loop is busy with its clients would be lost; bursts of some hundred queries
// must fit.
export const NAME_SERVER_BUFFER = 4 << 20;

// A name server that takes every query and never answers; it records the names asked for. It
// listens on `address` (a loopback address of the test's own, so that suites running at the same
// time don't meet), and `resolvConf` names it, for a broker to see as its own configuration;
// where the machine has none, none can be bound over it, and the resolvers' default server
// (127.0.0.1) is the one that stays silent.
export async function silentNameServer(address) {
  const own = existsSync('/etc/resolv.conf');
  const at = own ? address : '127.0.0.1';
  const names = new Set();
  const socket = dgram.createSocket({ type: 'udp4', recvBufferSize: NAME_SERVER_BUFFER });
  socket.on('message', (m) => {
    const labels = [];
    for (let i = 12; i < m.length && m[i] !== 0; i += m[i] + 1) {
      labels.push(m.subarray(i + 1, i + 1 + m[i]).toString('latin1'));
    }
    const name = labels.join('.');
    names.add(name);
  });
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(53, at, resolve);
  });
  // The resolvers' own time-outs are longer than the broker's limit, so that it is the limit
  // that ends each lookup.
  return {
    names,
    resolvConf: own ? `nameserver ${at}\noptions timeout:30 attempts:1\n` : undefined,
    close: () => socket.close(),
  };
}

// Polls `probe` every 20 ms until it returns true or `ms` of real time have passed; returns
// whether it did.
export async function until(probe, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (await probe()) return true;
    if (Date.now() >= end) return false;
    await sleep(20);
  }
}

// One HTTP exchange with the control API (or anything else on loopback).
export function request(port, method, path, { body, headers = {}, token } = {}) {
  return new Promise((resolve, reject) => {
    const h = { ...headers };
    if (token) h.Authorization = `Bearer ${token}`;
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: h, agent: false }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.setTimeout(15000, () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export async function bind(api, viewId, localPort, upstream) {
  const r = await request(api.port, 'PUT', `/bindings/${encodeURIComponent(viewId)}`,
    { body: JSON.stringify({ localPort, upstream }), token: api.token });
  if (r.status !== 200) throw new Error(`bind ${viewId}: ${r.status} ${r.body}`);
  return JSON.parse(r.body).localPort;
}

export function curl(args) {
  return run('curl', ['-sS', '--max-time', '15', '--noproxy', '', ...args], { env: { PATH: process.env.PATH } });
}

// A TLS echo server with the test certificate.
export function startTlsEcho(pki) {
  return new Promise((resolve) => {
    const server = tls.createServer({ cert: pki.certText, key: pki.keyText }, (s) => {
      s.on('error', () => {});
      s.pipe(s);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// A plain TCP server that sends a greeting first, then echoes; and one that replies after EOF.
export function startTcpServer(onConnection) {
  return new Promise((resolve) => {
    const server = net.createServer((s) => { s.on('error', () => {}); onConnection(s); });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The origin web server behind the proxies.
export function originHandler(req, res) {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/hello') {
    res.setHeader('X-Multi', ['one', 'two']);
    res.setHeader('Content-Type', 'text/plain');
    res.end('hello from origin\n');
  } else if (url.pathname === '/redirect') {
    res.statusCode = 302;
    res.setHeader('Location', '/hello');
    res.setHeader('Set-Cookie', 'sid=abc');
    res.end();
  } else if (url.pathname === '/headers') {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers }));
  } else if (url.pathname === '/echo') {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      const body = Buffer.concat(parts);
      res.setHeader('X-Got-Length', String(body.length));
      res.end(body);
    });
  } else if (url.pathname === '/stream') {
    // No Content-Length: the body is chunked by the origin.
    let n = 0;
    const piece = Buffer.alloc(10000, 'z');
    const more = () => {
      if (n++ === 20) { res.end(); return; }
      res.write(piece);
      setImmediate(more);
    };
    more();
  } else {
    res.statusCode = 404;
    res.end('no such page\n');
  }
}

export function startOrigin(pki) {
  return new Promise((resolve) => {
    const server = pki
      ? https.createServer({ cert: pki.certText, key: pki.keyText }, originHandler)
      : http.createServer(originHandler);
    server.keepAliveTimeout = 1000;
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// `hosts` and `resolvConf`, as for the broker, give the upstream proxies a view of names of their
// own.
export async function startTinyproxy(dir, { user, password, hosts, resolvConf } = {}) {
  const port = await freePort();
  const conf = join(dir, `tinyproxy-${port}.conf`);
  let text = `Port ${port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 2000\nLogLevel Critical\n` +
    `DisableViaHeader Yes\n`;
  if (user) text += `BasicAuth ${user} ${password}\n`;
  writeFileSync(conf, text);
  const cmd = withHosts(['tinyproxy', '-d', '-c', conf], hosts, resolvConf);
  const child = spawnChild(cmd[0], cmd.slice(1));
  await waitForPort(port, 'tinyproxy', child);
  return { child, port };
}

export async function startStunnel(dir, pki, targetPort) {
  const port = await freePort();
  const conf = join(dir, `stunnel-${port}.conf`);
  writeFileSync(conf, `foreground = yes\npid =\ndebug = 3\n[proxy]\naccept = 127.0.0.1:${port}\n` +
    `connect = 127.0.0.1:${targetPort}\ncert = ${pki.cert}\nkey = ${pki.key}\n`);
  const child = spawnChild('stunnel4', [conf]);
  await waitForPort(port, 'stunnel', child);
  return { child, port };
}

export async function startMicrosocks({ user, password, hosts, resolvConf } = {}) {
  const port = await freePort();
  const args = ['-i', '127.0.0.1', '-p', String(port)];
  if (user) args.push('-u', user, '-P', password);
  const cmd = withHosts(['microsocks', ...args], hosts, resolvConf);
  const child = spawnChild(cmd[0], cmd.slice(1));
  await waitForPort(port, 'microsocks', child);
  return { child, port };
}

// Dante's SOCKS5 server, without authentication, for clients on loopback. It runs a family of
// processes; `stop` ends them all through their parent.
export async function startDante(dir, { hosts, resolvConf } = {}) {
  const port = await freePort();
  const conf = join(dir, `danted-${port}.conf`);
  writeFileSync(conf, `logoutput: stderr\ninternal: 127.0.0.1 port = ${port}\nexternal: 127.0.0.1\n` +
    'clientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n' +
    'client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n');
  const cmd = withHosts(['danted', '-f', conf, '-N', '1'], hosts, resolvConf);
  const child = spawnChild(cmd[0], cmd.slice(1));
  await waitForPort(port, 'danted', child);
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    try { await exitOf(child, 5000); } catch { await stopChild(child); }
  };
  return { child, port, stop };
}

// Opens a CONNECT tunnel by hand and returns the raw reply head and the socket.
export function connectTunnel(proxyPort, target, { early } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect(proxyPort, '127.0.0.1');
    let head = Buffer.alloc(0);
    const timer = setTimeout(() => { s.destroy(); reject(new Error('no CONNECT reply')); }, 15000);
    s.on('error', (e) => { clearTimeout(timer); reject(e); });
    s.on('connect', () => {
      s.write(`CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n\r\n` + (early ?? ''));
    });
    const onData = (d) => {
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      clearTimeout(timer);
      s.removeListener('data', onData);
      const rest = head.subarray(end + 4);
      const text = head.subarray(0, end + 4).toString('latin1');
      s.pause();
      if (rest.length) s.unshift(rest);
      // A non-200 reply carries its body; collect it for the caller.
      resolve({ head: text, socket: s });
    };
    s.on('data', onData);
  });
}

// Speaks TLS through an established tunnel to the echo server and returns what came back.
export function tlsEchoThrough(socket, pki, message) {
  return new Promise((resolve, reject) => {
    const t = tls.connect({ socket, ca: pki.caText, servername: 'localhost' }, () => t.write(message));
    let got = '';
    const timer = setTimeout(() => { t.destroy(); reject(new Error('no echo')); }, 15000);
    t.on('data', (d) => {
      got += d;
      if (got.length >= message.length) { clearTimeout(timer); resolve({ got, tls: t }); }
    });
    t.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

// Sends raw bytes on a new connection and returns the reply head, or fails after `ms`.
export function replyHead(port, text, ms = 15000) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    const timer = setTimeout(() => { s.destroy(); reject(new Error(`no reply within ${ms} ms`)); }, ms);
    s.on('error', (e) => { clearTimeout(timer); reject(e); });
    s.on('connect', () => s.write(text));
    s.on('data', (d) => {
      got += d.toString('latin1');
      const end = got.indexOf('\r\n\r\n');
      if (end < 0) return;
      clearTimeout(timer);
      s.destroy();
      resolve(got.slice(0, end));
    });
    s.on('close', () => { clearTimeout(timer); reject(new Error(`closed without a reply: ${JSON.stringify(got)}`)); });
  });
}

export function readAll(socket, ms = 15000) {
  return new Promise((resolve, reject) => {
    let data = '';
    const timer = setTimeout(() => reject(new Error('socket did not end')), ms);
    socket.on('data', (d) => { data += d; });
    socket.on('end', () => { clearTimeout(timer); resolve(data); });
    socket.on('close', () => { clearTimeout(timer); resolve(data); });
    socket.resume();
  });
}

// The body of a reply whose head was read by connectTunnel, by its Content-Length.
export function readBody(head, socket, ms = 15000) {
  const m = /\r\ncontent-length: (\d+)\r\n/i.exec(head);
  const want = m ? Number(m[1]) : 0;
  return new Promise((resolve, reject) => {
    let data = Buffer.alloc(0);
    const timer = setTimeout(() => reject(new Error('body did not arrive')), ms);
    const done = () => { clearTimeout(timer); socket.destroy(); resolve(data.toString('latin1')); };
    if (want === 0) { done(); return; }
    socket.on('data', (d) => { data = Buffer.concat([data, d]); if (data.length >= want) done(); });
    socket.resume();
  });
}
