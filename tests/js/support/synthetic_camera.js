'use strict';
// The synthetic camera, which the library lists and opens only while SONORIX_SYNTHETIC_CAMERA=1.
// The library reads the setting whenever it lists or opens a camera, so it stays set until the
// test `t` ends and is put back afterwards.
function syntheticCamera(t, Sonorix) {
  const saved = process.env.SONORIX_SYNTHETIC_CAMERA;
  process.env.SONORIX_SYNTHETIC_CAMERA = '1';
  t.after(() => {
    if (saved === undefined) delete process.env.SONORIX_SYNTHETIC_CAMERA;
    else process.env.SONORIX_SYNTHETIC_CAMERA = saved;
  });
  return Sonorix.getMediaDevices().camera.find((c) => c.name === 'Synthetic camera');
}

module.exports = { syntheticCamera };
