'use strict';
// Reading wrtc's offer and writing the C++ peer's answer, the few lines interop scripts share.

const TWCC_URI = 'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01';
const ABS_SEND_TIME_URI = 'http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time';
const AUDIO_LEVEL_URI = 'urn:ietf:params:rtp-hdrext:ssrc-audio-level';
const VIDEO_ORIENTATION_URI = 'urn:3gpp:video-orientation';

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

// The media sections, without the session lines before them.
function sections(sdp) {
  return sdp.split(/\r\n(?=m=)/).slice(1);
}

// The ICE and DTLS parameters of a description, as the C++ peers take them.
function iceParams(sdp) {
  return {
    ufrag: /a=ice-ufrag:(\S+)/.exec(sdp)[1],
    pwd: /a=ice-pwd:(\S+)/.exec(sdp)[1],
    fingerprint: /a=fingerprint:sha-256 (\S+)/.exec(sdp)[1],
  };
}

// The id a section gives a header extension, or null where it offers none.
function extensionId(section, uri) {
  const m = new RegExp(`a=extmap:(\\d+) ${escapeRegExp(uri)}(?=\\r\\n|$)`).exec(section);
  return m ? Number(m[1]) : null;
}

// The retransmission payload type a section pairs with payload type `pt`.
function rtxFor(section, pt) {
  return Number(new RegExp(`a=fmtp:(\\d+) apt=${pt}\\r\\n`).exec(section)[1]);
}

// The peer's ICE and DTLS parameters in an answered section, and its DTLS role ("active" when
// it is the DTLS client).
function iceLines(params, setup) {
  return [
    `a=ice-ufrag:${params.ufrag}`, `a=ice-pwd:${params.pwd}`,
    `a=fingerprint:sha-256 ${params.fingerprint}`, `a=setup:${setup}`,
  ];
}

// The transport lines of one answered RTP section.
function transportLines(params, setup) {
  return ['c=IN IP4 0.0.0.0', 'a=rtcp:9 IN IP4 0.0.0.0', ...iceLines(params, setup)];
}

// A retransmission payload type `rtx` for payload type `pt`.
function rtxLines(rtx, pt) {
  return [`a=rtpmap:${rtx} rtx/90000`, `a=fmtp:${rtx} apt=${pt}`];
}

// A video sender's SSRC and the SSRC of its retransmissions, both under `cname`.
function videoSsrcLines(ssrc, rtxSsrc, cname) {
  return [
    `a=ssrc-group:FID ${ssrc} ${rtxSsrc}`, `a=ssrc:${ssrc} cname:${cname}`,
    `a=ssrc:${rtxSsrc} cname:${cname}`,
  ];
}

module.exports = {
  TWCC_URI, ABS_SEND_TIME_URI, AUDIO_LEVEL_URI, VIDEO_ORIENTATION_URI,
  escapeRegExp, sections, iceParams, extensionId, rtxFor, iceLines, transportLines, rtxLines,
  videoSsrcLines,
};
