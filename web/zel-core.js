// The conversions in the thread that calls them: one instance of the WebAssembly
// module, its files in the module's in-memory file system.
//
// A page does not use this file directly (a conversion would hold up the page
// while it runs): zel.js sends the work to Web Workers (zel-worker.js), each of
// which holds one ZelCore. The Node tests use it directly.
//
// Every call writes the input under its own name into an empty working folder,
// runs the conversion as the program would on that file (the names appear in
// some of the messages, so they are the names a user gave), reads the result and
// empties the folder again.

const dotsPerLine = 25;

// A failed conversion: message is the program's own (as it prints it, without
// the line end), severity 'fatal' (the program would end the run: exit status
// 255) or 'skipped' (the program would skip the file and go on).
export class ZelError extends Error {
  constructor(message, severity) {
    super(message);
    this.name = 'ZelError';
    this.severity = severity;
  }
}

// Kinds of file by their first bytes, tested in the programs' order.
export function kindOf(bytes) {
  const b = bytes;
  if (b.length >= 6 && b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46) return 'gif';
  if (b.length >= 4 && b[0] === 0x7a && b[1] === 0x65 && b[2] === 0x6c && b[3] === 0x31) return 'hybrid';
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'jpeg';
  return 'other';
}

// The kinds decodeTrueColour reports (PictureKind in dexolan/dexolan.h).
const pictureKinds = ['other', 'hybrid', 'jpeg', 'gif'];

// The mean squared difference of the red, green and blue samples of two RGBA
// pictures, from start to end (bytes), added to sum: a whole number below 2^53
// for any picture of up to 2^32 pixels, so the sum is exact.
function squaredDifference(a, b, start, end) {
  let sum = 0;
  for (let i = start; i < end; i += 4) {
    const r = a[i] - b[i];
    const g = a[i + 1] - b[i + 1];
    const bl = a[i + 2] - b[i + 2];
    sum += r * r + g * g + bl * bl;
  }
  return sum;
}

// PSNR in dB over the red, green and blue samples, from their summed squared
// differences: Infinity for the same pictures.
export function psnrOf(sumOfSquares, samples) {
  if (sumOfSquares === 0) return Infinity;
  return 10 * Math.log10((255 * 255 * samples) / sumOfSquares);
}

// The type of a Blob of a file of that kind.
const blobTypes = { gif: 'image/gif', jpeg: 'image/jpeg' };

// A file name as the programs get it: the last path component, or "picture".
function plainName(name) {
  const base = String(name ?? '').split('/').pop();
  return base === '' || base === '.' || base === '..' ? 'picture' : base;
}

// Storage of the files in the module's memory. The in-memory file system grows
// a file by an eighth at a time once it holds a megabyte, copying it whole each
// time, so that a large temporary file is copied over and over as it is
// written. Fresh memory costs as it is first touched (the system maps and
// zeroes it page by page), not as it is reserved. So here a file grows by
// doubling, and from a megabyte on by four times (64 MB at most at a time),
// into fresh storage, copying what it holds (growing in place with
// ArrayBuffer.transfer costs more: the browser clears the whole new length);
// and the storage of a large file that is removed (a temporary file, or the
// output once it is read), or that a growing file has left, is kept for the
// next file that grows large, so that a worker converting one picture after
// another works in memory it has already touched.
//
// Fresh storage is zero beyond what the file holds, and a file can show those
// bytes: a write past its end leaves a gap that reads as zeros, as does space
// reserved at its end (allocate), and a mapping copies whole pages. Reused
// storage is cleared only when that happens, and only up to where its earlier
// file had written (stale, by storage); a file written from start to end, as
// every file of a conversion is, overwrites those bytes itself. The contents of
// the files are the same either way.
const reusableSize = 1 << 20; // storage kept from this size up
const takesSpare = 1 << 16; // a file growing to this size takes a spare
const largestStep = 64 << 20;
const sparesKept = 3;

function manageFileStorage(FS) {
  const memfs = FS.filesystems?.MEMFS;
  const fileOps = memfs?.ops_table?.file?.stream;
  if (!memfs || typeof memfs.expandFileStorage !== 'function' || !fileOps?.write) return { drop() {} };
  const made = new WeakSet(); // storage allocated here (never a caller's bytes)
  const stale = new WeakMap(); // reused storage: its bytes may be non-zero up to here
  let spares = []; // storage of removed files, largest first

  const staleEnd = (storage) => (storage ? stale.get(storage) ?? 0 : 0);
  const keep = (storage, used) => {
    if (!storage || !made.has(storage) || storage.length < reusableSize) return;
    stale.set(storage, Math.max(used, staleEnd(storage)));
    spares.push(storage);
    spares.sort((a, b) => b.length - a.length);
    spares.length = Math.min(spares.length, sparesKept);
  };
  // Before the bytes of node beyond its end up to end are shown as they are.
  const clearBeyond = (node, end) => {
    const storage = node.contents;
    const dirty = staleEnd(storage);
    if (dirty <= node.usedBytes || !made.has(storage)) return;
    storage.fill(0, node.usedBytes, Math.min(dirty, end, storage.length));
    if (end >= dirty) stale.delete(storage);
  };

  memfs.expandFileStorage = (node, wanted) => {
    const held = node.contents ? node.contents.length : 0;
    if (held >= wanted) return;
    const capacity = Math.max(wanted, held < reusableSize ? held * 2 : Math.min(held * 4, held + largestStep), 256);
    const old = node.contents;
    const used = node.usedBytes;
    // The largest spare: a file that grows past 64 KB is one of the
    // conversion's large files (the others hold a few hundred bytes), and in
    // a conversion the largest comes first (the temporary file of the decoded
    // picture, then the output).
    const spare = capacity >= takesSpare && spares.length > 0 && spares[0].length >= capacity ? spares.shift() : null;
    let grown;
    if (spare) {
      grown = spare;
      if (used > 0) grown.set(old.subarray(0, used), 0);
      keep(old, used);
    } else {
      grown = new Uint8Array(capacity);
      if (used > 0) grown.set(old.subarray(0, used), 0);
      keep(old, used);
    }
    made.add(grown);
    node.contents = grown;
  };

  const write = fileOps.write;
  fileOps.write = (stream, buffer, offset, length, position, canOwn) => {
    // A write past the end grows the storage first (as write itself would),
    // so that the gap is cleared in the storage the file keeps.
    if (length > 0 && position > stream.node.usedBytes) {
      memfs.expandFileStorage(stream.node, position + length);
      clearBeyond(stream.node, position);
    }
    return write(stream, buffer, offset, length, position, canOwn);
  };
  const allocate = fileOps.allocate;
  if (allocate) {
    fileOps.allocate = (stream, offset, length) => {
      memfs.expandFileStorage(stream.node, offset + length);
      clearBeyond(stream.node, offset + length);
      return allocate(stream, offset, length);
    };
  }
  const mmap = fileOps.mmap;
  if (mmap) {
    fileOps.mmap = (stream, ...rest) => {
      clearBeyond(stream.node, Infinity);
      return mmap(stream, ...rest);
    };
  }

  const directoryOps = memfs.ops_table.dir.node;
  const unlink = directoryOps.unlink;
  directoryOps.unlink = (parent, name) => {
    const node = parent.contents?.[name];
    const storage = node?.contents;
    const result = unlink(parent, name);
    // A file still open lives on without its name: its storage stays its own.
    if (storage?.subarray && !FS.streams.some((stream) => stream?.node === node)) keep(storage, node.usedBytes);
    return result;
  };
  return {
    drop() {
      spares = [];
    },
  };
}

export class ZelCore {
  // variant: the build of the module, 'core' (portable kernels) or 'simd'
  // (WebAssembly SIMD); options: what the emscripten module takes (wasmBinary
  // in Node, or instantiateWasm to start from a compiled WebAssembly.Module).
  static async create({ variant = 'core', ...options } = {}) {
    const { default: createZelModule } = await import(`./zelweb-${variant}.js`);
    const module = await createZelModule({
      print: () => {},
      printErr: () => {},
      ...options,
    });
    const core = new ZelCore(module);
    core.storage = manageFileStorage(module.FS);
    return core;
  }

  constructor(module) {
    this.module = module;
    this.storage = { drop() {} };
    this.progress = null;
    module.onProgress = (dots) => {
      if (this.progress) this.progress(Math.min(dots, dotsPerLine) / dotsPerLine);
    };
    const c = (name, ret, args) => module.cwrap(name, ret, args);
    this.api = {
      unpack: c('zelUnpack', 'number', ['string', 'string']),
      pack: c('zelPack', 'number', ['string', 'string', 'number', 'number']),
      describe: c('zelDescribe', 'number', ['string', 'string']),
      text: c('zelText', 'string', []),
      saving: c('zelSaving', 'number', []),
      outputName: c('zelOutputName', 'string', ['string', 'string']),
      mapColumns: c('zelMapColumns', 'number', []),
      mapRows: c('zelMapRows', 'number', []),
      mapData: c('zelMapData', 'number', []),
      imageCount: c('zelImageCount', 'number', []),
      isAnimation: c('zelIsAnimation', 'number', []),
      decode: c('zelDecode', 'number', ['string']),
      workFolder: c('zelWorkFolder', 'string', []),
    };
    this.folder = this.api.workFolder();
  }

  // Gives back the storage kept for files to come (a worker does so when idle).
  releaseMemory() {
    this.storage.drop();
  }

  // Whether a file still open holds its contents in buffer (a file the
  // conversion left open: its storage is not the caller's to reuse).
  holds(buffer) {
    return this.module.FS.streams.some((stream) => stream?.node?.contents?.buffer === buffer);
  }

  // The name the program gives the output of a file named name.
  outputNameFor(name, extension) {
    return this.api.outputName(plainName(name), extension);
  }

  // Runs one conversion on bytes stored as name; returns what run returned, with
  // the folder emptied on every path.
  withInput(name, bytes, run) {
    const FS = this.module.FS;
    this.clearFolder();
    // The file system reads the caller's bytes where they are; no conversion
    // writes to its input.
    FS.writeFile(`${this.folder}/${name}`, bytes, { canOwn: true });
    try {
      return run();
    } finally {
      this.progress = null;
      this.clearFolder();
    }
  }

  clearFolder(folder = this.folder) {
    const FS = this.module.FS;
    for (const entry of FS.readdir(folder)) {
      if (entry === '.' || entry === '..') continue;
      const path = `${folder}/${entry}`;
      if (FS.isDir(FS.stat(path).mode)) {
        this.clearFolder(path);
        FS.rmdir(path);
      } else {
        FS.unlink(path);
      }
    }
  }

  // Where the output of input is written: under its own name, or, when that is
  // the input's name (a GIF named photo.GIF, which the programs skip as its own
  // output), in a folder of its own, so that the input stays as it is.
  outputPathFor(input, output) {
    if (output !== input) return output;
    this.module.FS.mkdir(`${this.folder}/out`);
    return `out/${output}`;
  }

  // The output's bytes: a fresh copy (the caller keeps it), or with asBlob a
  // Blob of them made straight from the file's storage. The Blob takes its own
  // copy as it is made; a readFile first would copy the bytes once more into
  // fresh memory, which costs in the browser about as much as the Blob itself
  // (its pages are mapped and zeroed as they are first written).
  readOutput(name, asBlob = false) {
    const path = `${this.folder}/${name}`;
    if (!asBlob) return this.module.FS.readFile(path);
    const { contents, usedBytes } = this.module.FS.lookupPath(path).node;
    // The storage may be a view of another type (a file written at once is
    // a slice of the module's memory as signed bytes).
    const bytes = contents ? new Uint8Array(contents.buffer, contents.byteOffset, usedBytes) : new Uint8Array(0);
    return { blob: new Blob([bytes], { type: blobTypes[kindOf(bytes)] ?? 'application/octet-stream' }), kind: kindOf(bytes), size: bytes.length };
  }

  failure(status) {
    return new ZelError(this.api.text().replace(/\n+$/, ''), status === 1 ? 'fatal' : 'skipped');
  }

  // dexolan on one file: { bytes, name, kind } where kind is the input's
  // ('hybrid', 'jpeg', 'gif': a GIF is copied unchanged). With blob set, the
  // GIF comes as blob (typed image/gif) instead of bytes.
  unpack(bytes, { name = 'picture.JPG', onProgress = null, blob = false } = {}) {
    const input = plainName(name);
    const output = this.outputNameFor(input, '.GIF');
    return this.withInput(input, bytes, () => {
      this.progress = onProgress;
      const written = this.outputPathFor(input, output);
      const status = this.api.unpack(input, written);
      if (status !== 0) throw this.failure(status);
      const result = blob ? { blob: this.readOutput(written, true).blob } : { bytes: this.readOutput(written) };
      return { ...result, name: output, kind: kindOf(bytes) };
    });
  }

  // The true-colour picture of the file name in the working folder (any file
  // dexolan takes): { kind, width, height, pixels } with pixels RGBA (alpha
  // 255), rows packed, in storage(bytes) when given (a Uint8ClampedArray of that
  // length, perhaps over a buffer kept from an earlier picture), else fresh. onBand(top,
  // rows, pixels) follows each band as it is in place.
  decodeFile(name, { storage = null, onBand = null } = {}) {
    const module = this.module;
    let picture = null;
    module.onPictureStart = (kind, width, height) => {
      const bytes = width * height * 4;
      try {
        const pixels = storage?.(bytes) ?? new Uint8ClampedArray(bytes);
        picture = { kind: pictureKinds[kind] ?? 'other', width, height, pixels };
        return true;
      } catch {
        return false; // no memory for a picture that large
      }
    };
    module.onPictureBand = (top, rows, pointer, bytes) => {
      picture.pixels.set(module.HEAPU8.subarray(pointer, pointer + bytes), top * picture.width * 4);
      if (onBand) onBand(top, rows, picture.pixels);
    };
    try {
      const status = this.api.decode(name);
      if (status !== 0) throw this.failure(status);
      return picture;
    } finally {
      module.onPictureStart = module.onPictureBand = null;
    }
  }

  // The best picture a file holds, in true colour (no palette, no dithering):
  // a hybrid file's flat blocks as its GIF stream holds them and its busy blocks
  // as the JPEG decoder gives them, a JPEG file's decoded pixels, a GIF file's
  // first image through its colour table. { kind, width, height, pixels (RGBA) }.
  decode(bytes, { name = 'picture', storage = null } = {}) {
    const input = plainName(name);
    return this.withInput(input, bytes, () => this.decodeFile(input, { storage }));
  }

  // mirvane -a [-j] -qN on one GIF file: { bytes, name, kind, saving,
  // sourceSize, size }, kind 'hybrid', 'jpeg' or 'gif' (the source itself, as
  // packing would not have saved anything), saving the percentage mirvane prints.
  // With blob set, the output comes as blob (typed by its kind) instead of bytes.
  //
  // With preview set, also what the result looks like against its source:
  // preview { width, height, pixels } (the output's true-colour picture, RGBA),
  // psnr (dB over the red, green and blue samples against the source's first
  // image, Infinity when they are the same), and for a hybrid result its map
  // (as describe gives it). The pictures' storage comes from storage(bytes) as
  // for decode.
  pack(bytes, { name = 'picture.gif', quality = 55, jpegOnly = false, onProgress = null, blob = false, preview = false, storage = null } = {}) {
    const input = plainName(name);
    const output = this.outputNameFor(input, '.JPG');
    const q = Math.max(0, Math.min(32767, Math.trunc(Number(quality))));
    if (!Number.isFinite(q) || q < 1) throw new RangeError('quality must be a whole number from 1 up');
    return this.withInput(input, bytes, () => {
      this.progress = onProgress;
      const written = this.outputPathFor(input, output);
      const status = this.api.pack(input, written, q, jpegOnly ? 1 : 0);
      if (status !== 0) throw this.failure(status);
      const out = blob ? this.readOutput(written, true) : this.readOutput(written);
      const result = {
        ...(blob ? { blob: out.blob } : { bytes: out }),
        name: output,
        kind: blob ? out.kind : kindOf(out),
        saving: this.api.saving(),
        sourceSize: bytes.length,
        size: blob ? out.size : out.length,
      };
      if (preview) Object.assign(result, this.previewOf(input, written, result.kind, storage));
      return result;
    });
  }

  // The packed file written against its source input, both in the working
  // folder: the packed picture, its PSNR, its block map (a hybrid file). The
  // source is decoded first and the packed picture compared band by band as it
  // comes.
  previewOf(input, written, kind, storage) {
    const source = this.decodeFile(input, { storage });
    let sum = 0;
    const onBand = (top, rows, pixels) => {
      const start = top * source.width * 4;
      sum += squaredDifference(source.pixels, pixels, start, start + rows * source.width * 4);
    };
    const packed = this.decodeFile(written, { storage, onBand });
    const result = {
      preview: { width: packed.width, height: packed.height, pixels: packed.pixels },
      psnr: psnrOf(sum, source.width * source.height * 3),
    };
    if (kind === 'hybrid') {
      const mapName = input === 'blockmap.gif' ? 'blockmap1.gif' : 'blockmap.gif';
      if (this.api.describe(written, mapName)) result.map = this.mapNow();
    }
    return result;
  }

  // The block map zelDescribe left: { columns, rows, flat }.
  mapNow() {
    const columns = this.api.mapColumns();
    const rows = this.api.mapRows();
    const start = this.api.mapData();
    return { columns, rows, flat: this.module.HEAPU8.slice(start, start + columns * rows) };
  }

  // zelinfo on one file: { line } with zelinfo's description, images (a GIF
  // file's number of images, 0 for other files) and animation (whether they are
  // paced as one), and with map set
  // (a hybrid file only), map: { columns, rows, flat } (one byte per 16 x 8
  // block, row by row, 1 where the block is in the GIF stream) and mapGif, the
  // bytes zelinfo -m writes.
  describe(bytes, { name = 'picture', map = false } = {}) {
    const input = plainName(name);
    const mapName = map ? (input === 'blockmap.gif' ? 'blockmap1.gif' : 'blockmap.gif') : '';
    return this.withInput(input, bytes, () => {
      const ok = this.api.describe(input, mapName);
      const text = this.api.text().replace(/\n+$/, '');
      if (!ok) {
        const error = new ZelError(text, 'fatal');
        throw error;
      }
      const result = { line: text, images: this.api.imageCount(), animation: this.api.isAnimation() !== 0 };
      if (map) {
        result.map = this.mapNow();
        result.mapGif = this.readOutput(mapName);
      }
      return result;
    });
  }
}
