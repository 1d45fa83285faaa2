'use strict';
// Broadcast parts as the service sends them, made at test time with the ffmpeg command line: an
// Ogg Opus audio part whose metadata names the channel's source and the video endpoints, and the
// video part container around an H.264 MP4.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
}

function int32(value) {
  const out = Buffer.alloc(4);
  out.writeInt32LE(value);
  return out;
}

// The binary channel-update list: an unused leading word, the count, then one
// {frame index, channel index, ssrc} record per update.
function channelUpdates(updates) {
  return Buffer.concat([int32(0), int32(updates.length),
    ...updates.flatMap(({ frame, channel, ssrc }) => [int32(frame), int32(channel), int32(ssrc | 0)])]);
}

// A string in the TL encoding: short form up to 253 bytes, long form above, padded to 4.
function tlString(text) {
  const bytes = Buffer.from(text);
  const header = bytes.length <= 253
    ? Buffer.from([bytes.length])
    : Buffer.from([254, bytes.length & 0xff, (bytes.length >> 8) & 0xff, (bytes.length >> 16) & 0xff]);
  const used = header.length + bytes.length;
  return Buffer.concat([header, bytes, Buffer.alloc((4 - (used % 4)) % 4)]);
}

// The video part container: magic, container name, active mask, events, then the media data.
function videoPart(container, activeMask, events, media) {
  return Buffer.concat([
    Buffer.from([0x0d, 0x81, 0x2e, 0xa1]), tlString(container), int32(activeMask), int32(events.length),
    ...events.flatMap(({ offset, endpoint, rotation }) => [int32(offset), tlString(endpoint), int32(rotation), int32(0)]),
    media,
  ]);
}

// Makes the parts in a temporary directory that is gone when this returns.
// tone: `seconds` of a mono Opus sine at `hz` whose channel carries `ssrc`, naming the endpoints.
// video: `seconds` of width x height H.264 pictures at `fps` as the part of endpoint `endpoint`,
// of ffmpeg's test pattern or, with `plain`, of one grey (quick to make at any size). With
// `grow: { width, height, after }` the stream changes, `after` seconds in, to grey pictures of
// that size (a new sequence header), while the MP4's headers still tell the first size.
function makeParts({ hz, ssrc, endpoints, seconds, video }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sonorix-parts-'));
  try {
    const tone = path.join(dir, 'tone.ogg');
    const mask = endpoints.reduce((bits, _, i) => bits | (1 << i), 0);
    const meta = { TG_META: channelUpdates([{ frame: 0, channel: 0, ssrc }]).toString('base64'),
      ACTIVE_MASK: String(mask), ENDPOINTS: endpoints.join(' ') };
    ffmpeg(['-f', 'lavfi', '-i', `aevalsrc=exprs=0.5*sin(2*PI*${hz}*t):s=48000:d=${seconds}`, '-c:a', 'libopus',
      ...Object.entries(meta).flatMap(([key, value]) => ['-metadata:s:a:0', `${key}=${value}`]), '-f', 'ogg', tone]);
    const mp4 = path.join(dir, 'video.mp4');
    const source = video.plain ? 'color=c=gray:' : 'testsrc=';
    const encode = ['-c:v', 'libx264', '-preset', 'ultrafast', '-bf', '0', '-pix_fmt', 'yuv420p'];
    const first = `${source}size=${video.width}x${video.height}:rate=${video.fps}`;
    if (video.grow) {
      const { width, height, after } = video.grow;
      const raw = [path.join(dir, 'first.h264'), path.join(dir, 'then.h264')];
      ffmpeg(['-f', 'lavfi', '-i', `${first}:duration=${after}`,
        '-f', 'lavfi', '-i', `color=c=gray:size=${width}x${height}:rate=${video.fps}:duration=${seconds - after}`,
        '-map', '0', ...encode, '-f', 'h264', raw[0], '-map', '1', ...encode, '-f', 'h264', raw[1]]);
      const both = path.join(dir, 'both.h264');
      fs.writeFileSync(both, Buffer.concat(raw.map((file) => fs.readFileSync(file))));
      ffmpeg(['-r', String(video.fps), '-i', both, '-c', 'copy', '-f', 'mp4', mp4]);
    } else {
      ffmpeg(['-f', 'lavfi', '-i', `${first}:duration=${seconds}`, ...encode, '-f', 'mp4', mp4]);
    }
    return {
      audio: fs.readFileSync(tone),
      video: videoPart('mp4', 1, [{ offset: 0, endpoint: video.endpoint, rotation: 0 }], fs.readFileSync(mp4)),
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { makeParts, channelUpdates, tlString, videoPart };
