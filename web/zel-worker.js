// A Web Worker that runs conversions for zel.js: one ZelCore, one job at a time.
//
// Messages in:  { init: WebAssembly.Module, variant: 'core' | 'simd' }, then
//               { id, op: 'unpack' | 'pack' | 'describe', bytes, options }
//               (bytes a Uint8Array or a Blob)
// Messages out: { id, progress } while a job runs (a fraction, 0 to 1), then
//               { id, result } or { id, error: { message, severity } }.
// The result's bytes are transferred, not copied; with options.blob they come
// as result.blob instead, a Blob made here.

import { ZelCore } from './zel-core.js';

let core = null;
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
  const fromBlob = bytes instanceof Blob;
  if (fromBlob) {
    try {
      bytes = new Uint8Array(await bytes.arrayBuffer());
    } catch (e) {
      self.postMessage({ id, error: { message: e.message, severity: 'fatal', broken: false } });
      return;
    }
  }
  idleTimer = setTimeout(() => core.releaseMemory(), idleRelease);
  const { blob = false, ...rest } = options ?? {};
  try {
    const onProgress = (fraction) => self.postMessage({ id, progress: fraction });
    let result;
    if (op === 'unpack') result = core.unpack(bytes, { ...rest, blob, onProgress });
    else if (op === 'pack') result = core.pack(bytes, { ...rest, blob, onProgress });
    else if (op === 'describe') result = core.describe(bytes, rest);
    else throw new Error(`unknown operation ${op}`);
    const transfer = [result.bytes?.buffer, result.mapGif?.buffer, result.map?.flat?.buffer].filter(Boolean);
    const input = fromBlob ? null : giveBack(bytes, transfer);
    self.postMessage({ id, result, input }, input ? [...transfer, input] : transfer);
  } catch (e) {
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
