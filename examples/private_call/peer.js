'use strict';
// One side of the private-call example: a Sonorix object in its own process, driven over the
// parent's IPC channel. The parent plays the script's service: it carries the key exchange values
// and every signaling packet between the two sides, as a messaging service would.
//
// Messages from the parent: { op, id, ...args }, answered with { reply: op, id, ... }; events go
// up unasked as { event, ... }.
const path = require('node:path');

const modulePath = path.resolve(
  process.env.SONORIX_NODE ?? path.join(__dirname, '..', '..', 'build', 'sonorix.node'));
const {
  Sonorix, MediaSource, StreamMode, ConnectionState, StreamDevice, StreamStatus,
} = require(modulePath);

const CHAT = 1n;
const core = new Sonorix();
const names = (values) => Object.fromEntries(Object.entries(values).map(([k, v]) => [v, k]));
const stateNames = names(ConnectionState);
const deviceNames = names(StreamDevice);
const statusNames = names(StreamStatus);

core.onSignalingData((chat, data) => process.send({ event: 'signal', data: Array.from(data) }));
core.onConnectionChange((chat, info) => process.send({ event: 'state', state: stateNames[info.state] }));
core.onUpdateEmojis((chat, emojis) => process.send({ event: 'emojis', emojis }));
// BigInts do not cross the IPC channel: everything goes up as text.
core.onStreamEnd((...args) => process.send({ event: 'streamEnd', args: args.map(String) }));
// What the peer says of its media (its microphone muted or not, its camera), as names.
core.onRemoteSourceChange((chat, source) => process.send({
  event: 'remoteSource', device: deviceNames[source.device], state: statusNames[source.state],
}));

const audio = (input) => ({
  mediaSource: MediaSource.FILE, input, sampleRate: 48000, channelCount: 2, keepOpen: false,
});
const only = (microphone) => ({ microphone, speaker: undefined, camera: undefined, screen: undefined });
let sent;

const ops = {
  async create({ input, output }) {
    await core.createP2pCall(CHAT);
    sent = audio(input);
    await core.setStreamSources(CHAT, StreamMode.CAPTURE, only(sent));
    await core.setStreamSources(CHAT, StreamMode.PLAYBACK, only(audio(output)));
    return {};
  },
  async initExchange({ g, p, random, hash }) {
    // Bytes go in as arrays of numbers and come back as Buffers.
    const value = await core.initExchange(CHAT, { g, p, random }, hash);
    return { value: Array.from(value) };
  },
  async exchangeKeys({ value, fingerprint }) {
    const params = await core.exchangeKeys(CHAT, value, BigInt(fingerprint));
    return {
      fingerprint: params.keyFingerprint.toString(), value: Array.from(params.gAOrB),
      emojis: await core.getEmojisFingerprint(CHAT),
    };
  },
  // A service may also hand both sides a key of its own instead (tests that play a peer
  // holding it do).
  async skipExchange({ key, outgoing }) {
    await core.skipExchange(CHAT, key, outgoing);
    return {};
  },
  async connect({ versions }) {
    await core.connectP2p(CHAT, [], versions, true, undefined);
    return {};
  },
  // The screens that the device list offers, and how long the list held this thread.
  async screens() {
    const start = Date.now();
    const { screen } = Sonorix.getMediaDevices();
    return { screens: screen, ms: Date.now() - start };
  },
  // A screen shared beside the microphone: the one that `metadata` names, or else the one that
  // the device list offers.
  async shareScreen({ width, height, fps, metadata }) {
    let input = metadata;
    if (input === undefined) {
      const [screen] = Sonorix.getMediaDevices().screen;
      if (!screen) throw new Error('no screen is listed (is DISPLAY set?)');
      input = screen.metadata;
    }
    await core.setStreamSources(CHAT, StreamMode.CAPTURE, {
      ...only(sent),
      screen: { mediaSource: MediaSource.DESKTOP, input, width, height, fps, keepOpen: false },
    });
    return {};
  },
  async unshareScreen() {
    await core.setStreamSources(CHAT, StreamMode.CAPTURE, only(sent));
    return {};
  },
  // Mutes and unmutes in turn, `times` changes in all, the first a mute.
  async toggleMute({ times }) {
    for (let i = 0; i < times; i += 1) {
      await (i % 2 === 0 ? core.mute(CHAT) : core.unmute(CHAT));
    }
    return {};
  },
  // A camera the script would push pictures into (none are pushed), beside the microphone.
  async addExternalCamera() {
    await core.setStreamSources(CHAT, StreamMode.CAPTURE, {
      ...only(sent),
      camera: {
        mediaSource: MediaSource.EXTERNAL, input: '', width: 320, height: 240, fps: 15,
        keepOpen: false,
      },
    });
    return {};
  },
  async pause() {
    await core.pause(CHAT);
    return {};
  },
  async resume() {
    await core.resume(CHAT);
    return {};
  },
  async signal({ data }) {
    // A packet of a call that has already gone is dropped, as a service would.
    await core.sendSignalingData(CHAT, data).catch(() => {});
    return {};
  },
  async stop() {
    await core.stop(CHAT);
    return {};
  },
};

process.on('message', async (message) => {
  try {
    process.send({ reply: message.op, id: message.id, ...(await ops[message.op](message)) });
  } catch (error) {
    process.send({ reply: message.op, id: message.id, error: `${error.name}: ${error.message}` });
  }
});
// The example's process is gone: nobody will stop this call.
process.on('disconnect', () => process.exit(0));
