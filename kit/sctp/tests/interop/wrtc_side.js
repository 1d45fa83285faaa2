'use strict';
// The @roamhq/wrtc side of the interop tests that pair a native endpoint with an SCTP
// association (driven over JSON lines) with the real WebRTC kit: wrtc makes the offer of one
// audio track and a data section, and the native side's parameters come back as an answer
// written here.
const path = require('path');

const { AUDIO_LEVEL_URI, iceParams, extensionId, iceLines, transportLines } = require(
  path.join(__dirname, '../../../../tests/support/wrtc/sdp'));

// What the native side needs of wrtc's offer.
function offerParams(sdp) {
  const audioLevelId = extensionId(sdp, AUDIO_LEVEL_URI);
  if (audioLevelId === null) throw new Error(`wrtc offers no ${AUDIO_LEVEL_URI}`);
  return { ...iceParams(sdp), audioSsrc: Number(/a=ssrc:(\d+)/.exec(sdp)[1]), audioLevelId };
}

// The answer a native endpoint with these ICE parameters and fingerprint would give to wrtc's
// offer of one audio track and an SCTP association, with the native side in `dtlsRole`.
function answerFromNative(offer, native, dtlsRole) {
  const mids = [...offer.matchAll(/a=mid:(\S+)/g)].map((m) => m[1]);
  const { audioLevelId } = offerParams(offer);
  const setup = dtlsRole === 'client' ? 'active' : 'passive';
  return [
    'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0',
    `a=group:BUNDLE ${mids.join(' ')}`, 'a=msid-semantic: WMS',
    'm=audio 9 UDP/TLS/RTP/SAVPF 111', ...transportLines(native, setup), `a=mid:${mids[0]}`,
    `a=extmap:${audioLevelId} ${AUDIO_LEVEL_URI}`,
    'a=recvonly', 'a=rtcp-mux', 'a=rtpmap:111 opus/48000/2', 'a=fmtp:111 minptime=10;useinbandfec=1',
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0',
    ...iceLines(native, setup), `a=mid:${mids[1]}`, 'a=sctp-port:5000', 'a=max-message-size:262144', '',
  ].join('\r\n');
}

module.exports = { offerParams, answerFromNative };
