// The file storage of zel-core.js (storage reused between files, cleared only
// where a file shows it) against the in-memory file system as emscripten
// ships it: the same operations on both, every file read back after each
// step. The files are larger than a megabyte, so that they take and leave
// reused storage, and filled with bytes that are never zero, so that a byte
// left over from an earlier file shows.
//
//   ZEL_WEB=build/web node --test tests/web/storage.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const web = process.env.ZEL_WEB ? path.resolve(process.env.ZEL_WEB) : path.join(root, 'build/web');
const { ZelCore } = await import(pathToFileURL(path.join(web, 'zel-core.js')).href);
const { default: createZelModule } = await import(pathToFileURL(path.join(web, 'zelweb-core.js')).href);
const wasmBinary = fs.readFileSync(path.join(web, 'zelweb-core.wasm'));

const MB = 1 << 20;
let seed = 1;
function bytes(length) {
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    out[i] = (seed >>> 24) | 1;
  }
  return out;
}

// Writes data at position through an open stream, in pieces as stdio would.
function writeAt(FS, stream, data, position, piece = 64 * 1024) {
  for (let at = 0; at < data.length; at += piece) {
    FS.write(stream, data, at, Math.min(piece, data.length - at), position + at);
  }
}
function withFile(FS, name, flags, work) {
  const stream = FS.open(name, flags);
  try {
    return work(stream);
  } finally {
    FS.close(stream);
  }
}

// Each step: what it does (to the file system given; data made once, shared).
const steps = [
  ['a file written from start to end, grown from nothing', (FS, d) => withFile(FS, 'a', 'w', (s) => writeAt(FS, s, d.a, 0))],
  ['the file removed (its storage kept)', (FS) => FS.unlink('a')],
  ['a write far past the end: the gap reads as zeros', (FS, d) =>
    withFile(FS, 'b', 'w', (s) => {
      writeAt(FS, s, d.small, 0);
      writeAt(FS, s, d.small, 2 * MB + 5);
    })],
  ['a write past the end inside the storage the file already has', (FS, d) =>
    withFile(FS, 'b', 'r+', (s) => writeAt(FS, s, d.small, 2 * MB + 5 + d.small.length + 4096))],
  ['space reserved past the end reads as zeros', (FS, d) => {
    FS.unlink('b');
    withFile(FS, 'c', 'w', (s) => {
      writeAt(FS, s, d.small, 0);
      writeAt(FS, s, d.small, 1 * MB);
      FS.allocate(s, 0, 3 * MB + 17);
    });
  }],
  ['cut short, then lengthened', (FS) => {
    FS.truncate('c', MB + 3);
    FS.truncate('c', 2 * MB);
  }],
  ['a file removed while open keeps its bytes', (FS, d) => {
    FS.unlink('c');
    const open = FS.open('d', 'w+');
    writeAt(FS, open, d.a, 0);
    FS.unlink('d');
    withFile(FS, 'e', 'w', (s) => writeAt(FS, s, d.b, 0));
    const back = new Uint8Array(d.a.length);
    FS.read(open, back, 0, back.length, 0);
    FS.close(open);
    return back;
  }],
  ['two large files at once, then one in the other\'s storage with a gap', (FS, d) => {
    withFile(FS, 'f', 'w', (s) => writeAt(FS, s, d.b, 0));
    FS.unlink('e');
    FS.unlink('f');
    withFile(FS, 'g', 'w', (s) => {
      writeAt(FS, s, d.small, 0);
      writeAt(FS, s, d.small, 5 * MB);
    });
  }],
];

// Runs every step on the stock file system and on ZelCore's, comparing what
// each step returned and every file in the folder after it.
async function compareSteps() {
  const quiet = { print() {}, printErr() {} };
  const stock = (await createZelModule({ wasmBinary, ...quiet })).FS;
  const core = await ZelCore.create({ variant: 'core', wasmBinary });
  const managed = core.module.FS;
  const data = { a: bytes(3 * MB + 123), b: bytes(4 * MB + 7), small: bytes(300 * 1024) };
  for (const FS of [stock, managed]) {
    FS.mkdir('/storage');
    FS.chdir('/storage');
  }
  for (const [what, step] of steps) {
    const expected = step(stock, data);
    const got = step(managed, data);
    assert.deepEqual(got, expected, what);
    const names = stock.readdir('.').filter((n) => n !== '.' && n !== '..').sort();
    assert.deepEqual(managed.readdir('.').filter((n) => n !== '.' && n !== '..').sort(), names, what);
    for (const name of names) {
      const want = stock.readFile(name);
      const have = managed.readFile(name);
      assert.equal(have.length, want.length, `${what}: length of ${name}`);
      assert.ok(Buffer.compare(have, want) === 0, `${what}: bytes of ${name}`);
    }
  }
}

test('reused file storage reads as the stock file system\'s', compareSteps);
