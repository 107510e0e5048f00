// The conversions for a page, as promises: unpack (dexolan), pack (mirvane),
// describe (zelinfo) and decode (the true-colour picture of a file). The work runs in a pool of Web Workers, one per core at
// most, started as the work comes and shared by everything on the page (every
// <zel-img> and the viewer), so that the page never waits for a conversion.
// The WebAssembly module is fetched and compiled once, here, and handed to
// each worker.
//
//   import { unpack, pack, describe } from './zel.js';
//   const { bytes, name } = await unpack(fileBytes, { name: 'photo.JPG', onProgress: f => ... });
//   const packed = await pack(gifBytes, { name: 'photo.gif', quality: 55, jpegOnly: false });
//   const { line, map } = await describe(fileBytes, { name: 'photo.JPG', map: true });
//   const { width, height, pixels } = await decode(fileBytes, { name: 'photo.JPG' });
//
// A failed conversion rejects with a ZelError: message is the program's own,
// severity 'fatal' or 'skipped' as the program would treat it. The caller's
// bytes are copied, never taken, unless the caller hands them over with
// { transfer: true } (then the ArrayBuffer under them is detached). A Blob (a
// File, a fetched response's blob()) may stand for the bytes: the worker reads
// it, and the page's thread never holds them. With { blob: true } the result's
// bytes come as a Blob made in the worker (result.blob, typed image/gif or
// image/jpeg by its first bytes) for a URL.createObjectURL: <zel-img> takes
// both ways, so that a picture's bytes never pass through the page's thread.
// decode gives the picture's pixels (RGBA, transferred from the worker), or
// with { bitmap: true } an ImageBitmap made in the worker, which the page draws
// without copying or decoding anything on its thread. With { into: buffer } (an
// ArrayBuffer, such as the pixels.buffer of an earlier picture, handed over and
// so detached) the pixels are written into that buffer when it is large
// enough: a page that goes from picture to picture then does not make and
// first touch new memory for each. Every call takes a
// { signal } (an AbortSignal): a job not yet started is dropped, one running
// has its result thrown away; either way the promise rejects with an
// AbortError.

export { ZelError, kindOf } from './zel-core.js';
import { ZelError } from './zel-core.js';

const workerUrl = new URL('./zel-worker.js', import.meta.url);
const wasmUrl = (variant) => new URL(`./zelweb-${variant}.wasm`, import.meta.url);

// The smallest module with a WebAssembly SIMD instruction: where it validates,
// the SIMD build of the conversions runs (the same bytes out, sooner).
const simdProbe = new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11,
]);
export const simdSupported = (() => {
  try {
    return WebAssembly.validate(simdProbe);
  } catch {
    return false;
  }
})();
let preferred = simdSupported ? 'simd' : 'core';

// Picks the module build before the first conversion: 'simd' or 'core'
// (portable kernels). For comparisons; the default is the best the browser runs.
export function useVariant(variant) {
  preferred = variant;
}

let compiled = null;
const workers = [];
const queue = [];
let nextId = 1;
let limit = Math.max(1, Math.min(16, globalThis.navigator?.hardwareConcurrency || 2));

// The largest number of workers (default: the number of cores, at most 16).
export function setPoolSize(size) {
  limit = Math.max(1, Math.trunc(size) || 1);
}
export function poolSize() {
  return limit;
}
// Workers started so far and those busy now: for a page that shows its load.
export function poolState() {
  return { workers: workers.length, busy: workers.filter((w) => w.job).length, queued: queue.length };
}

async function compileVariant(variant) {
  const url = wasmUrl(variant);
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url.pathname}: ${response.status} ${response.statusText}`);
  return { variant, module: await WebAssembly.compile(await response.arrayBuffer()) };
}

// The compiled module, once per page: the preferred build, or the portable
// one where that is missing.
function compileModule() {
  if (!compiled) {
    const first = preferred;
    compiled = compileVariant(first).catch((e) => (first === 'core' ? Promise.reject(e) : compileVariant('core')));
    compiled.catch(() => {
      compiled = null; // a later call tries again
    });
  }
  return compiled;
}

// The build the pool runs: 'simd' or 'core' (after the first conversion).
export async function variantInUse() {
  return (await compileModule()).variant;
}

function startWorker({ variant, module }) {
  const entry = { worker: new Worker(workerUrl, { type: 'module' }), job: null };
  entry.worker.onmessage = (event) => settle(entry, event.data);
  entry.worker.onerror = (event) => {
    event.preventDefault();
    retire(entry, new Error(event.message || 'the worker failed'));
  };
  entry.worker.postMessage({ init: module, variant });
  workers.push(entry);
  return entry;
}

// A worker that failed outside a conversion is replaced: its job fails.
function retire(entry, error) {
  entry.worker.terminate();
  workers.splice(workers.indexOf(entry), 1);
  const job = entry.job;
  entry.job = null;
  if (job) job.reject(error);
  dispatch();
}

// Copies of callers' bytes go to a worker and come back once it is done with
// them (input): they are kept for the next copy, as a copy into fresh memory
// costs more than the copying itself (the system maps and zeroes it page by
// page). At most one per worker, given back when the pool has been idle a while.
let inputSpares = [];
let sparesTimer = null;
const sparesKept = () => Math.max(1, workers.length);
const idleRelease = 5000;

function keepInput(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 1 << 20) return;
  inputSpares.push(buffer);
  inputSpares.sort((a, b) => b.byteLength - a.byteLength);
  inputSpares.length = Math.min(inputSpares.length, sparesKept());
}
function releaseWhenIdle() {
  clearTimeout(sparesTimer);
  if (workers.some((w) => w.job) || queue.length > 0) return;
  sparesTimer = setTimeout(() => {
    inputSpares = [];
  }, idleRelease);
}
// The job's own copy of source, in a kept buffer where one is large enough.
function copyOf(source) {
  let best = -1;
  for (let i = 0; i < inputSpares.length; i++) {
    if (inputSpares[i].byteLength >= source.length) best = i;
  }
  if (best < 0) return source.slice();
  const copy = new Uint8Array(inputSpares.splice(best, 1)[0], 0, source.length);
  copy.set(source);
  return copy;
}

function settle(entry, message) {
  const job = entry.job;
  if (message.input) keepInput(message.input);
  if (!job || message.id !== job.id) return;
  if ('progress' in message) {
    if (job.onProgress) job.onProgress(message.progress);
    return;
  }
  entry.job = null;
  if (message.error) {
    job.reject(new ZelError(message.error.message, message.error.severity));
    if (message.error.broken) retire(entry, null);
  } else {
    job.resolve(message.result);
  }
  dispatch();
  releaseWhenIdle();
}

async function dispatch() {
  while (queue.length > 0) {
    let entry = workers.find((w) => !w.job);
    if (!entry && workers.length < limit) {
      let module;
      try {
        module = await compileModule();
      } catch (e) {
        for (const job of queue.splice(0)) job.reject(e);
        return;
      }
      entry = workers.find((w) => !w.job) ?? (workers.length < limit ? startWorker(module) : null);
    }
    if (!entry || queue.length === 0) return;
    const job = queue.shift();
    entry.job = job;
    const transfer = job.bytes instanceof Uint8Array ? [job.bytes.buffer] : [];
    if (job.options.into) transfer.push(job.options.into);
    entry.worker.postMessage({ id: job.id, op: job.op, bytes: job.bytes, options: job.options }, transfer);
  }
}

const abortError = (signal) => signal.reason ?? new DOMException('The job was aborted', 'AbortError');

function submit(op, bytes, options = {}) {
  const { onProgress = null, transfer = false, signal = null, ...plain } = options;
  if (signal?.aborted) return Promise.reject(abortError(signal));
  if (plain.into !== undefined && !(op === 'decode' && plain.into instanceof ArrayBuffer))
    return Promise.reject(new TypeError('into is an ArrayBuffer, for decode'));
  let copy;
  if (op === 'zip') {
    copy = bytes;
  } else if (bytes instanceof Blob) {
    copy = bytes; // the worker reads it; a Blob is never changed
  } else {
    const source = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    copy = transfer ? source : copyOf(source);
  }
  clearTimeout(sparesTimer);
  return new Promise((resolve, reject) => {
    const job = { id: nextId++, op, bytes: copy, options: plain, onProgress, resolve, reject };
    if (signal) {
      const onAbort = () => {
        const waiting = queue.indexOf(job);
        if (waiting >= 0) queue.splice(waiting, 1);
        // A running job goes on in its worker (a conversion cannot be stopped
        // midway); what it gives is dropped.
        job.resolve = job.reject = job.onProgress = () => {};
        reject(abortError(signal));
      };
      signal.addEventListener('abort', onAbort, { once: true });
      const settleWith = (settle) => (value) => {
        signal.removeEventListener('abort', onAbort);
        settle(value);
      };
      job.resolve = settleWith(resolve);
      job.reject = settleWith(reject);
    }
    queue.push(job);
    dispatch();
  });
}

// bytes: a Uint8Array, an ArrayBuffer or a Blob.
// Any file dexolan takes -> { bytes (the GIF dexolan writes), name, kind }.
export const unpack = (bytes, options) => submit('unpack', bytes, options);
// GIF bytes -> { bytes (what mirvane writes), name, kind, saving, sourceSize, size };
// with { preview: true } also preview ({ width, height, pixels }, or with
// { bitmap: true } an ImageBitmap in place of pixels: the output's true-colour
// picture), psnr (dB against the source's picture over its red, green and blue
// samples, Infinity where they are the same) and, for a hybrid output, map.
export const pack = (bytes, options) => submit('pack', bytes, options);
// Any bytes -> { line (zelinfo's), images, animation, map?, mapGif? } (map: true for a hybrid file).
export const describe = (bytes, options) => submit('describe', bytes, options);
// Any file dexolan takes -> { kind, width, height, pixels (RGBA, alpha 255) }, or
// with { bitmap: true } { kind, width, height, bitmap (an ImageBitmap) }: the
// best picture the file holds, with no palette and no dithering. { into } as
// above: pixels over that buffer when it holds the picture, else over a new one.
export const decode = (bytes, options) => submit('decode', bytes, options);
// [{ name, blob }, ...] -> { blob (a ZIP file of them, stored), size }, made in a worker.
export const zipFiles = (entries, options) => submit('zip', entries, options);
