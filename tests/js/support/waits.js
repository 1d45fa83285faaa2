'use strict';
// Bounded waits of the script tests: each fails with what it waited for instead of waiting on.
const assert = require('node:assert/strict');

const POLL_MS = 100;

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Polls `predicate` until it holds, or fails once `limitMs` have passed.
async function until(what, limitMs, predicate) {
  for (let waited = 0; waited < limitMs; waited += POLL_MS) {
    if (predicate()) return;
    await sleep(POLL_MS);
  }
  assert.ok(predicate(), `${what} within ${limitMs} ms`);
}

// `promise`, or a failure naming `what` once `limitMs` have passed.
async function within(what, limitMs, promise) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${limitMs} ms`)), limitMs);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

module.exports = { sleep, until, within };
