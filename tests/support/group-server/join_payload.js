'use strict';
// Reading a group-call join payload: the joiner's ICE credentials, its DTLS fingerprint, its
// audio SSRC and its video SSRC groups. A payload the server cannot use is refused with a
// message that says what is wrong.

function fail(text) {
  throw new Error(`join payload: ${text}`);
}

function requireString(object, key) {
  const value = object[key];
  if (typeof value !== 'string' || value.length === 0) fail(`"${key}" must be a non-empty string`);
  return value;
}

// SSRCs are written as signed 32-bit integers; the server works with them unsigned.
function requireSsrc(value, where) {
  if (!Number.isInteger(value) || value < -0x80000000 || value > 0xffffffff || value === 0) {
    fail(`${where} must be a non-zero 32-bit integer`);
  }
  return value >>> 0;
}

// The video layers the joiner sends, in order: each a primary SSRC and its retransmission SSRC
// (null when it has none). A "SIM" group orders the layers; without one, every "FID" group is a
// layer of its own.
function videoLayers(groups) {
  const sim = groups.find((g) => g.semantics === 'SIM');
  const fids = groups.filter((g) => g.semantics === 'FID');
  const rtxOf = new Map(fids.map((g) => [g.sources[0], g.sources[1] ?? null]));
  const primaries = sim ? sim.sources : fids.map((g) => g.sources[0]);
  return primaries.map((ssrc) => ({ ssrc, rtx: rtxOf.get(ssrc) ?? null }));
}

function readJoinPayload(input) {
  let payload = input;
  if (typeof input === 'string') {
    try {
      payload = JSON.parse(input);
    } catch (e) {
      fail(`not JSON (${e.message})`);
    }
  }
  if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) fail('not an object');
  const ufrag = requireString(payload, 'ufrag');
  const pwd = requireString(payload, 'pwd');
  if (!Array.isArray(payload.fingerprints) || payload.fingerprints.length === 0) {
    fail('"fingerprints" must be a non-empty array');
  }
  const first = payload.fingerprints[0] ?? {};
  const fingerprint = { hash: requireString(first, 'hash'), fingerprint: requireString(first, 'fingerprint') };
  if (!/^([0-9A-Fa-f]{2}:)+[0-9A-Fa-f]{2}$/.test(fingerprint.fingerprint)) fail('malformed fingerprint');
  const setup = first.setup ?? 'passive';
  if (setup !== 'passive') fail(`the joiner must be the DTLS server ("setup": "passive"), not "${setup}"`);
  const audioSsrc = requireSsrc(payload.ssrc, '"ssrc"');
  const rawGroups = payload['ssrc-groups'] ?? [];
  if (!Array.isArray(rawGroups)) fail('"ssrc-groups" must be an array');
  const groups = rawGroups.map((g, i) => {
    if (g === null || typeof g !== 'object' || !Array.isArray(g.sources) || g.sources.length === 0) {
      fail(`ssrc group ${i} must have a non-empty "sources" array`);
    }
    const semantics = requireString(g, 'semantics');
    if (semantics !== 'SIM' && semantics !== 'FID') fail(`ssrc group ${i} has unknown semantics "${semantics}"`);
    return { semantics, sources: g.sources.map((s, j) => requireSsrc(s, `ssrc group ${i} source ${j}`)) };
  });
  const layers = videoLayers(groups);
  const all = [audioSsrc, ...layers.flatMap((l) => (l.rtx === null ? [l.ssrc] : [l.ssrc, l.rtx]))];
  if (new Set(all).size !== all.length) fail('an SSRC is used twice');
  return { ufrag, pwd, fingerprint, audioSsrc, groups, layers };
}

module.exports = { readJoinPayload };
