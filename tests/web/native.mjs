// The native true-colour picture for the tests of the browser build: the
// program of tests/web/native (decodeTrueColour, as the native library's
// decoding runs it), built against the static libraries of a native build of
// the project, here, once per test run.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);

// Builds the program against nativeBuild (build/release) into buildDir; its path.
export function buildTrueColour(nativeBuild, buildDir) {
  const quiet = { stdio: ['ignore', 'ignore', 'inherit'] };
  execFileSync('cmake', ['-S', path.join(here, 'native'), '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', `-DZEL_BUILD=${nativeBuild}`], quiet);
  execFileSync('cmake', ['--build', buildDir, '--target', 'truecolour'], quiet);
  return path.join(buildDir, 'truecolour');
}

// The true-colour picture of file: { width, height, rgb } (3 bytes a pixel), or
// { failure: { severity, message } } with dexolan's message (which names the
// file as given: it is run beside the file, given its name).
export function trueColourOf(program, file, scratch) {
  const out = path.join(path.resolve(scratch), `truecolour-${process.pid}.rgb`);
  const run = spawnSync(program, [path.basename(file), out], { cwd: path.dirname(file), encoding: 'latin1' });
  if (run.status !== 0) {
    fs.rmSync(out, { force: true });
    if (run.status !== 1 && run.status !== 3) throw new Error(`truecolour ${file}: ${run.stderr}`);
    return { failure: { severity: run.status === 1 ? 'fatal' : 'skipped', message: run.stderr.replace(/\n+$/, '') } };
  }
  const data = fs.readFileSync(out);
  fs.rmSync(out);
  const newline = data.indexOf(10);
  const [width, height] = data.subarray(0, newline).toString().split(' ').map(Number);
  return { width, height, rgb: data.subarray(newline + 1) };
}

// PSNR in dB over the red, green and blue samples of two pictures of one size
// (3 bytes a pixel): Infinity for the same pictures.
export function psnrOf(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i++) {
    const d = a[i] - b[i];
    sum += d * d;
  }
  return sum === 0 ? Infinity : 10 * Math.log10((255 * 255 * a.length) / sum);
}
