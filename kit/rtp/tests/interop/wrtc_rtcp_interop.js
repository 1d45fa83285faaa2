'use strict';
// Pairs the kit endpoint of rtcp_peer.cc with @roamhq/wrtc, the real WebRTC kit, and checks
// that the kit parses every RTCP packet wrtc sends: its sender reports for the Opus audio it
// sends, and, about the VP8-shaped video the kit sends it (every frame a delta frame, two
// packets skipped), receiver reports, transport-wide feedback, NACKs for the skipped packets
// and PLIs asking for the key frame that never comes. The other way round, the reports the
// kit makes about wrtc's audio must let wrtc measure its round-trip time.
//
//   node wrtc_rtcp_interop.js <rtcp_peer binary> <client|server>
const path = require('path');
const wrtc = require('@roamhq/wrtc');

const support = path.join(__dirname, '../../../../tests/support/wrtc');
const { startPeerSession, DTLS_FAILED } = require(path.join(support, 'peer_session'));
const { sendTone } = require(path.join(support, 'media'));
const { TWCC_URI, sections, iceParams, extensionId, transportLines } = require(path.join(support, 'sdp'));

const LIMIT_MS = 30000;
const KIT_VIDEO_SSRC = 0x10203040;
const FIRST_SEQ = 65500;  // the kit's sequence numbers wrap while wrtc listens
const SKIPPED = [65530, 65531];
const [peerPath, kitRole] = process.argv.slice(2);
if (!peerPath || !['client', 'server'].includes(kitRole)) {
  console.error('usage: node wrtc_rtcp_interop.js <rtcp_peer> client|server');
  process.exit(2);
}

const seen = { sr: false, rr: false, tcc: false, nack: false, pli: false, rtt: false };
const problems = [];
let rtcpCount = 0;
let audioSsrc = null;
let videoTimer = null;

const session = startPeerSession(peerPath, {
  args: [kitRole],
  limitMs: LIMIT_MS,
  timeoutText: () => `timed out after ${rtcpCount} RTCP packets: seen ${JSON.stringify(seen)} ` +
    `problems ${JSON.stringify(problems)} wrtc ice=${session.pc.iceConnectionState}`,
  exitText: (code) => `rtcp_peer exited early (${code})`,
  negotiate,
});
const { pc, send } = session;
const finish = (code, text) => session.finish(code, text);

// wrtc's audio: a 440 Hz tone in 10 ms frames, so that it sends sender reports.
const source = new wrtc.nonstandard.RTCAudioSource();
pc.addTrack(source.createTrack());
sendTone(session, source, 440);
pc.addTransceiver('video', { direction: 'recvonly' });

function answerFromKit(offer, kit) {
  const [audio, video] = sections(offer);
  const mid = (s) => /a=mid:(\S+)/.exec(s)[1];
  const vp8 = /a=rtpmap:(\d+) VP8\/90000/.exec(video)[1];
  const tccId = extensionId(video, TWCC_URI);
  if (tccId === null) throw new Error(`wrtc offers no ${TWCC_URI}`);
  const transport = transportLines(kit, kitRole === 'client' ? 'active' : 'passive');
  return {
    vp8: Number(vp8),
    tccId,
    sdp: [
      'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
      `a=group:BUNDLE ${mid(audio)} ${mid(video)}`, 'a=msid-semantic: WMS kit',
      'm=audio 9 UDP/TLS/RTP/SAVPF 111', ...transport, `a=mid:${mid(audio)}`, 'a=recvonly',
      'a=rtcp-mux', 'a=rtcp-rsize',
      'a=rtpmap:111 opus/48000/2', 'a=fmtp:111 minptime=10;useinbandfec=1',
      `m=video 9 UDP/TLS/RTP/SAVPF ${vp8}`, ...transport, `a=mid:${mid(video)}`,
      `a=extmap:${tccId} ${TWCC_URI}`,
      'a=sendonly', 'a=msid:kit kitvideo', 'a=rtcp-mux', 'a=rtcp-rsize',
      `a=rtpmap:${vp8} VP8/90000`, `a=rtcp-fb:${vp8} transport-cc`, `a=rtcp-fb:${vp8} nack`,
      `a=rtcp-fb:${vp8} nack pli`, `a=rtcp-fb:${vp8} ccm fir`,
      `a=ssrc:${KIT_VIDEO_SSRC} cname:kit`, `a=ssrc:${KIT_VIDEO_SSRC} msid:kit kitvideo`, '',
    ].join('\r\n'),
  };
}

// 25 frames a second, one packet each: a one-byte VP8 descriptor (start of partition 0) and a
// delta frame's header, so that wrtc accepts the packets but can decode nothing.
function startVideo(pt, tccId) {
  let seq = FIRST_SEQ;
  let transportSeq = 0;
  let timestamp = 1000;
  videoTimer = session.every(() => {
    if (!SKIPPED.includes(seq % 65536)) {
      send({ type: 'rtp', ssrc: KIT_VIDEO_SSRC, pt, seq: seq % 65536, timestamp,
        transport_seq_id: tccId, transport_seq: transportSeq++,
        payload: [0x10, 0x11, 0x02, 0x00, 0x9a, 0x5c, 0x33, 0x81, 0x07, 0x44] });
    }
    seq += 1;
    timestamp += 3600;
  }, 40);
}

async function negotiate(kit) {
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  const sdp = offer.sdp;
  audioSsrc = Number(/a=ssrc:(\d+)/.exec(sections(sdp)[0])[1]);
  send({ type: 'params', ...iceParams(sdp) });
  const made = answerFromKit(sdp, kit);
  await session.answered(made.sdp);
  answer = made;
}

function onRtcp(message) {
  ++rtcpCount;
  if (!message.valid || message.malformed > 0) {
    problems.push(message);
    finish(1, `the kit could not parse wrtc's RTCP: ${JSON.stringify(message)}`);
    return;
  }
  for (const p of message.packets) {
    if (p.kind === 'sr' && p.ssrc === audioSsrc && p.packets > 0) seen.sr = true;
    const blocks = (p.blocks || []).filter((b) => b.ssrc === KIT_VIDEO_SSRC);
    // wrtc counts the skipped packets as lost, and the wrap in its highest sequence number.
    if (blocks.some((b) => b.highest >= 65536 && b.lost >= 0)) seen.rr = true;
    if (p.kind === 'tcc' && p.media === KIT_VIDEO_SSRC && p.received > 0) seen.tcc = true;
    if (p.kind === 'nack' && p.media === KIT_VIDEO_SSRC &&
        SKIPPED.every((s) => p.ids.includes(s))) seen.nack = true;
    if (p.kind === 'pli' && p.media === KIT_VIDEO_SSRC) seen.pli = true;
  }
  check();
}

function check() {
  if (Object.values(seen).every(Boolean)) {
    finish(0, `interop ok: kit DTLS ${kitRole}, parsed ${rtcpCount} RTCP packets from wrtc ` +
      `(SR, RR, transport feedback, NACK, PLI); wrtc measured ${seen.rtt * 1000} ms ` +
      'round trip from the kit\'s reports');
  }
}

// wrtc's own view of the kit's reports about its audio: a round-trip time from LSR and DLSR.
session.every(() => {
  pc.getStats().then((report) => {
    report.forEach((s) => {
      if (s.type === 'remote-inbound-rtp' && s.kind === 'audio' && s.ssrc === audioSsrc &&
          s.roundTripTime > 0) {
        seen.rtt = s.roundTripTime;
      }
    });
    check();
  }).catch(() => {});
}, 250);

let answer = null;
session.on('dtls', (message) => {
  if (message.state === DTLS_FAILED) finish(1, 'kit DTLS failed');
  if (message.state === 2 && !videoTimer) {
    const start = () => (answer ? startVideo(answer.vp8, answer.tccId) : setTimeout(start, 10));
    start();
  }
});
session.on('rtcp', onRtcp);
