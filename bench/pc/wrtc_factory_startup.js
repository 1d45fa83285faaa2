'use strict';
// One fresh process, one measurement of @roamhq/wrtc: the time its first RTCPeerConnection takes
// to be created (which starts its factory and threads), and how much the resident memory grew
// once it has sat idle for a moment. The module is loaded before the clock starts.
// Prints "wrtc_factory <milliseconds> <kilobytes>".
const wrtc = require('@roamhq/wrtc');

const before = process.memoryUsage().rss;
const start = process.hrtime.bigint();
const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
const ready = process.hrtime.bigint();
setTimeout(() => {
  const idle = process.memoryUsage().rss;
  console.log(`wrtc_factory ${(Number(ready - start) / 1e6).toFixed(3)} ` +
    `${Math.round((idle - before) / 1024)}`);
  pc.close();
  process.exit(0);
}, 300);
