'use strict';
// Creates and stops group calls one after another against the group-call test server, each
// joined, connected and sending a tone, and checks that nothing piles up: the resident memory
// after the last call is within 10 % of that after the first 10, and no thread or file
// descriptor is left behind. Prints one JSON line; exits 1 when something grew.
//   node bench/group/calls_memory.js [calls]     (in a loopback-only namespace: calls_memory.sh)
const fs = require('fs');
const path = require('path');
const root = path.join(__dirname, '..', '..');
const { ServerClient } = require(path.join(root, 'tests/support/group-server/server_client'));
const media = require(path.join(root, 'tests/support/group-server/call_media'));

const modulePath = process.env.SONORIX_NODE ?? path.join(root, 'build', 'sonorix.node');
const { Sonorix, MediaSource, StreamMode, ConnectionState } = require(modulePath);

const CALLS = Number(process.argv[2] ?? 200);
const WARM_UP = 10;
const CONNECT_LIMIT_MS = 20000;
const RSS_TOLERANCE = 0.10;

const rssKiB = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
const threads = () => fs.readdirSync('/proc/self/task').length;
const descriptors = () => fs.readdirSync('/proc/self/fd').length;

async function oneCall(sonorix, server, chat, tone) {
  let connected;
  const done = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`call ${chat} did not connect`)), CONNECT_LIMIT_MS);
    connected = () => {
      clearTimeout(timer);
      resolve();
    };
  });
  sonorix.onConnectionChange((id, info) => {
    if (id === chat && info.state === ConnectionState.CONNECTED) connected();
  });
  const payload = await sonorix.createCall(chat);
  await sonorix.setStreamSources(chat, StreamMode.CAPTURE, {
    microphone: { mediaSource: MediaSource.FILE, input: tone, sampleRate: media.SAMPLE_RATE,
      channelCount: media.CHANNELS, keepOpen: false },
  });
  const joined = await server.request({ cmd: 'join', payload, tone: 440, video: null });
  await sonorix.connect(chat, joined.answer, false);
  await done;
  await sonorix.stop(chat);
  await server.request({ cmd: 'leave', conn: joined.conn });
}

async function main() {
  const server = await ServerClient.start();
  const tone = media.writeTone(1000, 5);
  const sonorix = new Sonorix();
  const started = Date.now();
  let after = null;
  try {
    for (let i = 1; i <= CALLS; ++i) {
      await oneCall(sonorix, server, BigInt(i), tone);
      if (i === WARM_UP) {
        global.gc?.();
        after = { rss: rssKiB(), threads: threads(), descriptors: descriptors() };
      }
    }
    global.gc?.();
    const end = { rss: rssKiB(), threads: threads(), descriptors: descriptors() };
    const growth = (end.rss - after.rss) / after.rss;
    const ok = growth <= RSS_TOLERANCE && end.threads <= after.threads && end.descriptors <= after.descriptors;
    console.log(JSON.stringify({
      calls: CALLS, seconds: (Date.now() - started) / 1000,
      rss_kib_after_10: after.rss, rss_kib_after_all: end.rss, rss_growth_percent: Math.round(growth * 1000) / 10,
      threads_after_10: after.threads, threads_after_all: end.threads,
      fds_after_10: after.descriptors, fds_after_all: end.descriptors, ok,
    }));
    process.exitCode = ok ? 0 : 1;
  } finally {
    media.removeTone(tone);
    await server.close();
  }
}

main().catch((e) => {
  console.error(`calls_memory failed: ${e.message}`);
  process.exitCode = 1;
});
