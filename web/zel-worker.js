// A Web Worker that runs conversions for zel.js: one ZelCore, one job at a time.
//
// Messages in:  { init: WebAssembly.Module, variant: 'core' | 'simd' }, then
//               { id, op: 'unpack' | 'pack' | 'describe' | 'decode' | 'zip', bytes, options }
//               (bytes a Uint8Array or a Blob; for 'zip', an array of { name, blob })
// Messages out: { id, progress } while a job runs (a fraction, 0 to 1), then
//               { id, result } or { id, error: { message, severity } }.
// The result's bytes are transferred, not copied; with options.blob they come
// as result.blob instead, a Blob made here. A true-colour picture (decode, and
// pack's preview) comes as pixels (RGBA, transferred) or, with options.bitmap,
// as an ImageBitmap made here (transferred: the page's thread neither copies
// nor decodes it, and draws it as it is).

import { ZelCore } from './zel-core.js';

let core = null;

// Storage of true-colour pictures: a picture that becomes an ImageBitmap leaves
// its buffer behind, kept for the next picture (fresh memory costs as it is
// first touched: the system maps and zeroes it page by page), two at most,
// given back when the worker is idle.
let pictureSpares = [];
let lent = [];
const pictureSparesKept = 2;
function pictureStorage(bytes) {
  let best = -1;
  for (let i = 0; i < pictureSpares.length; i++) {
    if (pictureSpares[i].byteLength >= bytes && (best < 0 || pictureSpares[i].byteLength < pictureSpares[best].byteLength)) best = i;
  }
  const buffer = best >= 0 ? pictureSpares.splice(best, 1)[0] : new ArrayBuffer(bytes);
  lent.push(buffer);
  return new Uint8ClampedArray(buffer, 0, bytes);
}
// Storage in the caller's buffer when it holds bytes, else as above.
function pictureStorageFrom(buffer, bytes) {
  const at = pictureSpares.indexOf(buffer);
  if (at < 0 || buffer.byteLength < bytes) return pictureStorage(bytes);
  pictureSpares.splice(at, 1);
  lent.push(buffer);
  return new Uint8ClampedArray(buffer, 0, bytes);
}
// After a job: the buffers it was lent and did not hand over (a transferred
// buffer is detached, of length 0).
function keepPictureStorage() {
  for (const buffer of lent) if (buffer.byteLength > 0) pictureSpares.push(buffer);
  lent = [];
  pictureSpares.sort((a, b) => b.byteLength - a.byteLength);
  pictureSpares.length = Math.min(pictureSpares.length, pictureSparesKept);
}

// A picture's ImageBitmap, exactly its pixels (no colour conversion, no
// premultiplying: every alpha is 255 anyway).
function bitmapOf({ width, height, pixels }) {
  return createImageBitmap(new ImageData(pixels, width, height), { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
}

// { kind, width, height, pixels } -> the same with bitmap in place of pixels.
async function asBitmap(picture) {
  const { pixels, ...rest } = picture;
  return { ...rest, bitmap: await bitmapOf(picture) };
}

// One ZIP file of the files given (stored: packed pictures do not compress),
// made here with fflate (the page's folder holds it) as a Blob.
async function zipOf(entries) {
  const { Zip, ZipPassThrough } = await import('./fflate.js');
  const parts = [];
  let failure = null;
  const zip = new Zip((error, chunk) => {
    if (error) failure = error;
    else parts.push(chunk);
  });
  for (const { name, blob } of entries) {
    const file = new ZipPassThrough(name);
    zip.add(file);
    file.push(new Uint8Array(await blob.arrayBuffer()), true);
  }
  zip.end();
  if (failure) throw failure;
  const blob = new Blob(parts, { type: 'application/zip' });
  return { blob, size: blob.size };
}
let startFailure = null;
const waiting = [];

function refuse(job) {
  self.postMessage({ id: job.id, error: { message: startFailure, severity: 'fatal', broken: true } });
}

// Storage kept for the files of the next conversion is given back once the
// worker has been idle for a while.
let idleTimer = null;
const idleRelease = 5000;

async function run({ id, op, bytes, options }) {
  clearTimeout(idleTimer);
  // A Blob is read here, off the page's thread; its bytes are the worker's own
  // and do not go back to the page as a buffer for its copies.
  const fromBlob = bytes instanceof Blob || op === 'zip';
  if (bytes instanceof Blob) {
    try {
      bytes = new Uint8Array(await bytes.arrayBuffer());
    } catch (e) {
      self.postMessage({ id, error: { message: e.message, severity: 'fatal', broken: false } });
      return;
    }
  }
  idleTimer = setTimeout(() => {
    core.releaseMemory();
    pictureSpares = [];
  }, idleRelease);
  const { blob = false, bitmap = false, into = null, ...rest } = options ?? {};
  // The caller's own buffer goes among the spares, first in line: it is taken
  // where it holds the picture, and kept for the next one otherwise.
  if (into) pictureSpares.unshift(into);
  try {
    const onProgress = (fraction) => self.postMessage({ id, progress: fraction });
    const storage = into ? (bytes) => pictureStorageFrom(into, bytes) : pictureStorage;
    let result;
    if (op === 'unpack') result = core.unpack(bytes, { ...rest, blob, onProgress });
    else if (op === 'pack') result = core.pack(bytes, { ...rest, blob, onProgress, storage });
    else if (op === 'describe') result = core.describe(bytes, rest);
    else if (op === 'decode') result = core.decode(bytes, { ...rest, storage });
    else if (op === 'zip') result = await zipOf(bytes);
    else throw new Error(`unknown operation ${op}`);
    if (bitmap && op === 'decode') result = await asBitmap(result);
    if (bitmap && result.preview) result.preview = await asBitmap(result.preview);
    const transfer = [result.bytes?.buffer, result.mapGif?.buffer, result.map?.flat?.buffer, result.pixels?.buffer,
      result.bitmap, result.preview?.pixels?.buffer, result.preview?.bitmap].filter(Boolean);
    const input = fromBlob ? null : giveBack(bytes, transfer);
    self.postMessage({ id, result, input }, input ? [...transfer, input] : transfer);
    keepPictureStorage();
  } catch (e) {
    keepPictureStorage();
    // Anything but a conversion's own failure (an abort of the module, memory
    // exhausted) leaves the module in no state to go on: the pool replaces it.
    const own = e.name === 'ZelError';
    const error = { message: e.message, severity: e.severity ?? 'fatal', broken: !own };
    const input = own && !fromBlob ? giveBack(bytes, []) : null;
    self.postMessage({ id, error, input }, input ? [input] : []);
  }
}

// Jobs run one after another, each to its end (reading a Blob waits).
let running = Promise.resolve();
const enqueue = (job) => {
  running = running.then(() => run(job));
};

// The buffer of the job's input, once the module is done with it, goes back to
// the page for the next job's copy (see zel.js).
function giveBack(bytes, transfer) {
  const buffer = bytes?.buffer;
  if (!(buffer instanceof ArrayBuffer) || transfer.includes(buffer) || core.holds(buffer)) return null;
  return buffer;
}

self.onmessage = (event) => {
  const message = event.data;
  if (message.init) {
    const compiled = message.init;
    ZelCore.create({
      variant: message.variant,
      instantiateWasm(imports, done) {
        WebAssembly.instantiate(compiled, imports).then((instance) => done(instance, compiled));
        return {};
      },
    }).then((c) => {
      core = c;
      for (const job of waiting.splice(0)) enqueue(job);
    }, (e) => {
      startFailure = String(e?.message ?? e);
      for (const job of waiting.splice(0)) refuse(job);
    });
    return;
  }
  if (core) enqueue(message);
  else if (startFailure) refuse(message);
  else waiting.push(message);
};
