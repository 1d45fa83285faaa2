'use strict';
// The @roamhq/wrtc side of the interop tests that pair a native endpoint (driven over JSON
// lines) with the real WebRTC kit: wrtc makes the offer, the native side's parameters come back
// as an answer written here, and wrtc sends a tone so that its RTP carries a real audio level.
const wrtc = require('@roamhq/wrtc');

// What the native side needs of wrtc's offer.
function offerParams(sdp) {
  const levelId = /a=extmap:(\d+) urn:ietf:params:rtp-hdrext:ssrc-audio-level/.exec(sdp)[1];
  return {
    ufrag: /a=ice-ufrag:(\S+)/.exec(sdp)[1],
    pwd: /a=ice-pwd:(\S+)/.exec(sdp)[1],
    fingerprint: /a=fingerprint:sha-256 (\S+)/.exec(sdp)[1],
    audioSsrc: Number(/a=ssrc:(\d+)/.exec(sdp)[1]),
    audioLevelId: Number(levelId),
  };
}

// The answer a native endpoint with these ICE parameters and fingerprint would give to wrtc's
// offer of one audio track and an SCTP association, with the native side in `dtlsRole`.
function answerFromNative(offer, native, dtlsRole) {
  const mids = [...offer.matchAll(/a=mid:(\S+)/g)].map((m) => m[1]);
  const { audioLevelId } = offerParams(offer);
  const transport = [
    `a=ice-ufrag:${native.ufrag}`, `a=ice-pwd:${native.pwd}`,
    `a=fingerprint:sha-256 ${native.fingerprint}`,
    `a=setup:${dtlsRole === 'client' ? 'active' : 'passive'}`,
  ];
  return [
    'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
    `a=group:BUNDLE ${mids.join(' ')}`, 'a=msid-semantic: WMS',
    'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'c=IN IP4 0.0.0.0', 'a=rtcp:9 IN IP4 0.0.0.0',
    ...transport, `a=mid:${mids[0]}`,
    `a=extmap:${audioLevelId} urn:ietf:params:rtp-hdrext:ssrc-audio-level`,
    'a=recvonly', 'a=rtcp-mux', 'a=rtpmap:111 opus/48000/2', 'a=fmtp:111 minptime=10;useinbandfec=1',
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0',
    ...transport, `a=mid:${mids[1]}`, 'a=sctp-port:5000', 'a=max-message-size:262144', '',
  ].join('\r\n');
}

// A 440 Hz tone on a new audio track of `pc`, in 10 ms frames; returns the function that stops
// it.
function sendTone(pc) {
  const source = new wrtc.nonstandard.RTCAudioSource();
  pc.addTrack(source.createTrack());
  let phase = 0;
  const timer = setInterval(() => {
    const samples = new Int16Array(480);
    for (let i = 0; i < samples.length; ++i, ++phase) {
      samples[i] = Math.round(8000 * Math.sin((2 * Math.PI * 440 * phase) / 48000));
    }
    source.onData({ samples, sampleRate: 48000, bitsPerSample: 16, channelCount: 1,
      numberOfFrames: 480 });
  }, 10);
  return () => clearInterval(timer);
}

// Remote candidates that arrive before the remote description wait until it is set.
class CandidateQueue {
  constructor(pc, onError) {
    this.pc = pc;
    this.onError = onError;
    this.ready = false;
    this.pending = [];
  }

  add(candidate) {
    if (!this.ready) {
      this.pending.push(candidate);
      return;
    }
    this.pc.addIceCandidate({ candidate, sdpMid: '0', sdpMLineIndex: 0 })
      .catch((e) => this.onError(`wrtc refused a candidate: ${e}`));
  }

  descriptionSet() {
    this.ready = true;
    for (const candidate of this.pending.splice(0)) this.add(candidate);
  }
}

module.exports = { offerParams, answerFromNative, sendTone, CandidateQueue };
