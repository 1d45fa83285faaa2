'use strict';
// Loads a module the way a script under a test framework's fake clock would: setImmediate,
// setTimeout, setInterval, queueMicrotask and process.nextTick are replaced by functions that
// never run what they are given while the module loads, and put back afterwards.
function requireWithFakedTimers(modulePath) {
  const saved = [setImmediate, setTimeout, setInterval, queueMicrotask, process.nextTick];
  const never = () => {};
  globalThis.setImmediate = globalThis.setTimeout = globalThis.setInterval = never;
  globalThis.queueMicrotask = process.nextTick = never;
  try {
    return require(modulePath);
  } finally {
    [globalThis.setImmediate, globalThis.setTimeout, globalThis.setInterval,
      globalThis.queueMicrotask, process.nextTick] = saved;
  }
}

module.exports = { requireWithFakedTimers };
