'use strict';
// A three-party conference from scripts: three participants, each a Sonorix object in a node
// process of its own, join the test server's forwarder, which relays their media to each other
// without being able to read it. This process plays the service's part of the chain: it orders
// the participants' join blocks, publishes their verification messages to all and answers their
// requests for blocks. It prints the emoji fingerprint each participant shows and the tones and
// pictures each receives from the others.
//
//   node examples/conference.js [seconds] [--plain] [--json]
//     (inside a loopback-only namespace: conference.sh)
//   --plain: the same three participants in a group call through the forwarder, without
//            end-to-end encryption (the benchmark compares the two)
//   --json:  a last line with the CPU each participant's process used while media flowed
const path = require('path');
const { fork } = require('child_process');
const root = path.join(__dirname, '..');
const { ServerClient } = require(path.join(root, 'tests/support/group-server/server_client'));

const TONES = [450, 750, 1150];
const LIMIT_MS = 25000;
const args = process.argv.slice(2);
const seconds = Number(args.find((a) => !a.startsWith('--')) ?? 5);
// Each participant's media last as long as the run may: each join after the first and the wait
// for media may take up to LIMIT_MS besides the seconds asked for.
const mediaSeconds = seconds + (TONES.length * LIMIT_MS) / 1000;
const plain = args.includes('--plain');
const json = args.includes('--json');

// The service's form of a chain object: its first 32-bit little-endian word plus one.
function toServer(hexBlock) {
  const bytes = Buffer.from(hexBlock, 'hex');
  bytes.writeUInt32LE((bytes.readUInt32LE(0) + 1) >>> 0, 0);
  return bytes.toString('hex');
}

class Participant {
  constructor(index, relay) {
    this.index = index;
    this.userId = 100 + index;
    this.emojis = '';
    this.pending = new Map();
    this.nextId = 1;
    this.child = fork(path.join(__dirname, 'conference', 'participant.js'), [], { stdio: 'inherit' });
    // A participant that fails to start or dies ends the example instead of leaving it waiting.
    this.dead = null;
    const died = (why) => {
      if (this.dead) return;
      this.dead = new Error(`participant ${this.userId} ${why}`);
      for (const waiter of this.pending.values()) waiter({ ok: false, error: this.dead.message });
      this.pending.clear();
    };
    this.child.on('error', (e) => died(`failed: ${e.message}`));
    this.child.on('exit', (code, signal) => died(`exited (${signal ?? `status ${code}`})`));
    this.child.on('message', (m) => {
      if (m.type === 'reply') {
        const waiter = this.pending.get(m.id);
        this.pending.delete(m.id);
        if (waiter) waiter(m);
      } else if (m.type === 'emojis') {
        this.emojis = m.text;
      } else {
        relay.event(this, m);
      }
    });
  }

  call(cmd, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (this.dead) {
        reject(new Error(`${cmd}: ${this.dead.message}`));
        return;
      }
      this.pending.set(id, (m) => (m.ok ? resolve(m.result) : reject(new Error(`${cmd}: ${m.error}`))));
      this.child.send({ cmd, id, ...args });
    });
  }
}

// The chain as the service keeps it: both subchains in the service's form. A participant is
// handed the main chain from its own join block on.
class Relay {
  constructor() {
    this.items = [[], []];
    this.members = [];
  }

  lastBlock() {
    return this.items[0].length ? this.items[0][this.items[0].length - 1] : null;
  }

  publish(subchain, localHex) {
    this.items[subchain].push(toServer(localHex));
    const offset = this.items[subchain].length;
    const block = this.items[subchain][offset - 1];
    for (const m of this.members) m.call('apply', { subchain, offset, blocks: [block], direct: false });
  }

  join(participant, blockHex) {
    participant.firstBlock = this.items[0].length;
    this.publish(0, blockHex);
    this.members.push(participant);
  }

  event(participant, m) {
    if (m.type === 'outbound') {
      this.publish(1, m.block);
    } else if (m.type === 'request' && (m.subchain === 0 || m.subchain === 1)) {
      const items = this.items[m.subchain];
      let from = Math.max(m.height, 0);
      if (m.subchain === 0) from = Math.max(from, participant.firstBlock ?? 0);
      const end = Math.min(items.length, from + Math.max(m.limit, 0));
      from = Math.min(from, end);
      participant.call('apply', { subchain: m.subchain, offset: end, blocks: items.slice(from, end), direct: true });
      participant.call('finish', { subchain: m.subchain });
    }
  }
}

async function until(check, what, participants) {
  const deadline = Date.now() + LIMIT_MS;
  while (!(await check())) {
    const dead = participants.find((p) => p.dead);
    if (dead) throw dead.dead;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function main() {
  const server = await ServerClient.start();
  const relay = new Relay();
  const participants = [];
  try {
    for (let i = 0; i < TONES.length; ++i) {
      const p = new Participant(i, relay);
      participants.push(p);
      const joined = await p.call('join', { userId: p.userId, lastBlock: relay.lastBlock(), frequency: TONES[i], mediaSeconds, plain });
      if (!plain) relay.join(p, joined.block);
      const payload = JSON.parse(joined.payload);
      p.audioSsrc = payload.ssrc >>> 0;
      p.ssrcGroups = (payload['ssrc-groups'] ?? []).map((g) => ({ semantics: g.semantics, ssrcs: g.sources }));
      const forwarded = await server.request({ cmd: 'forward-join', payload: joined.payload });
      p.conn = forwarded.conn;
      await p.call('connect', { answer: forwarded.answer });
      if (plain) continue;
      await until(() => participants.every((q) => q.emojis !== '' && q.emojis === participants[0].emojis),
        `one fingerprint for ${i + 1}`, participants);
      console.log(`participant ${p.userId} joined; fingerprint now ${participants[0].emojis}`);
    }

    const mappings = plain ? [] : participants.map((p) => ({ userId: p.userId, ssrc: p.audioSsrc }));
    for (const p of participants) {
      const videos = participants.filter((q) => q !== p)
        .map((q) => ({ userId: q.userId, endpoint: `user${q.userId}`, ssrcGroups: q.ssrcGroups }));
      await p.call('introduce', { mappings, videos });
    }
    const cpuBefore = await Promise.all(participants.map((p) => p.call('cpu')));
    const started = process.hrtime.bigint();
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    const cpuAfter = await Promise.all(participants.map((p) => p.call('cpu')));
    const wallUs = Number(process.hrtime.bigint() - started) / 1000;
    const cpuPercent = cpuAfter.map((after, i) => (100 * (after - cpuBefore[i])) / wallUs);

    // What each participant receives from the others. Media that start late (a picture waits for
    // a key frame, which a receiver asks for once it knows the sender's video) are waited for.
    const receives = async () => {
      let all = true;
      const lines = [];
      for (const p of participants) {
        const report = await p.call('report', { plain });
        const heard = participants.filter((q) => q !== p).map((q) => {
          const hz = report.heard[q.audioSsrc];
          const frames = report.pictures[q.ssrcGroups[0]?.ssrcs[0]] ?? 0;
          all = all && hz !== null && hz !== undefined && Math.abs(hz - TONES[q.index]) < 20 && frames > 0;
          return `${q.userId}: ${hz ? hz.toFixed(1) : 'nothing'} Hz (sends ${TONES[q.index]}), ${frames} pictures`;
        });
        if (!plain) all = all && report.emojis === participants[0].emojis;
        lines.push(`participant ${p.userId}${plain ? '' : ` shows ${report.emojis};`} receives ${heard.join('; ')}`);
      }
      return { all, lines };
    };
    let received = await receives();
    const deadline = Date.now() + LIMIT_MS;
    while (!received.all && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 250));
      received = await receives();
    }
    const ok = received.all;
    for (const line of received.lines) console.log(line);
    const relayed = await server.request({ cmd: 'forward-stats', conn: participants[0].conn });
    console.log(`the forwarder relayed ${relayed.stats.relayed.map((r) => `${r.packets} packets of ${r.ssrc}`).join(', ')} ` +
      `from the first participant${plain ? '' : ', none of which it holds a key to read'}`);
    console.log(ok ? 'conference: ok' : 'conference: something missing');
    if (json) console.log(JSON.stringify({ plain, cpu_percent: cpuPercent }));
    process.exitCode = ok ? 0 : 1;
  } finally {
    await Promise.allSettled(participants.map((p) => p.call('stop')));
    await server.close();
  }
}

main().catch((e) => {
  console.error(`conference failed: ${e.message}`);
  process.exitCode = 1;
  setTimeout(() => process.exit(1), 1000).unref();
});
