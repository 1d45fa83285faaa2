'use strict';
// Where the built modules are: SONORIX_NODE names sonorix.node; its test twin
// sonorix_binding_test.node (the same script class over a stand-in core) lies beside it.
const path = require('node:path');

const modulePath = path.resolve(
  process.env.SONORIX_NODE ?? path.join(__dirname, '..', '..', '..', 'build', 'sonorix.node'));
const testModulePath = path.join(path.dirname(modulePath), 'sonorix_binding_test.node');

// The exports in their order, and every enumeration with its members in order.
const ENUMERATIONS = {
  MediaSource: { UNKNOWN: 0, FILE: 1, SHELL: 2, FFMPEG: 4, DEVICE: 8, DESKTOP: 16, EXTERNAL: 32 },
  StreamType: { AUDIO: 0, VIDEO: 1 },
  StreamStatus: { ACTIVE: 0, PAUSED: 1, IDLING: 2 },
  StreamMode: { CAPTURE: 0, PLAYBACK: 1 },
  StreamDevice: { MICROPHONE: 0, SPEAKER: 1, CAMERA: 2, SCREEN: 3 },
  ConnectionState: { CONNECTING: 1, CONNECTED: 2, FAILED: 4, TIMEOUT: 8, CLOSED: 16 },
  ConnectionKind: { NORMAL: 0, PRESENTATION: 1 },
  CallType: { GROUP: 1, OUTGOING: 2, INCOMING: 4, P2P: 6, CONFERENCE: 8 },
  MediaSegmentQuality: { NONE: 0, THUMBNAIL: 1, MEDIUM: 2, FULL: 3 },
  MediaSegmentPartStatus: { NOT_READY: 0, RESYNC_NEEDED: 1, DOWNLOADING: 2, SUCCESS: 3 },
  ConnectionMode: { NONE: 0, RTC: 1, STREAM: 2, RTMP: 3 },
  VideoRotation: {
    VIDEO_ROTATION_0: 0, VIDEO_ROTATION_90: 90, VIDEO_ROTATION_180: 180, VIDEO_ROTATION_270: 270,
  },
};
const LOG_LEVEL = { DEBUG: 1, INFO: 2, WARNING: 4, ERROR: 8, SILENT: 16 };
const EXPORT_KEYS = ['Sonorix', ...Object.keys(ENUMERATIONS), 'setLogLevel', 'LogLevel'];

// The script class's properties in definition order; the four static ones by name.
const CLASS_METHODS = [
  'createP2pCall', 'initExchange', 'exchangeKeys', 'skipExchange', 'connectP2p', 'createCall',
  'initPresentation', 'initConference', 'connect', 'addIncomingVideo', 'removeIncomingVideo',
  'setStreamSources', 'pause', 'resume', 'mute', 'unmute', 'stop', 'stopPresentation',
  'getEmojisFingerprint', 'time', 'getState', 'getCallType', 'getConnectionMode', 'cpuUsage',
  'ping', 'getMediaDevices', 'getProtocol', 'enableGlibLoop', 'sendBroadcastTimestamp',
  'sendBroadcastPart', 'sendSignalingData', 'sendExternalFrame', 'updateAudioSsrcMappings',
  'applyBlocks', 'finishSubchainRequest', 'calls', 'onUpgrade', 'onStreamEnd',
  'onConnectionChange', 'onFrames', 'onSignalingData', 'onRemoteSourceChange',
  'onRequestBroadcastPart', 'onRequestBroadcastTimestamp', 'onRequestParticipants',
  'onOutboundBlock', 'onSubchainRequest', 'onUpdateEmojis',
];
const STATIC_METHODS = ['ping', 'getMediaDevices', 'getProtocol', 'enableGlibLoop'];

// Lets pending host callbacks (thread-safe function wake-ups, finalizers) run.
const turn = () => new Promise((resolve) => setImmediate(resolve));

// Records the calls of a function (a handler, a console method) and lets a test wait, without
// a clock, until what it expects has arrived; the test's own time-out bounds the wait.
class Recorder {
  constructor() {
    this.calls = [];
    this.waiters = [];
    this.fn = (...args) => {
      this.calls.push(args);
      for (const wake of this.waiters.splice(0)) wake();
    };
  }

  async until(predicate) {
    // Handlers never hold the event loop, so the wait holds it with a timer that never fires.
    const keepAlive = setInterval(() => {}, 1 << 30);
    try {
      while (!predicate(this.calls)) await new Promise((resolve) => this.waiters.push(resolve));
    } finally {
      clearInterval(keepAlive);
    }
  }
}

// Collects garbage and lets finalizers run until `predicate()` holds, for at most `rounds`.
async function collectUntil(predicate, rounds = 200) {
  const gc = require('node:vm').runInNewContext('gc');
  for (let i = 0; i < rounds && !predicate(); i++) {
    gc();
    await turn();
  }
  return predicate();
}
require('node:v8').setFlagsFromString('--expose-gc');

module.exports = {
  modulePath, testModulePath, ENUMERATIONS, LOG_LEVEL, EXPORT_KEYS, CLASS_METHODS, STATIC_METHODS,
  turn, Recorder, collectUntil,
};
