'use strict';
// The media server of conferences, for tests: each participant joins with its join payload as in
// a group call, and every RTP packet it sends is relayed, untouched and still encrypted end to
// end, to every other participant; the RTCP feedback that asks a sender for a picture or a
// retransmission goes the same way. It never decodes media: it has no decoder, and it keeps
// the first payload bytes of what it relays so that a test can check they are no plain Opus or
// VP8. Built on werift, which hands out the RTP of a transport.
//
//   const forwarder = new Forwarder();
//   const { conn, answer } = await forwarder.join({ payload });
//   forwarder.stats(conn);   // state, packets relayed per SSRC, samples of payloads
//
// A join with video 'H264' offers H.264 alone (Constrained Baseline, packetization mode 1) in
// place of VP8, as a server that negotiates nothing else, and reads what arrives on each of the
// joiner's video layers without decoding it (h264_meter.js): stats then has "video", one entry
// per layer in the join payload's order.
//
// Each join gets a DTLS certificate of its own, unless it asks for keepCertificate: those joins
// all use the one certificate the forwarder keeps (made at the first of them), as a server that
// keeps its certificate across sessions: each is a new session with new ICE credentials and its
// own DTLS handshake, under the fingerprint of the sessions before.
const {
  RTCPeerConnection, RTCRtpCodecParameters, createSelfSignedCertificate, SignatureAlgorithm,
  HashAlgorithm, NamedCurveAlgorithm,
} = require('werift');
const sdp = require('./sdp');
const { readJoinPayload } = require('./join_payload');
const { H264Meter } = require('./h264_meter');

const MAX_CONNECTIONS = 16;
const GATHER_LIMIT_MS = 5000;
const SAMPLES_KEPT = 20;
const SAMPLE_BYTES = 40;
const HOST_PRIORITY = 2130706431;
// RTCP feedback: transport-layer (NACK) and payload-specific (PLI, FIR).
const FEEDBACK_TYPES = new Set([205, 206]);

async function waitForGathering(pc) {
  const deadline = Date.now() + GATHER_LIMIT_MS;
  while (pc.iceGatheringState !== 'complete') {
    if (Date.now() > deadline) throw new Error('ICE gathering did not complete');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const VIDEO_OFFERS = {
  VP8: { mimeType: 'video/VP8' },
  H264: { mimeType: 'video/H264', parameters: 'profile-level-id=42e01f;packetization-mode=1' },
};
const H264_PREFERENCES = [{ name: 'H264', fmtp: { 'packetization-mode': '1' } }];

// ECDSA P-256 with SHA-256, as the joiners' own.
function makeCertificate() {
  return createSelfSignedCertificate(
    { signature: SignatureAlgorithm.ecdsa_3, hash: HashAlgorithm.sha256_4 }, NamedCurveAlgorithm.secp256r1_23);
}

class Member {
  constructor(id, joiner, video, certificate) {
    this.id = id;
    this.joiner = joiner;
    this.video = video;
    this.closed = false;
    this.relayed = new Map();   // ssrc -> packets received from this member and relayed
    this.samples = [];          // { ssrc, payloadType, hex } of the first bytes of payloads
    // H.264 only: ssrc -> meter, for every video layer of the joiner.
    this.meters = new Map(video === 'H264' ? joiner.layers.map((l) => [l.ssrc, new H264Meter()]) : []);
    this.pc = new RTCPeerConnection({
      codecs: {
        audio: [new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111 })],
        video: [new RTCRtpCodecParameters({
          ...VIDEO_OFFERS[video], clockRate: 90000, payloadType: 100,
          rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }],
        })],
      },
      headerExtensions: { audio: [], video: [] },
      iceAdditionalHostAddresses: ['127.0.0.1'],
      iceUseIpv6: false,
      bundlePolicy: 'max-bundle',
      dtls: { keys: certificate },
    });
  }

  async open() {
    const { pc, joiner } = this;
    const audio = pc.addTransceiver('audio', { direction: 'sendrecv' });
    const video = pc.addTransceiver('video', { direction: 'sendrecv' });
    pc.createDataChannel('server', { negotiated: true, id: 1000 });
    await pc.setLocalDescription(await pc.createOffer());
    await waitForGathering(pc);
    const offerText = pc.localDescription.sdp;
    const offer = sdp.parseSdp(offerText);
    const media = sdp.mediaOfOffer(offer, this.video === 'H264' ? H264_PREFERENCES : undefined);
    const layer = joiner.layers[0];
    const plan = offer.sections.map((section) => {
      if (section.mid === audio.mid) return { mid: section.mid, kind: 'audio', ssrcs: [[joiner.audioSsrc]] };
      if (section.mid === video.mid) {
        return { mid: section.mid, kind: 'video', ssrcs: layer ? [layer.rtx === null ? [layer.ssrc] : [layer.ssrc, layer.rtx]] : [] };
      }
      return { mid: section.mid, kind: section.kind, ssrcs: [] };
    });
    await pc.setRemoteDescription({ type: 'answer', sdp: sdp.joinerAnswerSdp(offer, media, plan, joiner) });
    this.transport = audio.dtlsTransport;
    const own = offer.sections[0];
    const candidate = sdp.loopbackCandidate(offerText);
    return JSON.stringify(sdp.answerJson({
      ufrag: own.ufrag, pwd: own.pwd, fingerprint: own.fingerprint,
      candidates: [{ ip: candidate.address, port: candidate.port, priority: HOST_PRIORITY, foundation: 1 }],
      media,
    }));
  }

  note(rtp) {
    const ssrc = rtp.header.ssrc;
    this.relayed.set(ssrc, (this.relayed.get(ssrc) ?? 0) + 1);
    this.meters.get(ssrc)?.add(rtp.header, rtp.payload);
    if (this.samples.length < SAMPLES_KEPT && rtp.payload.length > 0) {
      this.samples.push({
        ssrc, payloadType: rtp.header.payloadType,
        hex: rtp.payload.subarray(0, SAMPLE_BYTES).toString('hex'),
      });
    }
  }

  stats() {
    return {
      conn: this.id,
      state: this.closed ? 'closed' : this.pc.connectionState,
      relayed: [...this.relayed].map(([ssrc, packets]) => ({ ssrc, packets })),
      samples: this.samples,
      ...(this.meters.size > 0 ? { video: [...this.meters].map(([ssrc, meter]) => ({ ssrc, ...meter.report() })) } : {}),
    };
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.pc.close().catch(() => {});
  }
}

class Forwarder {
  constructor() {
    this.members = new Map();
    this.nextId = 1;
    this.keptCertificate = null;
  }

  async join({ payload, video = 'VP8', keepCertificate = false }) {
    if (!Object.hasOwn(VIDEO_OFFERS, video)) {
      throw new Error(`"video" must be one of ${Object.keys(VIDEO_OFFERS).join(', ')}`);
    }
    if (typeof keepCertificate !== 'boolean') throw new Error('"keepCertificate" must be true or false');
    const joiner = readJoinPayload(payload);
    const open = [...this.members.values()].filter((m) => !m.closed).length;
    if (open >= MAX_CONNECTIONS) throw new Error(`at most ${MAX_CONNECTIONS} connections at once`);
    let certificate;
    if (keepCertificate) {
      this.keptCertificate ??= makeCertificate();
      certificate = await this.keptCertificate;
    } else {
      certificate = await makeCertificate();
    }
    const member = new Member(this.nextId++, joiner, video, certificate);
    this.members.set(member.id, member);
    try {
      const answer = await member.open();
      member.transport.onRtp.subscribe((rtp) => this.relayRtp(member, rtp));
      member.transport.onRtcp.subscribe((rtcp) => this.relayRtcp(member, rtcp));
      return { conn: member.id, answer };
    } catch (e) {
      member.close();
      this.members.delete(member.id);
      throw e;
    }
  }

  others(from) {
    return [...this.members.values()].filter((m) => m !== from && !m.closed && m.transport &&
      m.transport.state === 'connected');
  }

  relayRtp(from, rtp) {
    if (from.closed) return;
    from.note(rtp);
    for (const to of this.others(from)) {
      to.transport.sendRtp(rtp.payload, rtp.header).catch(() => {});
    }
  }

  relayRtcp(from, rtcp) {
    if (from.closed || !FEEDBACK_TYPES.has(rtcp.type)) return;
    for (const to of this.others(from)) to.transport.sendRtcp([rtcp]).catch(() => {});
  }

  member(conn) {
    const member = this.members.get(conn);
    if (!member) throw new Error(`no forwarded connection ${conn}`);
    return member;
  }

  stats(conn) {
    return this.member(conn).stats();
  }

  leave(conn) {
    this.member(conn).close();
  }

  close() {
    for (const member of this.members.values()) member.close();
  }
}

module.exports = { Forwarder };
