// The browser half of bench/web.sh: times the conversions in headless Chromium
// through the page's own module (zel.js, one worker per conversion), for each
// module variant, and loads ten hybrid files through <zel-img> on one page.
//
//   node bench/web-bench.mjs WEB_DIR PICTURE_DIR REPEAT [OTHER_WEB_DIR ...]
//
// PICTURE_DIR holds big420.jpg, hybrid.JPG and big.gif (4000 x 3000). Prints
// one JSON object. The ten files are also loaded with each OTHER_WEB_DIR, a
// build of the page to compare with (one made before a change, say), the builds
// taking turns run by run (BENCH_TEN_ROUNDS rounds, default 3). Chromium is started as the browser tests start it
// (tests/web/chromium.mjs, with puppeteer-core from tests/web/node_modules).
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium } from '../tests/web/chromium.mjs';
import { startStaticServer } from '../tests/web/static-server.mjs';

const [web, pictures, repeatText, ...others] = process.argv.slice(2);
const repeat = Number(repeatText) || 3;

const { server, origin } = await startStaticServer({ web, pictures });

const profile = fs.mkdtempSync(path.join(pictures, 'profile-'));
const browser = await launchChromium(profile);

// Resident memory of every process of the browser, in kilobytes.
function browserResidentKb() {
  const root = browser.process().pid;
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  let total = 0;
  for (const pid of parents.keys()) {
    let p = pid;
    while (p > 1 && p !== root) p = parents.get(p) ?? 0;
    if (p !== root) continue;
    try {
      total += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

// Samples the browser's memory while work runs; the peak over the baseline.
async function peakDuring(work) {
  const baseline = browserResidentKb();
  let peak = baseline;
  const timer = setInterval(() => {
    peak = Math.max(peak, browserResidentKb());
  }, 25);
  const result = await work();
  clearInterval(timer);
  peak = Math.max(peak, browserResidentKb());
  return { result, baselineMb: baseline / 1024, peakMb: peak / 1024 };
}

const results = { variants: {} };
for (const variant of ['simd', 'core']) {
  const page = await browser.newPage();
  await page.goto(`${origin}/`);
  const times = await page.evaluate(
    async (variant, repeat) => {
      const zel = await import('/zel.js');
      zel.useVariant(variant);
      zel.setPoolSize(1);
      const load = async (name) => new Uint8Array(await (await fetch(`/pics/${name}`)).arrayBuffer());
      const jobs = [
        ['unpack 4:2:0 JPEG', 'unpack', 'big420.jpg', {}],
        ['unpack hybrid', 'unpack', 'hybrid.JPG', {}],
        ['pack GIF', 'pack', 'big.gif', {}],
        ['decode hybrid', 'decode', 'hybrid.JPG', {}],
        ['decode hybrid to a bitmap', 'decode', 'hybrid.JPG', { bitmap: true }],
        // Each run's pixels go back as the next run's buffer (into), as the
        // native figure's one picture is used again.
        ['decode hybrid into the last picture', 'decode', 'hybrid.JPG', { reuse: true }],
      ];
      await zel.describe(new Uint8Array([1]), {}); // starts the worker
      const out = { variant: await zel.variantInUse() };
      for (const [label, op, name, { reuse = false, ...options }] of jobs) {
        if (!zel[op]) continue; // a build from before decode
        const bytes = await load(name);
        let best = Infinity;
        let last = null;
        // A build from before into: a first run to take the picture from.
        if (reuse) last = await zel[op](bytes, { name, ...options });
        for (let i = 0; i < repeat; i++) {
          const into = reuse ? { into: last.pixels.buffer } : {};
          const start = performance.now();
          const result = await zel[op](bytes, { name, ...options, ...into });
          best = Math.min(best, performance.now() - start);
          result.bitmap?.close();
          last = result;
        }
        out[label] = best / 1000;
      }
      return out;
    },
    variant,
    repeat,
  );
  results.variants[variant] = times;
  await page.close();
}

// The viewer opening the 4000 x 3000 hybrid file: the browser's peak memory.
{
  const page = await browser.newPage();
  await page.goto(`${origin}/`);
  await page.evaluate(() => import('/zel.js').then((zel) => zel.describe(new Uint8Array([1]), {})));
  const input = await page.$('#files');
  const { baselineMb, peakMb } = await peakDuring(async () => {
    await input.uploadFile(path.join(pictures, 'hybrid.JPG'));
    await page.waitForFunction(() => document.querySelector('.card[data-state]'), { timeout: 120000 });
  });
  results.viewerHybrid = { baselineMb, peakMb, growthMb: peakMb - baselineMb };
  await page.close();
}

// Ten hybrid files through <zel-img>: time to the last load event, workers
// busy at once, and how responsive the page stayed. The page's own thread:
// its long tasks (over 50 ms, as the browser reports them: the longest, and the
// blocking time, the sum of what each ran over 50 ms), what a click waited
// (clicks sent every 100 ms through the browser's input, the time from the
// browser taking the click to the page's handler: input goes before other
// work on the page's thread, so it waits for the task running at most), and
// a timer due every 10 ms (its worst lateness: it also waits behind the
// browser's loading and drawing, which go first). Frames: the largest gap
// between animation frames, which also holds the browser's decoding and
// drawing of the pictures. The load events do not end the measure: a picture
// still to be decoded when it is put on the page holds up the frames after
// its load event, so frames are followed until they have come steadily
// (no gap over 50 ms for a second) once every picture has loaded ("steady").
// Made with the default pool (one worker per core) and with one worker fewer,
// which leaves a core to the page and the browser's own drawing; for each build
// given (the first, then the ones to compare with), taking turns run by run so
// that a shared machine's load falls on each alike.
fs.writeFileSync(
  path.join(pictures, 'ten.html'),
    `<!doctype html><meta charset="utf-8"><link rel="icon" href="/favicon.svg">
<script type="module">
import * as zel from '/zel.js';
import '/zel-img.js';
const pool = Number(new URLSearchParams(location.search).get('pool'));
if (pool > 0) zel.setPoolSize(pool);
window.report = new Promise((resolve) => {
  const start = performance.now();
  let loads = 0, errors = 0, busiest = 0, lastLoad = 0, finished = false;
  let longestGap = 0, last = performance.now(), frames = 0, calmSince = 0;
  const longTasks = [];
  new PerformanceObserver((list) => longTasks.push(...list.getEntries().filter((e) => e.startTime >= start))).observe({ type: 'longtask', buffered: true });
  const clickWaits = [];
  addEventListener('pointerdown', (e) => clickWaits.push(performance.now() - e.timeStamp));
  const frame = (now) => {
    const gap = now - last;
    longestGap = Math.max(longestGap, gap);
    if (gap > 50) calmSince = now;
    last = now;
    frames++;
    if (loads + errors === 10 && (now - Math.max(calmSince, lastLoad) >= 1000 || now - lastLoad > 30000)) finish(Math.max(calmSince, lastLoad));
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  let due = performance.now() + 10, worstLate = 0;
  const poll = setInterval(() => { const now = performance.now(); worstLate = Math.max(worstLate, now - due); due = now + 10; busiest = Math.max(busiest, zel.poolState().busy); }, 10);
  for (let i = 0; i < 10; i++) {
    const element = document.createElement('zel-img');
    element.width = 200;
    element.alt = 'picture ' + i;
    element.addEventListener('load', () => { loads++; done(); });
    element.addEventListener('error', () => { errors++; done(); });
    element.src = '/pics/hybrid.JPG?' + i;
    document.body.append(element);
  }
  function done() {
    if (loads + errors === 10) lastLoad = performance.now();
  }
  function finish(steady) {
    clearInterval(poll);
    const waits = clickWaits.sort((a, b) => a - b);
    resolve({ seconds: (lastLoad - start) / 1000, steadySeconds: (steady - start) / 1000, loads, errors, busiest, poolSize: zel.poolSize(),
      longestTaskMs: Math.max(0, ...longTasks.map((e) => e.duration)), longTasks: longTasks.length,
      blockingMs: longTasks.reduce((sum, e) => sum + e.duration - 50, 0),
      clicks: waits.length, worstClickWaitMs: waits.at(-1) ?? 0, medianClickWaitMs: waits[waits.length >> 1] ?? 0,
      worstTimerLatenessMs: worstLate, longestFrameGapMs: longestGap, frames });
  }
});
</script>`,
);

// Clicks on an empty corner of the page every 100 ms until report settles.
async function clickWhile(page, report) {
  let settled = false;
  report.then(() => (settled = true), () => (settled = true));
  while (!settled) {
    await page.mouse.click(790, 590).catch(() => {});
    await new Promise((r) => setTimeout(r, 100));
  }
  return report;
}

const builds = [{ web, origin, server }];
for (const other of others) {
  const started = await startStaticServer({ web: other, pictures });
  builds.push({ web: other, ...started });
}
const rounds = Number(process.env.BENCH_TEN_ROUNDS) || 3;
const runs = new Map();
for (let round = 0; round < rounds; round++) {
  for (const build of builds) {
    for (const pool of [0, -1]) {
      const page = await browser.newPage();
      await page.setViewport({ width: 800, height: 600 });
      const cores = await page.evaluate(() => navigator.hardwareConcurrency);
      const size = pool === 0 ? 0 : Math.max(1, cores + pool);
      const { result, baselineMb, peakMb } = await peakDuring(async () => {
        await page.goto(`${build.origin}/pics/ten.html?pool=${size}`);
        return clickWhile(page, page.evaluate(() => window.report));
      });
      const key = `${build.web}\n${pool}`;
      if (!runs.has(key)) runs.set(key, []);
      runs.get(key).push({ ...result, cores, peakMb, baselineMb });
      await page.close();
    }
  }
}
// Per build and pool: each figure's best and median over the rounds.
results.tenHybrids = [];
for (const [key, list] of runs) {
  const [build] = key.split('\n');
  const best = {};
  const median = {};
  for (const name of Object.keys(list[0])) {
    if (typeof list[0][name] !== 'number') continue;
    const values = list.map((r) => r[name]).sort((a, b) => a - b);
    const higherIsBetter = name === 'frames' || name === 'clicks';
    best[name] = higherIsBetter ? values.at(-1) : values[0];
    median[name] = values[(values.length - 1) >> 1];
  }
  results.tenHybrids.push({ build, runs: list, best, median });
}
for (const build of builds.slice(1)) build.server.close();

await browser.close();
server.close();
fs.rmSync(profile, { recursive: true, force: true });
console.log(JSON.stringify(results));
