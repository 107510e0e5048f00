// The WebAssembly build against the native programs, byte for byte, under Node:
// over the picture set of make-pictures.sh, the GIF mirvane writes and the
// GIF dexolan writes, zelinfo's line and block map, the true-colour picture
// against the native decoding's (tests/web/native), and for every file a
// program refuses the same message with the same severity (a skip or a fatal
// failure).
//
//   ZEL_NATIVE=build/release ZEL_WEB=build/web node --test tests/web/identity.test.mjs
//
// ZEL_VARIANTS (default: every module variant in ZEL_WEB) picks the module
// builds to hold against the programs: "core" (portable kernels), "simd".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { buildTrueColour, trueColourOf } from './native.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '../..');
const native = process.env.ZEL_NATIVE ? path.resolve(process.env.ZEL_NATIVE) : path.join(root, 'build/release');
const web = process.env.ZEL_WEB ? path.resolve(process.env.ZEL_WEB) : path.join(root, 'build/web');

const { ZelCore, ZelError } = await import(pathToFileURL(path.join(web, 'zel-core.js')).href);
const variants = (process.env.ZEL_VARIANTS ?? 'core,simd')
  .split(',')
  .filter((v) => fs.existsSync(path.join(web, `zelweb-${v}.wasm`)));

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-identity-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
const set = path.join(work, 'set');
execFileSync('bash', [path.join(here, 'make-pictures.sh'), set, native], { stdio: ['ignore', 'ignore', 'inherit'] });
const trueColour = buildTrueColour(native, path.join(path.dirname(native), 'web-native'));
const files = (folder) =>
  fs
    .readdirSync(path.join(set, folder))
    .sort()
    .map((name) => path.join(set, folder, name));

// Runs a native program on one file, alone in a fresh folder, as a user would:
// { status, stdout, stderr, output (the bytes of outputName, or null) }. Each
// run is made once and kept for every module variant.
let runNumber = 0;
const nativeRuns = new Map();
function runNative(program, args, file, outputName) {
  const key = JSON.stringify([program, args, file, outputName]);
  if (!nativeRuns.has(key)) nativeRuns.set(key, runNativeOnce(program, args, file, outputName));
  return nativeRuns.get(key);
}
function runNativeOnce(program, args, file, outputName) {
  const dir = path.join(work, `run${runNumber++}`);
  fs.mkdirSync(dir);
  fs.copyFileSync(file, path.join(dir, path.basename(file)));
  const result = spawnSync(path.join(native, program), args, {
    cwd: dir,
    env: { ...process.env, TMP: '.', MIRVANE_JOBS: '1', DEXOLAN_JOBS: '1' },
    encoding: 'latin1',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const outputPath = outputName ? path.join(dir, outputName) : null;
  const output = outputPath && fs.existsSync(outputPath) ? fs.readFileSync(outputPath) : null;
  fs.rmSync(dir, { recursive: true, force: true });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr, output };
}

// What a converter printed about its one file: null when it converted it, else
// { severity, message } as reportFailure or the driver printed it.
function nativeFailure(stderr, status, bannerLines) {
  const text = stderr.split('\n').slice(bannerLines).join('\n');
  const skip = text.indexOf(' -- skipped: ');
  if (skip >= 0) return { severity: 'skipped', message: text.slice(skip + 13).replace(/\n+$/, '') };
  if (status === 255) {
    // The fatal message starts on the line after the progress line.
    return { severity: 'fatal', message: text.slice(text.indexOf('\n') + 1).replace(/\n+$/, '') };
  }
  return null;
}

function wasmOutcome(run) {
  try {
    return { result: run() };
  } catch (e) {
    if (!(e instanceof ZelError)) throw e;
    return { failure: { severity: e.severity, message: e.message } };
  }
}

function same(a, b) {
  return a !== null && b !== null && Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;
}

for (const variant of variants) {
  const core = await ZelCore.create({ wasmBinary: fs.readFileSync(path.join(web, `zelweb-${variant}.wasm`)), variant });

  test(`${variant}: pack gives mirvane's bytes, kind and saving, or its message`, () => {
    const options = [
      { args: [], quality: 55, jpegOnly: false },
      { args: ['-j'], quality: 55, jpegOnly: true },
      { args: ['-q30'], quality: 30, jpegOnly: false },
      { args: ['-q5', '-j'], quality: 5, jpegOnly: true },
      { args: ['-q90'], quality: 90, jpegOnly: false },
    ];
    const differences = [];
    const counts = { hybrid: 0, jpeg: 0, gif: 0, failed: 0 };
    const inputs = [...files('gif'), ...files('other'), path.join(set, 'jpeg', 'h2x2_p17x9_200c_photo.jpg')];
    for (const file of inputs) {
      const name = path.basename(file);
      const bytes = fs.readFileSync(file);
      for (const option of options) {
        if (name === 'forged_wide.gif' && option.quality !== 55) continue; // slow natively; once is enough
        const label = `${option.args.join(' ')} ${name}`;
        const out = core.outputNameFor(name, '.JPG');
        const expected = runNative('mirvane', ['-a', ...option.args, name], file, out);
        const failure = nativeFailure(expected.stderr, expected.status, 2);
        const got = wasmOutcome(() => core.pack(bytes, { name, quality: option.quality, jpegOnly: option.jpegOnly }));
        if (failure) {
          counts.failed++;
          if (JSON.stringify(got.failure) !== JSON.stringify(failure))
            differences.push(`${label}: ${JSON.stringify(got.failure ?? 'converted')} for ${JSON.stringify(failure)}`);
          continue;
        }
        if (!got.result) {
          differences.push(`${label}: failed with ${JSON.stringify(got.failure)}`);
          continue;
        }
        counts[got.result.kind]++;
        const saved = Number(/\((\s*-?\d+)%\)\n/.exec(expected.stderr)?.[1]);
        if (!same(got.result.bytes, expected.output)) differences.push(`${label}: bytes differ`);
        else if (got.result.saving !== saved) differences.push(`${label}: saving ${got.result.saving}, mirvane ${saved}`);
        else if (got.result.name !== out) differences.push(`${label}: name ${got.result.name}`);
      }
    }
    console.log(`# ${variant} pack: ${JSON.stringify(counts)}`);
    assert.deepEqual(differences, []);
    // Every outcome is there: the picture set is not quietly emptied.
    assert.ok(counts.hybrid >= 10 && counts.jpeg >= 50 && counts.gif >= 50 && counts.failed >= 50, JSON.stringify(counts));
  });

  test(`${variant}: unpack gives dexolan's GIF, or its message`, () => {
    const differences = [];

    const counts = { hybrid: 0, jpeg: 0, gif: 0, failed: 0 };
    for (const file of [...files('hybrid'), ...files('jpeg'), ...files('gif'), ...files('other')]) {
      const name = path.basename(file);
      const bytes = fs.readFileSync(file);
      const out = core.outputNameFor(name, '.GIF');
      if (out === name) continue; // see the test of such names below
      const expected = runNative('dexolan', ['-a', name], file, out);
      const failure = nativeFailure(expected.stderr, expected.status, 1);
      const got = wasmOutcome(() => core.unpack(bytes, { name }));
      if (failure) {
        counts.failed++;
        if (JSON.stringify(got.failure) !== JSON.stringify(failure))
          differences.push(`${name}: ${JSON.stringify(got.failure ?? 'converted')} for ${JSON.stringify(failure)}`);
        continue;
      }
      if (!got.result) differences.push(`${name}: failed with ${JSON.stringify(got.failure)}`);
      else if (!same(got.result.bytes, expected.output)) differences.push(`${name}: bytes differ`);
      else counts[got.result.kind]++;
    }
    console.log(`# ${variant} unpack: ${JSON.stringify(counts)}`);
    assert.deepEqual(differences, []);
    assert.ok(counts.hybrid >= 15 && counts.jpeg >= 100 && counts.gif >= 100 && counts.failed >= 20, JSON.stringify(counts));
  });

  test(`${variant}: describe gives zelinfo's line and block map, or its message`, () => {
    const differences = [];
    let maps = 0;
    for (const file of [...files('hybrid'), ...files('jpeg'), ...files('gif'), ...files('other')]) {
      const name = path.basename(file);
      const bytes = fs.readFileSync(file);
      const expected = runNative('zelinfo', [name], file, null);
      const got = wasmOutcome(() => core.describe(bytes, { name }));
      const line = expected.status === 0 ? expected.stdout.replace(`${name}: `, '').replace(/\n$/, '') : null;
      const message = expected.status !== 0 ? expected.stderr.replace(`zelinfo: ${name}: `, '').replace(/\n$/, '') : null;
      if (line !== null ? got.result?.line !== line : got.failure?.message !== message) {
        differences.push(`${name}: ${JSON.stringify(got.result?.line ?? got.failure)} for ${JSON.stringify(line ?? message)}`);
        continue;
      }
      if (got.result && line.startsWith('hybrid')) {
        const withMap = runNative('zelinfo', ['-m', 'map.gif', name], file, 'map.gif');
        const mapped = core.describe(bytes, { name, map: true });
        if (!same(mapped.mapGif, withMap.output)) differences.push(`${name}: block map differs`);
        const flat = Number(/ (\d+) flat blocks/.exec(line)[1]);
        if (mapped.map.flat.reduce((a, b) => a + b, 0) !== flat) differences.push(`${name}: flat blocks in the map`);
        maps++;
      }
    }
    console.log(`# ${variant} describe: ${maps} block maps`);
    assert.deepEqual(differences, []);
    assert.ok(maps >= 15, `${maps} block maps`);
  });

  test(`${variant}: decode gives the native true-colour picture, or dexolan's message`, () => {
    const differences = [];
    const counts = { hybrid: 0, jpeg: 0, gif: 0, failed: 0 };
    for (const file of [...files('hybrid'), ...files('jpeg'), ...files('gif'), ...files('other'), ...files('clash')]) {
      const name = path.basename(file);
      if (name === 'forged_wide.gif') continue; // 65535 x 65535 pixels: more than a picture in memory can hold
      const expected = trueColourOf(trueColour, file, work);
      const got = wasmOutcome(() => core.decode(fs.readFileSync(file), { name }));
      if (expected.failure) {
        counts.failed++;
        if (JSON.stringify(got.failure) !== JSON.stringify(expected.failure))
          differences.push(`${name}: ${JSON.stringify(got.failure ?? 'decoded')} for ${JSON.stringify(expected.failure)}`);
        continue;
      }
      if (!got.result) {
        differences.push(`${name}: failed with ${JSON.stringify(got.failure)}`);
        continue;
      }
      const { width, height, pixels, kind } = got.result;
      if (`${width}x${height}` !== `${expected.width}x${expected.height}`) {
        differences.push(`${name}: ${width}x${height} for ${expected.width}x${expected.height}`);
        continue;
      }
      let wrong = 0;
      for (let i = 0, j = 0; j < expected.rgb.length; i += 4, j += 3) {
        if (pixels[i] !== expected.rgb[j] || pixels[i + 1] !== expected.rgb[j + 1] || pixels[i + 2] !== expected.rgb[j + 2] || pixels[i + 3] !== 255) wrong++;
      }
      if (wrong > 0) differences.push(`${name}: ${wrong} of ${width * height} pixels differ`);
      else counts[kind]++;
    }
    console.log(`# ${variant} decode: ${JSON.stringify(counts)}`);
    assert.deepEqual(differences, []);
    assert.ok(counts.hybrid >= 15 && counts.jpeg >= 100 && counts.gif >= 50 && counts.failed >= 20, JSON.stringify(counts));
  });

  test(`${variant}: a file named as its own output gives what the program gives for a copy under another name`, () => {
    // The programs skip such a file (its output would replace it); in the
    // browser the output is written beside it, and is the program's output of
    // the same bytes under another name.
    const differences = [];
    const clashes = files('clash');
    for (const file of clashes) {
      const name = path.basename(file);
      const bytes = fs.readFileSync(file);
      const packing = name.endsWith('.JPG');
      const renamed = path.join(work, `renamed-${name.toLowerCase()}`);
      fs.copyFileSync(file, renamed);
      const out = core.outputNameFor(path.basename(renamed), packing ? '.JPG' : '.GIF');
      const expected = runNative(packing ? 'mirvane' : 'dexolan', ['-a', path.basename(renamed)], renamed, out);
      const got = packing ? core.pack(bytes, { name }) : core.unpack(bytes, { name });
      if (got.name !== name) differences.push(`${name}: named ${got.name}`);
      if (!same(got.bytes, expected.output)) differences.push(`${name}: bytes differ`);
    }
    assert.deepEqual(differences, []);
    assert.ok(clashes.length >= 3);
  });

  test(`${variant}: a call starts clean after a failure and after other options`, () => {
    // The module lives on between calls: a quality, -j or a fatal failure of
    // one call must not reach the next. Each result is held against the same
    // call made on a fresh module.
    const gif = fs.readFileSync(path.join(set, 'gif', 'p640x480_200c_mixed.gif'));
    const cut = fs.readFileSync(path.join(set, 'gif', 'cut_p640x480_256c_photo.gif'));
    const plain = core.pack(gif, { name: 'a.gif' });
    assert.throws(() => core.pack(cut, { name: 'cut.gif', quality: 12, jpegOnly: true }), ZelError);
    core.pack(gif, { name: 'b.gif', quality: 3, jpegOnly: true });
    const again = core.pack(gif, { name: 'a.gif' });
    assert.ok(same(plain.bytes, again.bytes));
    assert.equal(again.kind, 'hybrid');
    // No file is left behind in the working folder.
    assert.deepEqual(core.module.FS.readdir(core.folder).filter((n) => n !== '.' && n !== '..'), []);
  });
}

test('the module variants are all there', () => {
  assert.ok(variants.includes('core'), `no zelweb-core.wasm in ${web}`);
});
