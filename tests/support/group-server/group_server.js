'use strict';
// The service's side of group calls, on the real WebRTC kit, for tests of the joining side.
//
//   const server = new GroupServer();
//   const { conn, answer, source } = await server.join({ payload, tone: 440, video: { width: 320, height: 240 } });
//   // hand `answer` (JSON text) to the joiner; later:
//   await server.stats(conn);   // what arrived: tone frequency per SSRC, video frames per SSRC,
//                               // messages; and what the server's own video sender did (sent)
//
// A join may also ask for further speakers: audio streams of their own SSRCs (source.speakers),
// quiet until server.speak(conn, index, hz) starts a tone on one, and quiet again after
// server.speak(conn, index, null), as other participants of a group call start and stop talking.
//
// For each join the server makes one peer connection and offers: audio, one video section per
// video layer of the joiner (the first also carries the server's own video), and a data
// channel section. The joiner's payload becomes the remote answer (ICE credentials,
// fingerprint, "passive" DTLS role, SSRCs and SSRC groups), so the server is ICE-controlling and
// the DTLS client, and tells the joiner's streams apart by SSRC alone (no MID is negotiated).
// The JSON answer names a loopback UDP relay as the server's only candidate (udp_relay.js), so
// that a test can make the server fall silent mid-call.
const wrtc = require('@roamhq/wrtc');
const sdp = require('./sdp');
const { readJoinPayload } = require('./join_payload');
const { ToneSender, PatternSender, ToneMeter, VideoMeter } = require('./media');
const { UdpRelay } = require('./udp_relay');

const GATHER_LIMIT_MS = 5000;
const MAX_CONNECTIONS = 16;
const MAX_MESSAGES = 1000;
const MIN_TONE_HZ = 20;
const MAX_TONE_HZ = 20000;
const MAX_VIDEO_SIDE = 4096;
const MAX_SPEAKERS = 8;
// The priority of a UDP host candidate (type preference 126, local preference 65535,
// component 1).
const HOST_PRIORITY = 2130706431;

const ANSWER_FAULTS = ['none', 'bad-fingerprint'];
const TRANSPORT_FAULTS = ['none', 'stop-ice', 'blackhole', 'answer-ice'];
const CONNECTION_FAULTS = ['close-dtls'];

function waitForGathering(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('ICE gathering did not complete')), GATHER_LIMIT_MS);
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') {
        clearTimeout(timer);
        resolve();
      }
    });
  });
}

function readTone(tone) {
  if (tone === null || tone === undefined || tone === 0) return null;
  if (typeof tone !== 'number' || !(tone >= MIN_TONE_HZ && tone <= MAX_TONE_HZ)) {
    throw new Error(`"tone" must be a frequency from ${MIN_TONE_HZ} to ${MAX_TONE_HZ} Hz, or null`);
  }
  return tone;
}

function readSpeakers(speakers) {
  if (speakers === null || speakers === undefined) return 0;
  if (!Number.isInteger(speakers) || speakers < 0 || speakers > MAX_SPEAKERS) {
    throw new Error(`"speakers" must be a count from 0 to ${MAX_SPEAKERS}`);
  }
  return speakers;
}

function readVideo(video) {
  if (video === null || video === undefined) return null;
  const side = (v) => Number.isInteger(v) && v >= 2 && v <= MAX_VIDEO_SIDE;
  if (typeof video !== 'object' || !side(video.width) || !side(video.height)) {
    throw new Error(`"video" must be { width, height } from 2 to ${MAX_VIDEO_SIDE}, or null`);
  }
  return { width: video.width, height: video.height };
}

class ServerConnection {
  constructor(id, joiner, tone, video, speakers) {
    this.id = id;
    this.joiner = joiner;
    this.pc = new wrtc.RTCPeerConnection({ iceServers: [], bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' });
    this.tone = tone === null ? null : new ToneSender(tone);
    this.speakers = Array.from({ length: speakers }, () => new ToneSender(null));
    this.pattern = video === null ? null : new PatternSender(video.width, video.height);
    this.audioMeters = [];
    this.videoMeters = [];
    this.channels = [];
    this.messages = [];
    this.messageCount = 0;
    this.relay = null;
    this.closed = false;
    this.pc.ondatachannel = ({ channel }) => this.watchChannel(channel);
  }

  watchChannel(channel) {
    this.channels.push(channel);
    channel.onmessage = ({ data }) => {
      this.messageCount += 1;
      if (this.messages.length >= MAX_MESSAGES) return;
      this.messages.push(typeof data === 'string'
        ? { label: channel.label, text: data }
        : { label: channel.label, hex: Buffer.from(data).toString('hex') });
    };
  }

  // Makes the server's side of the call and returns the JSON answer for the joiner. front: the
  // relay socket of an earlier connection whose address this one takes (see handOverAddress).
  async open(answerFault, transportFault, front = null) {
    const { pc, joiner } = this;
    const layers = joiner.layers;
    const direction = (sends, receives) =>
      (sends ? (receives ? 'sendrecv' : 'sendonly') : (receives ? 'recvonly' : 'inactive'));
    const audio = pc.addTransceiver(this.tone ? this.tone.track : 'audio', { direction: direction(!!this.tone, true) });
    const videos = [pc.addTransceiver(this.pattern ? this.pattern.track : 'video',
      { direction: direction(!!this.pattern, layers.length > 0) })];
    for (let i = 1; i < layers.length; ++i) videos.push(pc.addTransceiver('video', { direction: 'recvonly' }));
    const speakers = this.speakers.map((s) => pc.addTransceiver(s.track, { direction: 'sendonly' }));
    // An application section, so that the joiner can open its data channel; the server itself
    // never sends on this one.
    pc.createDataChannel('server', { negotiated: true, id: 1000 });

    const made = await pc.createOffer();
    await pc.setLocalDescription({ type: 'offer', sdp: sdp.withServiceVideoPayloadTypes(made.sdp) });
    await waitForGathering(pc);
    const offerText = pc.localDescription.sdp;
    const offer = sdp.parseSdp(offerText);
    const media = sdp.mediaOfOffer(offer);
    const plan = offer.sections.map((section) => {
      if (section.mid === audio.mid) return { mid: section.mid, kind: 'audio', ssrcs: [[joiner.audioSsrc]] };
      const layer = videos.findIndex((t) => t.mid === section.mid);
      if (layer >= 0) {
        const l = layers[layer];
        return { mid: section.mid, kind: 'video', ssrcs: l ? [l.rtx === null ? [l.ssrc] : [l.ssrc, l.rtx]] : [] };
      }
      return { mid: section.mid, kind: section.kind, ssrcs: [] };
    });
    await pc.setRemoteDescription({ type: 'answer', sdp: sdp.joinerAnswerSdp(offer, media, plan, joiner) });

    this.audioMeters.push({ ssrc: joiner.audioSsrc, meter: new ToneMeter(audio.receiver.track) });
    layers.forEach((l, i) => this.videoMeters.push({ ssrc: l.ssrc, rtx: l.rtx, meter: new VideoMeter(videos[i].receiver.track) }));

    const ownSection = offer.sections[0];
    this.relay = new UdpRelay(sdp.loopbackCandidate(offerText), { ufrag: ownSection.ufrag, pwd: ownSection.pwd }, front);
    const relayAddress = await this.relay.start();
    this.relay.setMode(transportFault);

    this.fingerprint = ownSection.fingerprint;
    const fingerprint = answerFault === 'bad-fingerprint'
      ? { hash: ownSection.fingerprint.hash, value: sdp.wrongFingerprint(ownSection.fingerprint.value) }
      : ownSection.fingerprint;
    const answer = sdp.answerJson({
      ufrag: ownSection.ufrag, pwd: ownSection.pwd, fingerprint,
      candidates: [{ ip: relayAddress.address, port: relayAddress.port, priority: HOST_PRIORITY, foundation: 1 }],
      media,
    });
    const videoSection = offer.sections.find((s) => s.mid === videos[0].mid);
    const audioSection = offer.sections.find((s) => s.mid === audio.mid);
    return {
      answer: JSON.stringify(answer),
      // What the server sends, as the service would describe a participant to the joiner.
      source: {
        audioSsrc: this.tone ? sdp.sendingSsrcs(audioSection)[0] ?? null : null,
        video: this.pattern
          ? { endpoint: `server-${this.id}`, ssrcGroups: [{ semantics: 'FID', sources: sdp.sendingSsrcs(videoSection) }] }
          : null,
        // Only for a join that asked for speakers.
        ...(speakers.length > 0 ? {
          speakers: speakers.map((t) => sdp.sendingSsrcs(offer.sections.find((s) => s.mid === t.mid))[0]),
        } : {}),
      },
    };
  }

  speak(index, tone) {
    if (!Number.isInteger(index) || index < 0 || index >= this.speakers.length) {
      throw new Error(`no speaker ${index} (the connection has ${this.speakers.length})`);
    }
    if (this.closed) throw new Error(`connection ${this.id} is closed`);
    this.speakers[index].play(tone);
  }

  setTransportFault(mode) {
    if (this.relay) this.relay.setMode(mode);
  }

  // The server's own video as its sender saw it: frames and key frames encoded, packets sent,
  // and the key-frame requests (PLI, FIR) and retransmission requests (NACK) it received.
  async sentVideo() {
    if (this.closed || !this.pattern) return null;
    const report = await this.pc.getStats();
    for (const s of report.values()) {
      if (s.type !== 'outbound-rtp' || (s.kind ?? s.mediaType) !== 'video') continue;
      return {
        ssrc: s.ssrc, framesEncoded: s.framesEncoded ?? 0, keyFramesEncoded: s.keyFramesEncoded ?? 0,
        packetsSent: s.packetsSent ?? 0, pliCount: s.pliCount ?? 0, firCount: s.firCount ?? 0,
        nackCount: s.nackCount ?? 0,
      };
    }
    return null;
  }

  async stats() {
    return {
      conn: this.id,
      state: this.closed ? 'closed' : this.pc.connectionState,
      ice: this.closed ? 'closed' : this.pc.iceConnectionState,
      // The joiner's leaving shows here first: its DTLS close alert closes the transport.
      dtls: this.closed ? 'closed' : this.pc.sctp?.transport?.state ?? 'new',
      fingerprint: this.fingerprint ? `${this.fingerprint.hash} ${this.fingerprint.value}` : null,
      audio: this.audioMeters.map(({ ssrc, meter }) => ({ ssrc, ...meter.report() })),
      video: this.videoMeters.map(({ ssrc, rtx, meter }) => ({ ssrc, rtx, ...meter.report() })),
      channels: this.channels.map((c) => ({ label: c.label, id: c.id, state: c.readyState })),
      messages: this.messages,
      messageCount: this.messageCount,
      relay: this.relay ? { mode: this.relay.mode, ...this.relay.counts } : null,
      sent: await this.sentVideo(),
    };
  }

  // The server ends its side: the media stop and the kit closes its DTLS session (its close
  // alert goes out through the relay) and its ICE agent. The relay stays as it is set, so with
  // 'answer-ice' the joiner's checks are still answered.
  closeDtls() {
    if (this.closed) throw new Error(`connection ${this.id} is closed`);
    this.endSession();
  }

  endSession() {
    if (this.closed) return;
    this.closed = true;
    for (const { meter } of [...this.audioMeters, ...this.videoMeters]) meter.stop();
    if (this.tone) this.tone.stop();
    for (const speaker of this.speakers) speaker.stop();
    if (this.pattern) this.pattern.stop();
    this.pc.close();
  }

  // The server ends this session and keeps its address for the next one: the session closes as
  // with close, and the relay's socket, still bound, is returned for the connection that takes
  // the address over.
  handOverAddress() {
    if (!this.relay || this.relay.closed) throw new Error(`connection ${this.id} has no address any more`);
    this.endSession();
    return this.relay.handOver();
  }

  close() {
    this.endSession();
    if (this.relay) this.relay.close();
  }
}

class GroupServer {
  constructor() {
    this.connections = new Map();
    this.nextId = 1;
    this.answerFault = 'none';
    this.transportFault = 'none';
  }

  // payload: the joiner's join payload (JSON text or object). tone: Hz of the tone sent to the
  // joiner, or null; video: { width, height } of the pattern sent, or null (a presentation
  // connection only sends, so a test joins it with neither). sameAddressAs: a connection whose
  // address (its relay's IP and port) the new one takes, as a server that keeps its address
  // across sessions and changes only its ICE credentials: that connection ends first.
  async join({ payload, tone = 440, video = { width: 320, height: 240 }, speakers = 0, sameAddressAs = null } = {}) {
    const joiner = readJoinPayload(payload);
    const toneHz = readTone(tone);
    const size = readVideo(video);
    const speakerCount = readSpeakers(speakers);
    const earlier = sameAddressAs === null ? null : this.connection(sameAddressAs);
    const open = [...this.connections.values()].filter((c) => !c.closed && c !== earlier).length;
    if (open >= MAX_CONNECTIONS) throw new Error(`at most ${MAX_CONNECTIONS} connections at once`);
    const front = earlier ? earlier.handOverAddress() : null;
    const id = this.nextId++;
    const connection = new ServerConnection(id, joiner, toneHz, size, speakerCount);
    this.connections.set(id, connection);
    try {
      const { answer, source } = await connection.open(this.answerFault, this.transportFault, front);
      return { conn: id, answer, source };
    } catch (e) {
      connection.close();
      // A relay that never took the address over leaves it to nobody.
      if (front && connection.relay?.front !== front) front.close();
      this.connections.delete(id);
      throw e;
    }
  }

  connection(conn) {
    const connection = this.connections.get(conn);
    if (!connection) throw new Error(`no connection ${conn}`);
    return connection;
  }

  async stats(conn) {
    return this.connection(conn).stats();
  }

  // Starts speaker `index` of a connection on a tone of `tone` Hz, or with null makes it quiet.
  speak(conn, index, tone) {
    this.connection(conn).speak(index, readTone(tone));
  }

  // 'bad-fingerprint' applies to the answers of later joins; 'stop-ice', 'blackhole' and
  // 'answer-ice' to one connection, or without one to every connection, now and later; 'none'
  // undoes either. 'close-dtls' ends one connection's DTLS session and media (see closeDtls).
  fault(mode, conn) {
    if (!ANSWER_FAULTS.includes(mode) && !TRANSPORT_FAULTS.includes(mode) &&
        !CONNECTION_FAULTS.includes(mode)) {
      throw new Error(`unknown fault "${mode}"`);
    }
    const one = conn !== undefined && conn !== null;
    if (CONNECTION_FAULTS.includes(mode)) {
      if (!one) throw new Error(`fault "${mode}" needs a connection`);
      this.connection(conn).closeDtls();
      return;
    }
    if (one) {
      if (!TRANSPORT_FAULTS.includes(mode)) throw new Error(`fault "${mode}" is not one of a connection`);
      this.connection(conn).setTransportFault(mode);
      return;
    }
    if (ANSWER_FAULTS.includes(mode)) this.answerFault = mode;
    if (TRANSPORT_FAULTS.includes(mode)) {
      this.transportFault = mode;
      for (const connection of this.connections.values()) connection.setTransportFault(mode);
    }
  }

  leave(conn) {
    this.connection(conn).close();
  }

  close() {
    for (const connection of this.connections.values()) connection.close();
  }
}

module.exports = { GroupServer };
