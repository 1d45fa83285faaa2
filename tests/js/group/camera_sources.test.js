'use strict';
// The camera of a group call changes source while the call goes on, as a host switches between
// pushed frames and a command: the group-call test server keeps receiving pictures from every
// source, whatever clock the script stamps its pushed frames with. Runs where the server runs: in
// a loopback-only namespace with SONORIX_LOOPBACK_ONLY=1.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { modulePath } = require('../support/modules');
const { joinGroupCall } = require('../support/group_join');

const serverDir = path.join(__dirname, '..', '..', 'support', 'group-server');
const { waitFor } = require(path.join(serverDir, 'server_client'));
const media = require(path.join(serverDir, 'call_media'));

const m = require(modulePath);
const { MediaSource, StreamMode, StreamDevice } = m;

const WIDTH = 320;
const HEIGHT = 240;
const FPS = 15;
// Pictures the server must decode from each source.
const PICTURES = 10;
const LIMIT_MS = 20000;

const skip = process.env.SONORIX_LOOPBACK_ONLY !== '1' &&
  'the group-call test server runs only with SONORIX_LOOPBACK_ONLY=1 in a loopback-only namespace';

const camera = (mediaSource, input) => ({
  camera: { mediaSource, input, width: WIDTH, height: HEIGHT, fps: FPS, keepOpen: false },
});
const PUSHED = camera(MediaSource.EXTERNAL, '');
// Long enough to outlast its phase.
const COMMAND = camera(MediaSource.SHELL, media.patternCommand(WIDTH, HEIGHT, FPS, 60));

const CLOCKS = {
  'wall clock': () => Date.now(),
  'monotonic clock': () => Math.floor(performance.now()),
};

// Joins a group call with the given camera description and waits until it is connected.
async function join(t, chat, description) {
  const { sonorix, server, conn } = await joinGroupCall(t, chat, description);
  // Every picture the server decoded, on any of the simulcast layers.
  const pictures = async () => (await server.stats(conn)).video.reduce((sum, v) => sum + v.frames, 0);
  return { sonorix, pictures };
}

// Waits until the server has decoded PICTURES more pictures than `from`, pushing frames stamped
// by `stamp` meanwhile when one is given; the count reached, or null after the limit.
async function morePictures(call, chat, from, stamp) {
  const picture = Buffer.alloc(WIDTH * HEIGHT * 3 / 2, 128);
  let pushed = 0;
  return waitFor(async () => {
    if (stamp) {
      // A picture that changes, at about the described rate.
      picture.fill(pushed * 8 % 256, 0, WIDTH * HEIGHT);
      await call.sonorix.sendExternalFrame(chat, StreamDevice.CAMERA, picture,
        { absoluteCaptureTimestampMs: BigInt(stamp()), rotation: 0, width: 0, height: 0 });
      pushed += 1;
    }
    const now = await call.pictures();
    return now >= from + PICTURES ? now : null;
  }, LIMIT_MS);
}

for (const [index, [clock, stamp]] of Object.entries(CLOCKS).entries()) {
  const phases = [
    { name: `frames pushed with ${clock} stamps`, description: PUSHED, stamp },
    { name: 'a command', description: COMMAND },
    { name: `frames pushed with ${clock} stamps again`, description: PUSHED, stamp },
    { name: 'a command again', description: COMMAND },
  ];
  test(`pictures keep arriving while the camera changes between a command and frames pushed with ${clock} stamps`, { skip, timeout: 180000 }, async (t) => {
    const chat = -100780n - BigInt(index);
    // The first source is the one whose clock the others would have to follow.
    const order = index === 0 ? phases : [phases[1], phases[0], phases[3], phases[2]];
    const call = await join(t, chat, order[0].description);
    let count = await call.pictures();
    for (const [n, phase] of order.entries()) {
      if (n > 0) await call.sonorix.setStreamSources(chat, StreamMode.CAPTURE, phase.description);
      const reached = await morePictures(call, chat, count, phase.stamp);
      assert.ok(reached, `no ${PICTURES} pictures from ${phase.name} (source ${n + 1}), ` +
        `${(await call.pictures()) - count} in ${LIMIT_MS} ms`);
      count = reached;
    }
  });
}
