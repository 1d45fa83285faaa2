'use strict';
// Session descriptions for the group-call test server. The server is an ordinary WebRTC peer
// that speaks SDP; the joiner speaks JSON. These helpers read the server's own offer and write
// the description of the joiner that the server applies as its remote answer, and the JSON
// answer that the joiner reads.

// Codecs the server offers a joiner, in preference order: Opus for audio; VP8, VP9 (profile 0)
// and AV1 for video, each with its retransmission format.
const AUDIO_CODECS = [{ name: 'opus' }];
const VIDEO_CODECS = [{ name: 'VP8' }, { name: 'VP9', fmtp: { 'profile-id': '0' } }, { name: 'AV1' }];

// Header extensions a group-call server uses. No MID: the joiner sends none and the server
// tells streams apart by SSRC alone.
const AUDIO_EXTENSIONS = [
  'urn:ietf:params:rtp-hdrext:ssrc-audio-level',
  'http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time',
  'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01',
];
const VIDEO_EXTENSIONS = [
  'urn:ietf:params:rtp-hdrext:toffset',
  'http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time',
  'urn:3gpp:video-orientation',
  'http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01',
];

// Splits a description into its session lines and one record per media section.
// A server's own UDP host candidate on 127.0.0.1 in its description: where it listens.
function loopbackCandidate(description) {
  for (const m of description.matchAll(/^a=candidate:\S+ \d+ udp \d+ (\S+) (\d+) typ host/gim)) {
    if (m[1] === '127.0.0.1') return { address: m[1], port: Number(m[2]) };
  }
  throw new Error('no UDP candidate on 127.0.0.1 (is loopback up?)');
}

function parseSdp(sdp) {
  const lines = sdp.split(/\r?\n/).filter((line) => line.length > 0);
  const session = { lines: [], ufrag: null, pwd: null, fingerprint: null };
  const sections = [];
  let current = session;
  for (const line of lines) {
    if (line.startsWith('m=')) {
      const [kind, , , ...formats] = line.slice(2).split(' ');
      current = {
        kind, formats: formats.map(Number), lines: [], mid: null, direction: null,
        codecs: new Map(), extensions: [], ssrcs: new Map(), ssrcGroups: [],
        ufrag: null, pwd: null, fingerprint: null,
      };
      sections.push(current);
      continue;
    }
    current.lines.push(line);
    readAttribute(current, line);
  }
  for (const section of sections) {
    section.ufrag ??= session.ufrag;
    section.pwd ??= session.pwd;
    section.fingerprint ??= session.fingerprint;
  }
  return { session, sections };
}

function readAttribute(section, line) {
  let m;
  if ((m = /^a=ice-ufrag:(\S+)/.exec(line))) section.ufrag = m[1];
  else if ((m = /^a=ice-pwd:(\S+)/.exec(line))) section.pwd = m[1];
  else if ((m = /^a=fingerprint:(\S+) (\S+)/.exec(line))) section.fingerprint = { hash: m[1], value: m[2] };
  else if ((m = /^a=mid:(\S+)/.exec(line))) section.mid = m[1];
  else if ((m = /^a=(sendrecv|sendonly|recvonly|inactive)$/.exec(line))) section.direction = m[1];
  else if ((m = /^a=rtpmap:(\d+) ([^/]+)\/(\d+)(?:\/(\d+))?/.exec(line))) {
    codec(section, m[1]).name = m[2];
    codec(section, m[1]).clockrate = Number(m[3]);
    codec(section, m[1]).channels = m[4] ? Number(m[4]) : 0;
  } else if ((m = /^a=fmtp:(\d+) (.*)$/.exec(line))) {
    for (const pair of m[2].split(';')) {
      const eq = pair.indexOf('=');
      if (eq > 0) codec(section, m[1]).fmtp.push([pair.slice(0, eq).trim(), pair.slice(eq + 1).trim()]);
    }
  } else if ((m = /^a=rtcp-fb:(\d+) (\S+)(?: (\S+))?/.exec(line))) {
    codec(section, m[1]).feedback.push({ type: m[2], subtype: m[3] || '' });
  } else if ((m = /^a=extmap:(\d+)(?:\/\S+)? (\S+)/.exec(line))) {
    section.extensions.push({ id: Number(m[1]), uri: m[2] });
  } else if ((m = /^a=ssrc:(\d+) ([^:]+)(?::(.*))?/.exec(line))) {
    const ssrc = Number(m[1]);
    if (!section.ssrcs.has(ssrc)) section.ssrcs.set(ssrc, {});
    section.ssrcs.get(ssrc)[m[2]] = m[3] ?? '';
  } else if ((m = /^a=ssrc-group:(\S+) (.*)$/.exec(line))) {
    section.ssrcGroups.push({ semantics: m[1], sources: m[2].trim().split(/\s+/).map(Number) });
  }
}

function codec(section, id) {
  const pt = Number(id);
  if (!section.codecs.has(pt)) {
    section.codecs.set(pt, { id: pt, name: '', clockrate: 0, channels: 0, fmtp: [], feedback: [] });
  }
  return section.codecs.get(pt);
}

function fmtpMatches(codecEntry, wanted) {
  if (!wanted) return true;
  const have = Object.fromEntries(codecEntry.fmtp);
  return Object.entries(wanted).every(([key, value]) => have[key] === value);
}

// The codecs of a section that the server answers with, each primary followed by its
// retransmission format, in preference order.
function pickCodecs(section, preferences) {
  const all = section.formats.map((pt) => section.codecs.get(pt)).filter(Boolean);
  const picked = [];
  for (const wanted of preferences) {
    const primary = all.find((c) => c.name.toLowerCase() === wanted.name.toLowerCase() &&
      fmtpMatches(c, wanted.fmtp) && !picked.includes(c));
    if (!primary) continue;
    picked.push(primary);
    const rtx = all.find((c) => c.name === 'rtx' && c.fmtp.some(([k, v]) => k === 'apt' && Number(v) === primary.id));
    if (rtx) picked.push(rtx);
  }
  return picked;
}

function pickExtensions(section, uris) {
  return section.extensions.filter((e) => uris.includes(e.uri));
}

// The codecs and header extensions of the server's offer that a joiner is answered with: the
// video codecs of `videoCodecs`, in its order.
function mediaOfOffer(parsed, videoCodecs = VIDEO_CODECS) {
  const audio = parsed.sections.find((s) => s.kind === 'audio');
  const video = parsed.sections.find((s) => s.kind === 'video');
  if (!audio || !video) throw new Error('the offer lacks an audio or a video section');
  const media = {
    audio: { codecs: pickCodecs(audio, AUDIO_CODECS), extensions: pickExtensions(audio, AUDIO_EXTENSIONS) },
    video: { codecs: pickCodecs(video, videoCodecs), extensions: pickExtensions(video, VIDEO_EXTENSIONS) },
  };
  if (media.audio.codecs.length === 0 || media.video.codecs.length === 0) {
    throw new Error('the offer has none of the codecs a group call uses');
  }
  return media;
}

// The SSRCs a server sends with in one section: the first SSRC and, for video, its FID group.
function sendingSsrcs(section) {
  const fid = section.ssrcGroups.find((g) => g.semantics === 'FID');
  if (fid) return fid.sources;
  const first = section.ssrcs.keys().next();
  return first.done ? [] : [first.value];
}

function codecLines(codecs) {
  const lines = [];
  for (const c of codecs) {
    lines.push(`a=rtpmap:${c.id} ${c.name}/${c.clockrate}${c.channels ? `/${c.channels}` : ''}`);
    for (const fb of c.feedback) lines.push(`a=rtcp-fb:${c.id} ${fb.type}${fb.subtype ? ` ${fb.subtype}` : ''}`);
    if (c.fmtp.length) lines.push(`a=fmtp:${c.id} ${c.fmtp.map(([k, v]) => `${k}=${v}`).join(';')}`);
  }
  return lines;
}

const MIRROR = { sendrecv: 'sendrecv', sendonly: 'recvonly', recvonly: 'sendonly', inactive: 'inactive' };

// The joiner as the server must see it: the joiner's ICE credentials and fingerprint from its
// join payload, DTLS server ("passive"), and in each media section the SSRCs it sends there.
//   plan: one entry per offered section, in order: { mid, kind, ssrcs: [[primary, rtx?]...] }
//   joiner: { ufrag, pwd, fingerprint: { hash, fingerprint } }
function joinerAnswerSdp(offer, media, plan, joiner) {
  const mids = plan.map((p) => p.mid);
  const out = [
    'v=0', `o=- ${Date.now()} 2 IN IP4 127.0.0.1`, 's=-', 't=0 0',
    `a=group:BUNDLE ${mids.join(' ')}`, 'a=msid-semantic: WMS joiner',
  ];
  const transport = [
    `a=ice-ufrag:${joiner.ufrag}`, `a=ice-pwd:${joiner.pwd}`,
    `a=fingerprint:${joiner.fingerprint.hash} ${joiner.fingerprint.fingerprint}`, 'a=setup:passive',
  ];
  plan.forEach((entry, index) => {
    const offered = offer.sections[index];
    if (entry.kind === 'application') {
      out.push('m=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0', ...transport,
        `a=mid:${entry.mid}`, 'a=sctp-port:5000', 'a=max-message-size:262144');
      return;
    }
    const { codecs, extensions } = media[entry.kind];
    out.push(`m=${entry.kind} 9 UDP/TLS/RTP/SAVPF ${codecs.map((c) => c.id).join(' ')}`,
      'c=IN IP4 0.0.0.0', 'a=rtcp:9 IN IP4 0.0.0.0', ...transport, `a=mid:${entry.mid}`);
    for (const e of extensions) out.push(`a=extmap:${e.id} ${e.uri}`);
    out.push(`a=${MIRROR[offered.direction || 'sendrecv']}`);
    const track = `${entry.kind}${index}`;
    if (entry.ssrcs.length) out.push(`a=msid:joiner ${track}`);
    out.push('a=rtcp-mux');
    if (entry.kind === 'video') out.push('a=rtcp-rsize');
    out.push(...codecLines(codecs));
    for (const pair of entry.ssrcs) {
      if (pair.length > 1) out.push(`a=ssrc-group:FID ${pair.join(' ')}`);
      for (const ssrc of pair) out.push(`a=ssrc:${ssrc} cname:joiner`, `a=ssrc:${ssrc} msid:joiner ${track}`);
    }
  });
  return out.join('\r\n') + '\r\n';
}

// Decimal text becomes a JSON integer, as group-call servers write "apt" or "minptime".
function parameterValue(text) {
  return /^\d{1,9}$/.test(text) ? Number(text) : text;
}

function payloadTypesJson(codecs) {
  return codecs.map((c) => {
    const entry = { id: c.id, name: c.name, clockrate: c.clockrate };
    if (c.channels) entry.channels = c.channels;
    if (c.fmtp.length) {
      entry.parameters = Object.fromEntries(c.fmtp.map(([k, v]) => [k, parameterValue(v)]));
    }
    if (c.feedback.length) {
      entry['rtcp-fbs'] = c.feedback.map((fb) => (fb.subtype ? { type: fb.type, subtype: fb.subtype } : { type: fb.type }));
    }
    return entry;
  });
}

// One ICE candidate of the JSON answer: every number as decimal text.
function candidateJson({ ip, port, priority, foundation }) {
  return {
    generation: '0', component: '1', protocol: 'udp', port: String(port), ip,
    foundation: String(foundation), id: `c${foundation}`, priority: String(priority),
    type: 'host', network: '0',
  };
}

// The JSON answer a joiner reads: the server's ICE and DTLS parameters (DTLS client: "active"),
// its candidates, and the codecs and header extensions of audio and video.
function answerJson({ ufrag, pwd, fingerprint, candidates, media }) {
  return {
    transport: {
      ufrag, pwd,
      fingerprints: [{ hash: fingerprint.hash, setup: 'active', fingerprint: fingerprint.value }],
      candidates: candidates.map(candidateJson),
    },
    audio: {
      'payload-types': payloadTypesJson(media.audio.codecs),
      'rtp-hdrexts': media.audio.extensions.map((e) => ({ id: e.id, uri: e.uri })),
    },
    video: {
      'payload-types': payloadTypesJson(media.video.codecs),
      'rtp-hdrexts': media.video.extensions.map((e) => ({ id: e.id, uri: e.uri })),
    },
  };
}

// A fingerprint that is well formed but not the certificate's: its first byte changed.
// The service numbers the video formats of a group call itself, the same for every participant:
// VP8 100 and its retransmission 101, then VP9 102 and 103. The server's offer is renumbered to
// match (a joiner decodes by these numbers), and its other video formats are left out.
const SERVICE_VIDEO_PAYLOAD_TYPES = [{ name: 'VP8', id: 100 }, { name: 'VP9', fmtp: { 'profile-id': '0' }, id: 102 }];

function withServiceVideoPayloadTypes(text) {
  const lines = text.split('\r\n');
  const starts = [];
  lines.forEach((line, i) => { if (line.startsWith('m=')) starts.push(i); });
  starts.push(lines.length);
  const out = lines.slice(0, starts[0]);
  for (let k = 0; k + 1 < starts.length; ++k) {
    const block = lines.slice(starts[k], starts[k + 1]);
    if (!block[0].startsWith('m=video')) {
      out.push(...block);
      continue;
    }
    const section = { codecs: new Map(), extensions: [], ssrcs: new Map(), ssrcGroups: [], formats: [] };
    for (const line of block) readAttribute(section, line);
    const renumber = new Map();
    for (const wanted of SERVICE_VIDEO_PAYLOAD_TYPES) {
      const primary = [...section.codecs.values()].find((c) =>
        c.name.toLowerCase() === wanted.name.toLowerCase() && fmtpMatches(c, wanted.fmtp));
      if (!primary) continue;
      renumber.set(primary.id, wanted.id);
      const rtx = [...section.codecs.values()].find((c) =>
        c.name === 'rtx' && c.fmtp.some(([key, value]) => key === 'apt' && Number(value) === primary.id));
      if (rtx) renumber.set(rtx.id, wanted.id + 1);
    }
    for (const line of block) {
      let m;
      if ((m = /^(m=video \S+ \S+)/.exec(line))) {
        out.push(`${m[1]} ${[...renumber.values()].join(' ')}`);
      } else if ((m = /^a=(rtpmap|rtcp-fb|fmtp):(\d+)( .*)$/.exec(line))) {
        if (!renumber.has(Number(m[2]))) continue;
        const rest = m[3].replace(/apt=(\d+)/, (_, apt) => `apt=${renumber.get(Number(apt))}`);
        out.push(`a=${m[1]}:${renumber.get(Number(m[2]))}${rest}`);
      } else {
        out.push(line);
      }
    }
  }
  return out.join('\r\n');
}

function wrongFingerprint(value) {
  return (value.startsWith('00') ? '11' : '00') + value.slice(2);
}

module.exports = {
  loopbackCandidate, parseSdp, mediaOfOffer, sendingSsrcs, joinerAnswerSdp, answerJson, wrongFingerprint, codecLines,
  withServiceVideoPayloadTypes,
};
