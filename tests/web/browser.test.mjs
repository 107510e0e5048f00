// The viewer page and <zel-img> in a real browser: Debian's Chromium, headless,
// driven by puppeteer-core, the page served from build/web by a server on the
// loopback address started here.
//
//   ZEL_NATIVE=build/release ZEL_WEB=build/web node --test tests/web/browser.test.mjs
//
// What the page shows is held against the native programs' files, decoded by
// Pillow: the pixels of a hybrid, a JPEG and a GIF against dexolan's GIF, the
// block map against zelinfo -m, a packed GIF (downloaded through the page's
// link) against mirvane's file, a damaged file's message against dexolan's;
// zel.js packing jobs one after another (inputs over a megabyte, copied into
// storage the worker gave back) against mirvane's files. A screenshot of the page is left in ZEL_ARTIFACTS (default
// build/web-test/viewer.png).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium } from './chromium.mjs';
import { startStaticServer } from './static-server.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '../..');
const native = process.env.ZEL_NATIVE ? path.resolve(process.env.ZEL_NATIVE) : path.join(root, 'build/release');
const web = process.env.ZEL_WEB ? path.resolve(process.env.ZEL_WEB) : path.join(root, 'build/web');
const artifacts = process.env.ZEL_ARTIFACTS ? path.resolve(process.env.ZEL_ARTIFACTS) : path.join(root, 'build/web-test');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-browser-'));
const pics = path.join(work, 'pics');
const downloads = path.join(work, 'downloads');
fs.mkdirSync(pics);
fs.mkdirSync(downloads);
fs.mkdirSync(artifacts, { recursive: true });

function run(program, args, cwd = pics) {
  const result = spawnSync(program, args, {
    cwd,
    env: { ...process.env, TMP: '.', MIRVANE_JOBS: '1', DEXOLAN_JOBS: '1' },
    encoding: 'latin1',
  });
  return result;
}

// Width, height and RGB bytes of a picture as Pillow decodes it.
function decodeRgb(file) {
  const out = execFileSync(
    '/usr/bin/python3',
    [
      '-c',
      'import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert("RGB"); ' +
        'sys.stdout.buffer.write(b"%d %d\\n" % im.size + im.tobytes())',
      file,
    ],
    { maxBuffer: 1 << 28 },
  );
  const newline = out.indexOf(10);
  const [width, height] = out.subarray(0, newline).toString().split(' ').map(Number);
  return { width, height, rgb: out.subarray(newline + 1) };
}

// Pictures made for the test, and what the native programs make of them: the
// file the page or the element is given, and the file it must show.
const picture = {};
function makePictures() {
  const bin = (name) => path.join(native, name);
  execFileSync(bin('makesample'), ['mixed', '611', '203', 'mixed.gif'], { cwd: pics });
  execFileSync(bin('makesample'), ['smooth', '300', '170', 'smooth.gif'], { cwd: pics });
  execFileSync(bin('makesample'), ['photo', '160', '96', 'photo.gif'], { cwd: pics });
  fs.writeFileSync(path.join(pics, 'photo.jpg'), execFileSync('cjpeg', ['-quality', '80', '-sample', '2x2', path.join(pics, 'photo.gif')]));
  // Hybrid files: mirvane's outputs, each from a copy of its own.
  const packed = (gif, name, args = []) => {
    fs.copyFileSync(path.join(pics, gif), path.join(pics, `${name}.gif`));
    run(bin('mirvane'), ['-a', ...args, `${name}.gif`]);
    fs.renameSync(path.join(pics, `${name}.JPG`), path.join(pics, `${name}.zel.JPG`));
    fs.rmSync(path.join(pics, `${name}.gif`));
    return `${name}.zel.JPG`;
  };
  picture.hybrid = packed('mixed.gif', 'harbour');
  picture.hybridLow = packed('mixed.gif', 'harbourlow', ['-q20']);
  picture.hybridSmooth = packed('smooth.gif', 'hills');
  for (const name of [picture.hybrid, picture.hybridLow, picture.hybridSmooth])
    assert.equal(fs.readFileSync(path.join(pics, name)).subarray(0, 4).toString(), 'zel1', `${name} is no hybrid file`);
  picture.jpeg = 'photo.jpg';
  picture.gif = 'smooth.gif';
  // A hybrid file cut short: dexolan's message for it.
  const whole = fs.readFileSync(path.join(pics, picture.hybrid));
  picture.damaged = 'damaged.JPG';
  fs.writeFileSync(path.join(pics, picture.damaged), whole.subarray(0, Math.floor(whole.length / 2)));
  const damaged = run(bin('dexolan'), ['-a', picture.damaged]);
  assert.equal(damaged.status, 255, damaged.stderr);
  picture.damagedMessage = damaged.stderr.split('\n').slice(2).join('\n').trim();
  assert.ok(picture.damagedMessage.length > 0, damaged.stderr);
  // dexolan's GIF of every file shown (a GIF is copied as it is).
  picture.expected = {};
  for (const name of [picture.hybrid, picture.hybridLow, picture.hybridSmooth, picture.jpeg]) {
    const dir = fs.mkdtempSync(path.join(work, 'dex'));
    fs.copyFileSync(path.join(pics, name), path.join(dir, name));
    const result = run(bin('dexolan'), ['-a', name], dir);
    assert.equal(result.status, 0, result.stderr);
    const gif = path.join(dir, name.slice(0, name.indexOf('.')) + '.GIF');
    picture.expected[name] = decodeRgb(gif);
  }
  picture.expected[picture.gif] = decodeRgb(path.join(pics, picture.gif));
  // zelinfo's block map of the hybrid file: white (index 1) where a block is flat.
  assert.equal(run(bin('zelinfo'), ['-m', 'map.gif', picture.hybrid]).status, 0);
  picture.map = decodeRgb(path.join(pics, 'map.gif'));
  // mirvane -j -q40 on the GIF, for the packing in the page.
  const packDir = fs.mkdtempSync(path.join(work, 'pack'));
  fs.copyFileSync(path.join(pics, picture.gif), path.join(packDir, picture.gif));
  assert.equal(run(bin('mirvane'), ['-a', '-j', '-q40', picture.gif], packDir).status, 0);
  picture.packedName = 'smooth.JPG';
  picture.packed = fs.readFileSync(path.join(packDir, picture.packedName));
  // A GIF of over a megabyte (the page keeps the storage of inputs that large
  // for the next job's copy) and mirvane -a -q40 of it.
  execFileSync(bin('makesample'), ['photo', '1400', '1000', 'large.gif'], { cwd: pics });
  assert.ok(fs.statSync(path.join(pics, 'large.gif')).size > 1 << 20);
  const largeDir = fs.mkdtempSync(path.join(work, 'pack'));
  fs.copyFileSync(path.join(pics, 'large.gif'), path.join(largeDir, 'large.gif'));
  assert.equal(run(bin('mirvane'), ['-a', '-q40', 'large.gif'], largeDir).status, 0);
  picture.largePacked = fs.readFileSync(path.join(largeDir, 'large.JPG'));
  // A page with three <zel-img> elements.
  fs.writeFileSync(
    path.join(pics, 'three.html'),
    `<!doctype html><meta charset="utf-8"><title>three</title><link rel="icon" href="/favicon.svg">
<script>window.loads = []; window.failures = [];
document.addEventListener('load', (e) => { if (e.target.localName === 'zel-img') loads.push(e.target.id); }, true);
document.addEventListener('error', (e) => { if (e.target.localName === 'zel-img') failures.push(e.target.id); }, true);</script>
<script type="module" src="/zel-img.js"></script>
<zel-img id="a" src="${picture.hybrid}" alt="A harbour"></zel-img>
<zel-img id="b" src="${picture.hybridLow}" alt="The harbour, packed harder" width="200"></zel-img>
<zel-img id="c" src="${picture.hybridSmooth}" alt="Hills"></zel-img>`,
  );
}

// The page folder at /, the test's pictures at /pics/; every request is noted.
const requests = [];
let server;
let origin;
async function startServer() {
  ({ server, origin } = await startStaticServer({ web, pictures: pics, seen: (pathname) => requests.push(pathname) }));
}

let browser;
before(async () => {
  makePictures();
  await startServer();
  browser = await launchChromium(fs.mkdtempSync(path.join(work, 'profile')));
});
after(async () => {
  await browser?.close();
  server?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

async function newPage() {
  const page = await browser.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(e.message));
  page.on('console', (m) => m.type() === 'error' && page.problems.push(m.text()));
  return page;
}

// The RGB pixels an <img> shows, at its natural size (run in the page).
function pixelsOf(img) {
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  const context = canvas.getContext('2d');
  context.drawImage(img, 0, 0);
  const rgba = context.getImageData(0, 0, canvas.width, canvas.height).data;
  let text = '';
  for (let i = 0; i < rgba.length; i += 4) text += String.fromCharCode(rgba[i], rgba[i + 1], rgba[i + 2]);
  return { width: canvas.width, height: canvas.height, rgb: btoa(text) };
}

function assertSamePixels(shown, expected, label) {
  assert.equal(`${shown.width}x${shown.height}`, `${expected.width}x${expected.height}`, `${label}: size`);
  const rgb = Buffer.from(shown.rgb, 'base64');
  let differing = 0;
  for (let i = 0; i < rgb.length; i++) if (rgb[i] !== expected.rgb[i]) differing++;
  assert.equal(differing, 0, `${label}: ${differing} of ${rgb.length} samples differ from dexolan's`);
}

test('the viewer shows pictures, the block map, packs a GIF and reports a damaged file', async () => {
  const page = await newPage();
  await page.setViewport({ width: 1280, height: 1000 });
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  requests.length = 0;
  await page.goto(`${origin}/`);
  const input = await page.$('#files');
  const names = [picture.hybrid, picture.jpeg, picture.gif, picture.damaged];
  await input.uploadFile(...names.map((name) => path.join(pics, name)));
  await page.waitForFunction((n) => document.querySelectorAll('.card[data-state]').length === n, { timeout: 60000 }, names.length);
  const card = (name) => `.card[data-name="${name}"]`;

  // The pictures, as dexolan unpacks them (a GIF as it is).
  for (const name of [picture.hybrid, picture.jpeg, picture.gif]) {
    assert.equal(await page.$eval(card(name), (c) => c.dataset.state), 'shown', name);
    const shown = await page.$eval(`${card(name)} .picture`, pixelsOf);
    assertSamePixels(shown, picture.expected[name], name);
  }
  // zelinfo's facts.
  const facts = await page.$eval(`${card(picture.hybrid)} .facts`, (p) => p.textContent);
  const line = run(path.join(native, 'zelinfo'), [picture.hybrid]).stdout.trim();
  assert.equal(`${picture.hybrid}: ${facts}`, line);

  // The block map: one canvas pixel per block, tinted where zelinfo -m is white.
  assert.equal(await page.$eval(`${card(picture.hybrid)} .map`, (c) => c.hidden), true);
  await page.click(`${card(picture.hybrid)} .map-switch`);
  const map = await page.$eval(`${card(picture.hybrid)} .map`, (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const img = canvas.parentElement.querySelector('.picture');
    const shownBox = canvas.getBoundingClientRect();
    const imgBox = img.getBoundingClientRect();
    return {
      width: canvas.width,
      height: canvas.height,
      hidden: canvas.hidden || getComputedStyle(canvas).display === 'none',
      alpha: [...data].filter((_, i) => i % 4 === 3),
      left: shownBox.left - imgBox.left,
      top: shownBox.top - imgBox.top,
      blockWidth: shownBox.width / canvas.width / (imgBox.width / img.naturalWidth),
      blockHeight: shownBox.height / canvas.height / (imgBox.height / img.naturalHeight),
    };
  });
  assert.equal(map.hidden, false);
  assert.equal(`${map.width}x${map.height}`, `${picture.map.width}x${picture.map.height}`);
  assert.ok(Math.abs(map.left) < 0.5 && Math.abs(map.top) < 0.5, 'the map starts at the picture corner');
  assert.ok(Math.abs(map.blockWidth - 16) < 0.05 && Math.abs(map.blockHeight - 8) < 0.05, 'one map pixel per 16 x 8 block');
  let flat = 0;
  let mismatched = 0;
  for (let i = 0; i < map.alpha.length; i++) {
    const white = picture.map.rgb[i * 3] === 255;
    if (white) flat++;
    if (white !== map.alpha[i] > 0) mismatched++;
  }
  assert.ok(flat > 0 && flat < map.alpha.length, 'the map has flat and busy blocks');
  assert.equal(mismatched, 0, 'blocks tinted where zelinfo -m says flat, clear where busy');

  // Packing the GIF with -q40 -j, downloaded through the page's link.
  const gifCard = card(picture.gif);
  await page.$eval(`${gifCard} .quality`, (i) => {
    i.value = '40';
  });
  await page.click(`${gifCard} .jpeg-only`);
  await page.click(`${gifCard} .pack button`);
  await page.waitForSelector(`${gifCard} .packed-download`, { timeout: 60000 });
  const report = await page.$eval(`${gifCard} .packed`, (p) => p.textContent);
  const sourceSize = fs.statSync(path.join(pics, picture.gif)).size;
  assert.match(report, new RegExp(`Before: ${sourceSize.toLocaleString('en')} bytes`));
  assert.match(report, new RegExp(`After: ${picture.packed.length.toLocaleString('en')} bytes, a JPEG file`));
  assert.equal(await page.$eval(`${gifCard} .packed-download`, (a) => a.download), picture.packedName);
  await page.click(`${gifCard} .packed-download`);
  const downloaded = path.join(downloads, picture.packedName);
  // The file can appear under its name before the browser has written all of
  // it: wait for its full length (a file of another length fails below).
  const written = () => fs.existsSync(downloaded) && fs.statSync(downloaded).size >= picture.packed.length;
  for (let i = 0; i < 100 && !written(); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(fs.existsSync(downloaded), 'the packed file was downloaded');
  assert.ok(Buffer.compare(fs.readFileSync(downloaded), picture.packed) === 0, "the download is mirvane's file");
  assert.equal(await page.$eval(`${card(picture.hybrid)} .downloads a`, (a) => a.download), 'harbour.GIF');

  // The damaged file: dexolan's message on the page, the other cards unharmed.
  const error = await page.$eval(`${card(picture.damaged)} .error`, (p) => (p.hidden ? '' : p.textContent));
  assert.ok(error.includes(picture.damagedMessage), `"${error}" holds "${picture.damagedMessage}"`);

  await page.screenshot({ path: path.join(artifacts, 'viewer.png'), fullPage: true });
  // Everything came from the page's own folder (and the pictures given to it).
  const outside = requests.filter((p) => !fs.existsSync(path.join(web, p === '/' ? 'index.html' : p)));
  assert.deepEqual(outside, []);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('zel.js jobs one after another give the programs\' bytes, in storage reused between jobs, and leave the caller\'s bytes alone', async () => {
  const page = await newPage();
  await page.goto(`${origin}/`);
  const runs = await page.evaluate(async (large, small) => {
    const zel = await import('/zel.js');
    zel.setPoolSize(1); // one worker: every job after the first reuses what the last gave back
    const load = async (name) => new Uint8Array(await (await fetch(`/pics/${name}`)).arrayBuffer());
    const [big, little] = [await load(large), await load(small)];
    const bigCopy = big.slice();
    const out = [];
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    // A Blob stands for the bytes (read in the worker), and the result may come as a Blob.
    const types = { gif: 'image/gif', jpeg: 'image/jpeg' };
    for (const [bytes, name, options] of [[big, large, { quality: 40 }], [little, small, { quality: 40, jpegOnly: true }],
      [new Blob([big]), large, { quality: 40, blob: true }], [big, large, { quality: 40 }],
      [new Blob([little]), small, { quality: 40, jpegOnly: true }], [bigCopy, large, { quality: 40, transfer: true }]]) {
      const result = await zel.pack(bytes, { name, ...options });
      const data = result.blob ? new Uint8Array(await result.blob.arrayBuffer()) : result.bytes;
      const typed = !result.blob || result.blob.type === (types[result.kind] ?? 'application/octet-stream');
      out.push({ name, bytes: hex(data), typed, sourceSize: result.sourceSize, saving: result.saving,
        callerLength: bytes instanceof Blob ? bytes.size : bytes.byteLength });
    }
    return { out, bigIntact: hex(big) === hex(await load(large)) };
  }, 'large.gif', picture.gif);
  const hex = (buffer) => buffer.toString('hex');
  assert.deepEqual(runs.out.map((r) => [r.name, r.bytes === hex(r.name === 'large.gif' ? picture.largePacked : picture.packed), r.typed]),
    [['large.gif', true, true], [picture.gif, true, true], ['large.gif', true, true], ['large.gif', true, true],
      [picture.gif, true, true], ['large.gif', true, true]]);
  const largeSize = fs.statSync(path.join(pics, 'large.gif')).size;
  const smallSize = fs.statSync(path.join(pics, picture.gif)).size;
  // The module got each input at its own length (its saving is reckoned from it).
  const saving = (packed, size) => 100 - Math.trunc((packed.length * 100) / size);
  assert.deepEqual(runs.out.map((r) => [r.sourceSize, r.saving]), [
    [largeSize, saving(picture.largePacked, largeSize)], [smallSize, saving(picture.packed, smallSize)],
    [largeSize, saving(picture.largePacked, largeSize)], [largeSize, saving(picture.largePacked, largeSize)],
    [smallSize, saving(picture.packed, smallSize)], [largeSize, saving(picture.largePacked, largeSize)]]);
  // The caller's bytes stay as they were, unless handed over (transfer: true).
  assert.deepEqual(runs.out.map((r) => r.callerLength), [largeSize, smallSize, largeSize, largeSize, smallSize, 0]);
  assert.ok(runs.bigIntact);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('three <zel-img> elements fire three load events and show the right pixels', async () => {
  const page = await newPage();
  await page.goto(`${origin}/pics/three.html`);
  await page.waitForFunction(() => window.loads.length + window.failures.length >= 3, { timeout: 60000 });
  await new Promise((r) => setTimeout(r, 200)); // no extra events
  const events = await page.evaluate(() => ({ loads: [...window.loads].sort(), failures: window.failures }));
  assert.deepEqual(events, { loads: ['a', 'b', 'c'], failures: [] });
  const expected = { a: picture.hybrid, b: picture.hybridLow, c: picture.hybridSmooth };
  for (const [id, name] of Object.entries(expected)) {
    const shown = await page.$eval(`#${id}`, (element, pixels) => {
      const img = element.shadowRoot.querySelector('img');
      return { ...new Function(`return ${pixels}`)()(img), alt: img.alt, box: element.getBoundingClientRect().width };
    }, pixelsOf.toString());
    assertSamePixels(shown, picture.expected[name], `<zel-img id=${id}>`);
    assert.equal(shown.alt, await page.$eval(`#${id}`, (e) => e.getAttribute('alt')));
    assert.equal(shown.box, id === 'b' ? 200 : picture.expected[name].width, `<zel-img id=${id}> width`);
  }
  // Assistive technology gets each picture under its alt text.
  const snapshot = await page.accessibility.snapshot();
  const names = [];
  const walk = (node) => {
    if (node.role === 'image' || node.role === 'img') names.push(node.name);
    (node.children ?? []).forEach(walk);
  };
  walk(snapshot);
  assert.deepEqual(names.sort(), ['A harbour', 'Hills', 'The harbour, packed harder']);

  // A GIF and a JPEG go to the browser's own decoder, with no worker. An alt
  // given while the picture loads is the one it is shown with.
  const direct = await page.evaluate(
    (...sources) =>
      Promise.all(
        sources.map(
          (src, i) =>
            new Promise((resolve) => {
              const element = document.createElement('zel-img');
              element.id = `direct${i}`;
              element.alt = 'first';
              element.addEventListener('load', () => {
                const img = element.shadowRoot.querySelector('img');
                resolve({ kind: element.kind, width: element.naturalWidth, src: img.src, alt: img.alt });
              });
              element.addEventListener('error', (e) => resolve({ error: e.message }));
              element.src = src;
              document.body.append(element);
              element.alt = `picture ${i}`;
            }),
        ),
      ),
    picture.gif,
    picture.jpeg,
  );
  assert.deepEqual(
    direct.map((d) => [d.kind, d.width, d.src?.startsWith('blob:'), d.alt]),
    [['gif', picture.expected[picture.gif].width, true, 'picture 0'], ['jpeg', picture.expected[picture.jpeg].width, true, 'picture 1']],
  );
  const gifShown = await page.$eval('#direct0', (element, pixels) => {
    return new Function(`return ${pixels}`)()(element.shadowRoot.querySelector('img'));
  }, pixelsOf.toString());
  assertSamePixels(gifShown, picture.expected[picture.gif], '<zel-img> of a GIF');

  // A damaged file: an error event carrying dexolan's message.
  const failure = await page.evaluate(
    (src) =>
      new Promise((resolve) => {
        const element = document.createElement('zel-img');
        element.addEventListener('load', () => resolve('loaded'));
        element.addEventListener('error', (e) => resolve(e.message));
        element.src = src;
        document.body.append(element);
      }),
    picture.damaged,
  );
  assert.equal(failure, picture.damagedMessage);
  assert.deepEqual(page.problems, []);
  await page.close();
});
