// Where the time of a conversion in Chromium goes, for one or more builds of
// the page compared in one run: the conversions of bench/web.sh through
// zel.js (the round trip a page waits for, one worker), the builds taking turns
// run by run so that the load of a shared machine falls on each alike; then
// each conversion in a worker of its own that calls ZelCore directly, split
// into its phases: writing the input file, the call into the module (and, inside
// it, the file system's reads (with readFile's), writes and growing of files),
// reading the output and emptying the folder; for the true-colour picture
// (decode), also making the picture's storage and copying its bands out of the
// module into it, both inside the call. The same phases under Node follow, for the first
// build. First runs (a fresh worker) are shown apart from the best.
//
//   node bench/web-phases.mjs PICTURE_DIR REPEAT WEB_DIR [WEB_DIR ...]
//
// PICTURE_DIR holds big420.jpg, hybrid.JPG and big.gif (bench/pictures.sh).
// Times in milliseconds; VARIANT=core times the portable module.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchChromium } from '../tests/web/chromium.mjs';
import { startStaticServer } from '../tests/web/static-server.mjs';

const [pictures, repeatText, ...webs] = process.argv.slice(2);
const repeat = Number(repeatText) || 5;
const variant = process.env.VARIANT ?? 'simd';
const jobs = [
  ['unpack 4:2:0 JPEG', 'unpack', 'big420.jpg'],
  ['unpack hybrid', 'unpack', 'hybrid.JPG'],
  ['pack GIF', 'pack', 'big.gif'],
  ['decode hybrid', 'decode', 'hybrid.JPG'],
];

// Runs in a worker (as a module) or under Node: each conversion repeat times,
// its phases timed by wrapping the file system's functions and the entry points.
async function phases(ZelCore, options, load, jobs, repeat) {
  const core = await ZelCore.create(options);
  const t = {};
  const wrap = (object, key, label) => {
    const f = object[key].bind(object);
    object[key] = (...a) => {
      const start = performance.now();
      try {
        return f(...a);
      } finally {
        t[label] = (t[label] ?? 0) + performance.now() - start;
      }
    };
  };
  const FS = core.module.FS;
  const memfs = FS.filesystems.MEMFS;
  wrap(FS, 'writeFile', 'writeFile');
  wrap(FS, 'readFile', 'readFile');
  wrap(core, 'clearFolder', 'clearFolder');
  wrap(core.api, 'unpack', 'call');
  wrap(core.api, 'pack', 'call');
  wrap(core.api, 'decode', 'call');
  // A true-colour picture's storage made and its bands copied out of the
  // module into it, during the call (the handlers are set for each picture).
  const timedHandler = (key, label) => {
    let handler = null;
    Object.defineProperty(core.module, key, {
      configurable: true,
      get: () => handler,
      set: (f) => {
        const holder = { f };
        if (f) wrap(holder, 'f', label);
        handler = holder.f;
      },
    });
  };
  timedHandler('onPictureStart', 'picture storage');
  timedHandler('onPictureBand', 'bands out');
  const out = {};
  for (const [label, op, name] of jobs) {
    const bytes = await load(name);
    const runs = [];
    for (let i = 0; i < repeat; i++) {
      for (const k of Object.keys(t)) delete t[k];
      const start = performance.now();
      core[op](bytes, { name });
      runs.push({ total: performance.now() - start, ...t });
    }
    out[label] = runs;
  }
  return out;
}

// The worker that times the phases of each conversion, made from phases() above.
const phasesWorker = `import { ZelCore } from './zel-core.js';
${phases.toString()}
self.onmessage = async ({ data: { module, variant, jobs, repeat } }) => {
  const instantiateWasm = (imports, done) => { WebAssembly.instantiate(module, imports).then((i) => done(i, module)); return {}; };
  const load = async (name) => new Uint8Array(await (await fetch('/pics/' + name)).arrayBuffer());
  self.postMessage(await phases(ZelCore, { variant, instantiateWasm }, load, jobs, repeat));
};`;
function serve(web) {
  return startStaticServer({ web, pictures, generated: (pathname) => (pathname === '/phases-worker.mjs' ? phasesWorker : null) });
}

const servers = (await Promise.all(webs.map(serve))).map(({ server }) => server);
const profile = fs.mkdtempSync(path.join(pictures, 'profile-'));
const browser = await launchChromium(profile);
const ms = (v) => (v === undefined ? '-' : v.toFixed(1));
const best = (list) => Math.min(...list);
const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];

// The round trip through zel.js, the builds taking turns.
const pages = [];
for (const server of servers) {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.evaluate(async (variant) => {
    const zel = await import('/zel.js');
    zel.useVariant(variant);
    zel.setPoolSize(1);
    await zel.describe(new Uint8Array([1]), {}); // starts the worker
    window.zel = zel;
    window.inputs = {};
  }, variant);
  pages.push(page);
}
const trips = webs.map(() => ({}));
for (const [label, op, name] of jobs) {
  for (const page of pages) {
    await page.evaluate(async (name) => {
      window.inputs[name] = new Uint8Array(await (await fetch(`/pics/${name}`)).arrayBuffer());
    }, name);
  }
  for (let i = 0; i < repeat; i++) {
    for (let w = 0; w < pages.length; w++) {
      const time = await pages[w].evaluate(async (op, name) => {
        const start = performance.now();
        await window.zel[op](window.inputs[name], { name });
        return performance.now() - start;
      }, op, name);
      (trips[w][label] ??= []).push(time);
    }
  }
}
console.log(`round trip through zel.js in Chromium (${variant} module, one worker), ms: first / best / median of ${repeat}`);
for (const [label] of jobs) {
  console.log(`  ${label.padEnd(18)} ${webs.map((web, w) => `${path.basename(web)} ${ms(trips[w][label][0])} / ${ms(best(trips[w][label]))} / ${ms(median(trips[w][label]))}`).join('   ')}`);
}

function printPhases(where, result) {
  console.log(`${where}, ms: the best run (the first run)`);
  for (const [label] of jobs) {
    const runs = result[label];
    const top = runs.reduce((a, b) => (b.total < a.total ? b : a));
    const keys = ['total', 'writeFile', 'call', 'fs writes', 'fs reads', 'growing', 'picture storage', 'bands out',
      'readFile', 'clearFolder'];
    console.log(`  ${label.padEnd(18)} ${keys.map((k) => `${k} ${ms(top[k])} (${ms(runs[0][k])})`).join('  ')}`);
  }
}
for (let w = 0; w < webs.length; w++) {
  const result = await pages[w].evaluate(async (variant, jobs, repeat) => {
    const module = await WebAssembly.compile(await (await fetch(`/zelweb-${variant}.wasm`)).arrayBuffer());
    const worker = new Worker('/phases-worker.mjs', { type: 'module' });
    const out = await new Promise((resolve) => {
      worker.onmessage = (event) => resolve(event.data);
      worker.postMessage({ module, variant, jobs, repeat });
    });
    worker.terminate();
    return out;
  }, variant, jobs, repeat);
  printPhases(`${path.basename(webs[w])}: phases in a Chromium worker`, result);
}
await browser.close();
for (const server of servers) server.close();
fs.rmSync(profile, { recursive: true, force: true });

const { ZelCore } = await import(pathToFileURL(path.join(path.resolve(webs[0]), 'zel-core.js')).href);
const wasmBinary = fs.readFileSync(path.join(webs[0], `zelweb-${variant}.wasm`));
const load = async (name) => new Uint8Array(fs.readFileSync(path.join(pictures, name)));
printPhases(`${path.basename(webs[0])}: phases under Node ${process.version}`, await phases(ZelCore, { variant, wasmBinary }, load, jobs, repeat));
