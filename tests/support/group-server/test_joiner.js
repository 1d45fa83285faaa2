'use strict';
// A joiner for testing the group-call server without the library: a second WebRTC kit peer that
// plays the group connection's part. It writes its ICE credentials, fingerprint and SSRCs into a
// join payload, reads the server's JSON answer and connects as the ICE-controlled DTLS server,
// sending with exactly the payload's SSRCs and no MID, and opening the data channel "data".
//
// The kit speaks SDP, so the answer is turned into a remote offer (the server as "active") and
// the kit's own answer is given the payload's credentials and SSRCs before it is applied.
const crypto = require('crypto');
const wrtc = require('@roamhq/wrtc');
const sdp = require('./sdp');
const { readJoinPayload } = require('./join_payload');
const { ToneSender, PatternSender, ToneMeter, VideoMeter } = require('./media');

// The kit crashes in the teardown of a process that made an audio source, so a process that
// loads this leaves through process.exit once it has nothing left to do (keeping its exit code).
process.once('beforeExit', () => process.exit());

// The kit's bandwidth estimate is held at least this high: on a loaded machine the loopback
// path through the server is slow (round trips of seconds), and the kit, estimating 90 to 360
// kbit/s, would send only its lowest layer, while the tests are about what the server makes of
// the layers. 1 Mbit/s carries every layer these joiners send.
const MIN_VIDEO_KBPS = 1000;

const ICE_CHARS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

function iceString(length) {
  return Array.from(crypto.randomBytes(length), (b) => ICE_CHARS[b % ICE_CHARS.length]).join('');
}

function codecsOfJson(payloadTypes) {
  return payloadTypes.map((pt) => ({
    id: pt.id, name: pt.name, clockrate: pt.clockrate, channels: pt.channels ?? 0,
    fmtp: Object.entries(pt.parameters ?? {}).map(([k, v]) => [k, String(v)]),
    feedback: (pt['rtcp-fbs'] ?? []).map((fb) => ({ type: fb.type, subtype: fb.subtype ?? '' })),
  }));
}

// The server's answer as a remote offer: audio, video and application sections, the server
// being the DTLS client and its candidates on the first section.
function offerOfAnswer(answer) {
  const t = answer.transport;
  const fp = t.fingerprints[0];
  const transport = [`a=ice-ufrag:${t.ufrag}`, `a=ice-pwd:${t.pwd}`, `a=fingerprint:${fp.hash} ${fp.fingerprint}`, 'a=setup:active'];
  const out = ['v=0', 'o=- 1 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE 0 1 2', 'a=msid-semantic: WMS'];
  const candidates = t.candidates.map((c) =>
    `a=candidate:${c.foundation} 1 ${c.protocol} ${c.priority} ${c.ip} ${c.port} typ ${c.type === 'local' ? 'host' : c.type} generation ${c.generation}`);
  ['audio', 'video'].forEach((kind, index) => {
    const codecs = codecsOfJson(answer[kind]['payload-types']);
    if (kind === 'video') {
      for (const c of codecs) {
        if (c.name !== 'rtx') c.fmtp.push(['x-google-min-bitrate', String(MIN_VIDEO_KBPS)]);
      }
    }
    out.push(`m=${kind} 9 UDP/TLS/RTP/SAVPF ${codecs.map((c) => c.id).join(' ')}`, 'c=IN IP4 0.0.0.0',
      'a=rtcp:9 IN IP4 0.0.0.0', ...transport, `a=mid:${index}`);
    if (index === 0) out.push(...candidates);
    for (const e of answer[kind]['rtp-hdrexts']) out.push(`a=extmap:${e.id} ${e.uri}`);
    out.push('a=sendrecv', 'a=rtcp-mux', ...(kind === 'video' ? ['a=rtcp-rsize'] : []), ...sdp.codecLines(codecs));
  });
  out.push('m=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0', ...transport,
    'a=mid:2', 'a=sctp-port:5000', 'a=max-message-size:262144');
  return out.join('\r\n') + '\r\n';
}

// The kit's answer with the payload's ICE credentials and, per media section, its SSRCs.
function mungeAnswer(text, joiner) {
  const sections = text.split(/(?=^m=)/m);
  return sections.map((section) => {
    let lines = section.split('\r\n').filter((l) => l.length > 0)
      .map((l) => l.replace(/^a=ice-ufrag:.*/, `a=ice-ufrag:${joiner.ufrag}`).replace(/^a=ice-pwd:.*/, `a=ice-pwd:${joiner.pwd}`));
    const kind = /^m=(\w+)/.exec(section)?.[1];
    if (kind !== 'audio' && kind !== 'video') return lines.join('\r\n') + '\r\n';
    const msid = lines.find((l) => l.startsWith('a=msid:'))?.slice('a=msid:'.length);
    lines = lines.filter((l) => !l.startsWith('a=ssrc:') && !l.startsWith('a=ssrc-group:'));
    const ssrcs = kind === 'audio' ? [joiner.audioSsrc] : joiner.layers.flatMap((l) => (l.rtx === null ? [l.ssrc] : [l.ssrc, l.rtx]));
    if (msid && ssrcs.length) {
      if (kind === 'video') {
        for (const g of joiner.groups) lines.push(`a=ssrc-group:${g.semantics} ${g.sources.join(' ')}`);
      }
      for (const s of ssrcs) lines.push(`a=ssrc:${s} cname:joiner`, `a=ssrc:${s} msid:${msid}`);
    }
    return lines.join('\r\n') + '\r\n';
  }).join('');
}

class TestJoiner {
  // tone: Hz sent, video: { width, height } sent or null.
  constructor({ tone, video }) {
    this.pc = new wrtc.RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' });
    this.tone = new ToneSender(tone);
    this.pattern = video ? new PatternSender(video.width, video.height) : null;
    this.pc.addTrack(this.tone.track);
    if (this.pattern) this.pc.addTrack(this.pattern.track);
    this.channel = this.pc.createDataChannel('data');
    this.meters = { audio: [], video: [] };
    this.pc.ontrack = ({ track }) => {
      if (track.kind === 'audio') this.meters.audio.push(new ToneMeter(track));
      else this.meters.video.push(new VideoMeter(track));
    };
  }

  // What goes into the join payload: fresh ICE credentials, the certificate's fingerprint and a
  // 31-bit audio SSRC.
  async credentials() {
    const offer = await this.pc.createOffer();
    const [, hash, fingerprint] = /a=fingerprint:(\S+) (\S+)/.exec(offer.sdp);
    return {
      ufrag: iceString(8), pwd: iceString(24), hash, fingerprint,
      audioSsrc: (crypto.randomBytes(4).readUInt32BE(0) & 0x7fffffff) || 1,
    };
  }

  async applyAnswer(answerText, payloadText) {
    const joiner = readJoinPayload(payloadText);
    await this.pc.setRemoteDescription({ type: 'offer', sdp: offerOfAnswer(JSON.parse(answerText)) });
    const answer = await this.pc.createAnswer();
    await this.pc.setLocalDescription({ type: 'answer', sdp: mungeAnswer(answer.sdp, joiner) });
  }

  report() {
    return {
      state: this.pc.connectionState,
      channel: this.channel.readyState,
      audio: this.meters.audio.map((m) => m.report()),
      video: this.meters.video.map((m) => m.report()),
    };
  }

  close() {
    for (const m of [...this.meters.audio, ...this.meters.video]) m.stop();
    this.tone.stop();
    if (this.pattern) this.pattern.stop();
    this.pc.close();
  }
}

module.exports = { TestJoiner };
