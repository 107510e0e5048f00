// Where the time of the true-colour picture goes in Chromium: a file decoded
// through ZelCore on a page's own thread (where the browser's profiler reaches
// it), into a picture used again, first RUNS times for the elapsed time, then
// the same under the profiler; then RUNS times into a new picture each time.
// Prints the times and each function's own time a decoding. The module must
// keep its function names: a SIMD build linked with --profiling-funcs, e.g.
//
//   emcmake cmake -S . -B build/wasm-prof -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DWEB_VARIANT=simd \
//     -DWEB_OUTPUT_DIR=$PWD/build/wasm-prof/web-out -DWEB_PACKAGES_DIR=$PWD/build/web-packages/node_modules \
//     "-DCMAKE_CXX_FLAGS=-msimd128 -msign-ext -mnontrapping-fptoint" -DCMAKE_EXE_LINKER_FLAGS=--profiling-funcs
//   cmake --build build/wasm-prof
//   node bench/web-profile.mjs build/wasm-prof/web-out build/bench-web hybrid.JPG 9
//
// (scripts/web.sh --build first, for the packages; build/bench-web holds the
// pictures of bench/web.sh.)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium } from '../tests/web/chromium.mjs';
import { startStaticServer } from '../tests/web/static-server.mjs';

const [web, pictures, name = 'hybrid.JPG', runsText = '9'] = process.argv.slice(2);
const runs = Number(runsText) || 9;
const { server, origin } = await startStaticServer({ web, pictures });
const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-profile-'));
const browser = await launchChromium(profileDir);
try {
  const page = await browser.newPage();
  await page.goto(`${origin}/`);
  await page.evaluate(async (name) => {
    const { ZelCore } = await import('/zel-core.js');
    const core = await ZelCore.create({ variant: 'simd' });
    const bytes = new Uint8Array(await (await fetch(`/pics/${name}`)).arrayBuffer());
    let kept = null;
    const storage = (size) => (kept?.length === size ? kept : (kept = new Uint8ClampedArray(size)));
    window.decodeTimes = (count, again) => {
      const times = [];
      for (let i = 0; i < count; i++) {
        const start = performance.now();
        core.decode(bytes, { name, storage: again ? storage : null });
        times.push(performance.now() - start);
      }
      return times;
    };
    window.decodeTimes(3, true); // the engine's optimized code from here
  }, name);
  const show = (label, times) => console.log(`${label}: ${times.map((t) => t.toFixed(1)).join(' ')} ms`);
  show('into a picture used again', await page.evaluate((n) => window.decodeTimes(n, true), runs));
  const client = await page.target().createCDPSession();
  await client.send('Profiler.enable');
  await client.send('Profiler.setSamplingInterval', { interval: 50 });
  await client.send('Profiler.start');
  show('the same, profiled', await page.evaluate((n) => window.decodeTimes(n, true), runs));
  const { profile } = await client.send('Profiler.stop');
  show('into a new picture each time', await page.evaluate((n) => window.decodeTimes(n, false), runs));

  const own = new Map();
  const nodes = new Map(profile.nodes.map((node) => [node.id, node]));
  profile.samples.forEach((id, i) => {
    const label = nodes.get(id).callFrame.functionName || '(anonymous)';
    own.set(label, (own.get(label) ?? 0) + profile.timeDeltas[i]);
  });
  const total = [...own.values()].reduce((a, b) => a + b, 0);
  console.log('own time a decoding (profiled runs):');
  for (const [label, us] of [...own].sort((a, b) => b[1] - a[1]).slice(0, 25))
    console.log(`  ${(us / 1000 / runs).toFixed(2).padStart(7)} ms ${((100 * us) / total).toFixed(1).padStart(5)} %  ${label.slice(0, 100)}`);
} finally {
  await browser.close();
  server.close();
  fs.rmSync(profileDir, { recursive: true, force: true });
}
