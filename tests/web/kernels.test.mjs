// The WebAssembly SIMD kernels against the portable ones (kernels_test.cpp),
// run under Node as scripts/web.sh built them with the SIMD module's flags.
//
//   ZEL_WASM_SIMD_BUILD=build/wasm-simd node --test tests/web/kernels.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '../..');
const build = process.env.ZEL_WASM_SIMD_BUILD ? path.resolve(process.env.ZEL_WASM_SIMD_BUILD) : path.join(root, 'build/wasm-simd');

test('every WebAssembly SIMD kernel gives the portable kernel\'s bytes', () => {
  const run = spawnSync(process.execPath, [path.join(build, 'web/kernels-test.js')], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.match(run.stdout, /^passed: /m);
});
