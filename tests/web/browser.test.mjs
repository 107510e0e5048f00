// The viewer page and <zel-img> in a real browser: Debian's Chromium, headless,
// driven by puppeteer-core, the page served from build/web by a server on the
// loopback address started here.
//
//   ZEL_NATIVE=build/release ZEL_WEB=build/web node --test tests/web/browser.test.mjs
//
// What the page shows is held against the native programs and the native
// true-colour decoding (tests/web/native): the pixels of a hybrid, a JPEG and a
// GIF against the native true-colour picture (a GIF's also against Pillow's),
// the block map layer against zelinfo -m, downloads against dexolan's and
// mirvane's files, a damaged file's message against dexolan's; the comparison
// of a packed GIF (its PSNR against one worked out here from the two pictures,
// the split line, zoom and pan by mouse and keyboard, nearest-neighbour pixels
// on the screen), Pack all and Download all (the ZIP file's files against
// mirvane -a's), an animation's card, an accessibility audit (axe-core) of the
// page with pictures in it; zel.js jobs one after another (inputs over a
// megabyte, copied into storage the worker gave back) against mirvane's files
// and the native pictures; <zel-img> elements' true-colour pixels. Screenshots
// are left in ZEL_ARTIFACTS (default build/web-test): viewer.png (the page),
// compare-desktop.png and compare-phone.png (the comparison, 1280 and 390
// pixels wide).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium } from './chromium.mjs';
import { startStaticServer } from './static-server.mjs';
import { buildTrueColour, trueColourOf, psnrOf } from './native.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '../..');
const native = process.env.ZEL_NATIVE ? path.resolve(process.env.ZEL_NATIVE) : path.join(root, 'build/release');
const web = process.env.ZEL_WEB ? path.resolve(process.env.ZEL_WEB) : path.join(root, 'build/web');
const artifacts = process.env.ZEL_ARTIFACTS ? path.resolve(process.env.ZEL_ARTIFACTS) : path.join(root, 'build/web-test');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zel-browser-'));
const pics = path.join(work, 'pics');
const downloads = path.join(work, 'downloads');
const folder = path.join(work, 'holiday'); // a folder of pictures for Pack all
fs.mkdirSync(pics);
fs.mkdirSync(downloads);
fs.mkdirSync(path.join(folder, 'more'), { recursive: true });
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
let trueColourProgram;
const trueColour = (file) => {
  const decoded = trueColourOf(trueColourProgram, file, work);
  assert.ok(!decoded.failure, `${file}: ${JSON.stringify(decoded.failure)}`);
  return decoded;
};
// mirvane -a [args] on a copy of gif: its output's bytes.
function mirvaneOf(gif, args = []) {
  const dir = fs.mkdtempSync(path.join(work, 'pack'));
  const name = path.basename(gif);
  fs.copyFileSync(gif, path.join(dir, name));
  const result = run(path.join(native, 'mirvane'), ['-a', ...args, name], dir);
  assert.equal(result.status, 0, result.stderr);
  const out = path.join(dir, `${name.slice(0, name.indexOf('.'))}.JPG`);
  return { bytes: fs.readFileSync(out), file: out };
}
function makePictures() {
  const bin = (name) => path.join(native, name);
  trueColourProgram = buildTrueColour(native, path.join(path.dirname(native), 'web-native'));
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
  // The true-colour picture of every file shown, and dexolan's GIF of it (a GIF
  // is copied as it is): what the downloads hold.
  picture.expected = {};
  picture.unpacked = {};
  for (const name of [picture.hybrid, picture.hybridLow, picture.hybridSmooth, picture.jpeg]) {
    const dir = fs.mkdtempSync(path.join(work, 'dex'));
    fs.copyFileSync(path.join(pics, name), path.join(dir, name));
    const result = run(bin('dexolan'), ['-a', name], dir);
    assert.equal(result.status, 0, result.stderr);
    picture.unpacked[name] = fs.readFileSync(path.join(dir, name.slice(0, name.indexOf('.')) + '.GIF'));
    picture.expected[name] = trueColour(path.join(pics, name));
  }
  picture.expected[picture.gif] = decodeRgb(path.join(pics, picture.gif));
  assert.ok(Buffer.compare(picture.expected[picture.gif].rgb, trueColour(path.join(pics, picture.gif)).rgb) === 0,
    "a GIF's true-colour picture is its colours as Pillow reads them");
  // The GIF compared: mirvane at the default quality, at -q30 and -q70, and
  // the true-colour pictures of its outputs.
  picture.compared = 'mixed.gif';
  picture.comparedSource = decodeRgb(path.join(pics, picture.compared));
  picture.comparedPacks = {};
  for (const quality of [55, 30, 70]) {
    const packed = mirvaneOf(path.join(pics, picture.compared), quality === 55 ? [] : [`-q${quality}`]);
    picture.comparedPacks[quality] = { bytes: packed.bytes, picture: trueColour(packed.file) };
  }
  // A folder: three GIFs (one in a folder of its own), an animation and a file
  // that is no picture; mirvane -a's output of each GIF.
  fs.copyFileSync(path.join(pics, 'mixed.gif'), path.join(folder, 'harbour.gif'));
  fs.copyFileSync(path.join(pics, 'photo.gif'), path.join(folder, 'portrait.gif'));
  fs.copyFileSync(path.join(pics, 'smooth.gif'), path.join(folder, 'more', 'hills.gif'));
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'not a picture\n');
  execFileSync('/usr/bin/python3', ['-c', `
from PIL import Image
frames = [Image.new("P", (96, 48), i * 40) for i in range(4)]
for i, frame in enumerate(frames):
    frame.putpalette([v for c in range(256) for v in (c, 255 - c, (c * 7) % 256)])
    frame.paste(200 - i * 30, (i * 16, 8, i * 16 + 24, 40))
frames[0].save("dance.gif", save_all=True, append_images=frames[1:], duration=80, loop=0)
`], { cwd: folder });
  picture.folderPacked = {
    'harbour.JPG': mirvaneOf(path.join(folder, 'harbour.gif')).bytes,
    'portrait.JPG': mirvaneOf(path.join(folder, 'portrait.gif')).bytes,
    'more/hills.JPG': mirvaneOf(path.join(folder, 'more', 'hills.gif')).bytes,
  };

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

// The RGB pixels an <img> or a canvas shows, at its natural size (run in the page).
function pixelsOf(img) {
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth ?? img.width;
  canvas.height = img.naturalHeight ?? img.height;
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
  assert.equal(differing, 0, `${label}: ${differing} of ${rgb.length} samples differ from the native picture`);
}

// Waits for a file to be downloaded whole (it can appear under its name before
// the browser has written all of it); its bytes.
async function downloaded(name, length) {
  const file = path.join(downloads, name);
  const whole = () => fs.existsSync(file) && (length === undefined || fs.statSync(file).size >= length);
  for (let i = 0; i < 200 && !whole(); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(fs.existsSync(file), `${name} was downloaded`);
  return fs.readFileSync(file);
}

async function allowDownloads(page) {
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
}

// The accessibility audit of axe-core (pinned by package-lock.json), run in
// the page: its violations, each with the elements concerned.
const axeSource = fs.readFileSync(path.join(here, 'node_modules/axe-core/axe.min.js'), 'utf8');
async function audit(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const results = await window.axe.run(document, { resultTypes: ['violations'] });
    return results.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
  });
}

test('the viewer shows true-colour pictures, the block map, packs a GIF and reports a damaged file', async () => {
  const page = await newPage();
  await page.setViewport({ width: 1280, height: 1000 });
  await allowDownloads(page);
  requests.length = 0;
  await page.goto(`${origin}/`);
  const input = await page.$('#files');
  const names = [picture.hybrid, picture.jpeg, picture.gif, picture.damaged];
  await input.uploadFile(...names.map((name) => path.join(pics, name)));
  await page.waitForFunction((n) => document.querySelectorAll('.card[data-state]').length === n, { timeout: 60000 }, names.length);
  const card = (name) => `.card[data-name="${name}"]`;

  // The pictures in true colour, as the native decoding gives them.
  for (const name of [picture.hybrid, picture.jpeg, picture.gif]) {
    assert.equal(await page.$eval(card(name), (c) => c.dataset.state), 'shown', name);
    const shown = await page.$eval(`${card(name)} .picture`, pixelsOf);
    assertSamePixels(shown, picture.expected[name], name);
  }
  // zelinfo's facts.
  const facts = await page.$eval(`${card(picture.hybrid)} .facts`, (p) => p.textContent);
  const line = run(path.join(native, 'zelinfo'), [picture.hybrid]).stdout.trim();
  assert.equal(`${picture.hybrid}: ${facts}`, line);

  // The block map layer, at actual size: every block of the frame hatched
  // inside where zelinfo -m says it is flat, clear inside where it is busy.
  const hybridCard = card(picture.hybrid);
  assert.equal(await page.$eval(`${hybridCard} .map`, (c) => c.hidden), true);
  await page.click(`${hybridCard} .map-switch`);
  await page.click(`${hybridCard} .zoom-actual`);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const layer = await page.$eval(`${hybridCard} .map`, (canvas) => {
    const viewport = canvas.parentElement;
    const ratio = canvas.width / viewport.clientWidth;
    return {
      hidden: canvas.hidden || getComputedStyle(canvas).display === 'none',
      ratio,
      width: canvas.width,
      height: canvas.height,
      view: { ...viewport.dataset },
      alpha: [...canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data].filter((_, i) => i % 4 === 3),
      legend: !canvas.closest('.view').querySelector('.legend').hidden,
    };
  });
  assert.equal(layer.hidden, false);
  assert.ok(layer.legend, 'the legend is shown with the map');
  assert.equal(Number(layer.view.zoom), 1);
  const columns = picture.map.width;
  let flat = 0;
  let checked = 0;
  const wrong = [];
  for (let row = 0; row < picture.map.height; row++) {
    for (let column = 0; column < columns; column++) {
      // The block's inside, two pixels in from its edges, in the canvas's pixels.
      const x0 = Math.ceil((Number(layer.view.x) + column * 16 + 2) * layer.ratio);
      const x1 = Math.floor((Number(layer.view.x) + column * 16 + 14) * layer.ratio);
      const y0 = Math.ceil((Number(layer.view.y) + row * 8 + 2) * layer.ratio);
      const y1 = Math.floor((Number(layer.view.y) + row * 8 + 6) * layer.ratio);
      if (x0 < 0 || y0 < 0 || x1 > layer.width || y1 > layer.height) continue;
      if ((column + 1) * 16 > picture.expected[picture.hybrid].width || (row + 1) * 8 > picture.expected[picture.hybrid].height) continue;
      let drawn = 0;
      for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) if (layer.alpha[y * layer.width + x] > 0) drawn++;
      const isFlat = picture.map.rgb[(row * columns + column) * 3] === 255;
      if (isFlat) flat++;
      checked++;
      const area = (x1 - x0) * (y1 - y0);
      if (isFlat ? drawn !== area : drawn !== 0) wrong.push(`block ${column},${row}: ${drawn} of ${area} drawn`);
    }
  }
  assert.ok(checked > 100 && flat > 0 && flat < checked, `${checked} blocks checked, ${flat} flat`);
  assert.deepEqual(wrong, [], 'flat blocks hatched, busy blocks clear');

  // Packing the GIF with -q40 -j, downloaded through the page's link.
  const gifCard = card(picture.gif);
  await page.$eval(`${gifCard} .quality`, (i) => {
    i.value = '40';
  });
  await page.click(`${gifCard} .jpeg-only`);
  await page.click(`${gifCard} .pack button`);
  await page.waitForSelector(`${gifCard}[data-packed="done"] .packed-download`, { timeout: 60000 });
  const figures = await page.$eval(`${gifCard} .figures`, (f) => ({
    hidden: f.hidden,
    before: f.querySelector('.before').textContent,
    after: f.querySelector('.after').textContent,
  }));
  const sourceSize = fs.statSync(path.join(pics, picture.gif)).size;
  assert.equal(figures.hidden, false);
  assert.equal(figures.before, `${sourceSize.toLocaleString('en')} bytes`);
  assert.equal(figures.after, `${picture.packed.length.toLocaleString('en')} bytes, a JPEG file`);
  assert.equal(await page.$eval(`${gifCard} .packed-download`, (a) => a.download), picture.packedName);
  await page.click(`${gifCard} .packed-download`);
  assert.ok(Buffer.compare(await downloaded(picture.packedName, picture.packed.length), picture.packed) === 0, "the download is mirvane's file");
  // A hybrid file's download is dexolan's GIF.
  const unpackedLink = `${hybridCard} .unpacked-download`;
  await page.waitForSelector(unpackedLink, { timeout: 60000 });
  assert.equal(await page.$eval(unpackedLink, (a) => a.download), 'harbour.GIF');
  await page.click(unpackedLink);
  const unpacked = picture.unpacked[picture.hybrid];
  assert.ok(Buffer.compare(await downloaded('harbour.GIF', unpacked.length), unpacked) === 0, "the download is dexolan's GIF");

  // The damaged file: dexolan's message on the page, the other cards unharmed.
  const error = await page.$eval(`${card(picture.damaged)} .error`, (p) => (p.hidden ? '' : p.textContent));
  assert.ok(error.includes(picture.damagedMessage), `"${error}" holds "${picture.damagedMessage}"`);

  await page.click(`${hybridCard} .zoom-fit`);
  await page.screenshot({ path: path.join(artifacts, 'viewer.png'), fullPage: true });
  // Everything came from the page's own folder (and the pictures given to it).
  const outside = requests.filter((p) => !fs.existsSync(path.join(web, p === '/' ? 'index.html' : p)));
  assert.deepEqual(outside, []);
  assert.deepEqual(page.problems, []);
  await page.close();
});

// The comparison's frame: its view as numbers (dataset of the frame), and
// where a picture pixel is on the screen.
const viewOf = (page, selector) => page.$eval(`${selector} .viewport`, (v) => {
  const box = v.getBoundingClientRect();
  return { zoom: Number(v.dataset.zoom), x: Number(v.dataset.x), y: Number(v.dataset.y), split: Number(v.dataset.split),
    left: box.left, top: box.top, width: box.width, height: box.height, pageLeft: box.left + scrollX, pageTop: box.top + scrollY };
});

// The RGB pixels of a screenshot of the page's region box (CSS pixels, the
// screen at one device pixel each), decoded by Pillow.
async function screenPixels(page, box) {
  const file = path.join(work, 'screen.png');
  await page.screenshot({ path: file, clip: box });
  return decodeRgb(file);
}

test('the comparison: PSNR, the latest choice, split and zoom by mouse and keyboard, nearest-neighbour pixels, the audit, screenshots', async () => {
  const page = await newPage();
  await page.setViewport({ width: 1280, height: 1000 });
  await allowDownloads(page);
  await page.goto(`${origin}/`);
  await (await page.$('#files')).uploadFile(path.join(pics, picture.compared), path.join(pics, picture.hybrid));
  await page.waitForFunction(() => document.querySelectorAll('.card[data-state="shown"]').length === 2, { timeout: 60000 });
  const card = `.card[data-name="${picture.compared}"]`;
  const source = picture.comparedSource;

  // Packed at the default quality: the figures and the PSNR of the packed
  // picture against the source, as worked out here from the two pictures.
  await page.click(`${card} .pack button`);
  await page.waitForSelector(`${card}[data-packed="done"]`, { timeout: 60000 });
  const expectPsnr = async (quality, on = page) => {
    const expected = psnrOf(source.rgb, picture.comparedPacks[quality].picture.rgb);
    const shown = await on.$eval(`${card} .psnr`, (d) => ({ text: d.textContent, value: Number(d.dataset.value) }));
    assert.ok(Math.abs(shown.value - expected) < 1e-9, `quality ${quality}: PSNR ${shown.value} shown, ${expected} from the pictures`);
    assert.equal(shown.text, `${expected.toFixed(2)} dB`);
  };
  await expectPsnr(55);
  assertSamePixels(await page.$eval(`${card} .packed-picture`, pixelsOf), picture.comparedPacks[55].picture, 'the packed picture');
  assertSamePixels(await page.$eval(`${card} .picture`, pixelsOf), source, 'the source picture');

  // Another quality by keyboard on the slider packs again; quick changes end
  // with the last one's result.
  await page.focus(`${card} .quality-range`);
  for (let i = 0; i < 25; i++) await page.keyboard.press('ArrowLeft');
  await page.waitForFunction((c) => document.querySelector(`${c} .packed-download`)?.dataset.quality === '30', { timeout: 60000 }, card);
  await page.waitForSelector(`${card}[data-packed="done"]`);
  await expectPsnr(30);
  const number = await page.$(`${card} .quality`);
  for (const quality of ['90', '12', '70']) {
    await number.click({ clickCount: 3 });
    await number.type(quality);
    await new Promise((r) => setTimeout(r, 60));
  }
  await page.waitForFunction((c) => document.querySelector(`${c} .packed-download`)?.dataset.quality === '70', { timeout: 60000 }, card);
  await page.waitForSelector(`${card}[data-packed="done"]`);
  await new Promise((r) => setTimeout(r, 600)); // no earlier choice's result comes after it
  assert.equal(await page.$eval(`${card} .packed-download`, (a) => a.dataset.quality), '70');
  await expectPsnr(70);
  assertSamePixels(await page.$eval(`${card} .packed-picture`, pixelsOf), picture.comparedPacks[70].picture, 'the packed picture at -q70');
  await page.click(`${card} .packed-download`);
  const packed70 = picture.comparedPacks[70].bytes;
  assert.ok(Buffer.compare(await downloaded('mixed.JPG', packed70.length), packed70) === 0, "the download is mirvane -q70's file");

  // The split line: dragged by the mouse, then moved by keys.
  let view = await viewOf(page, card);
  const knob = await page.$eval(`${card} .split .knob`, (k) => {
    const b = k.getBoundingClientRect();
    return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
  });
  assert.ok(Math.abs(knob.x - (view.left + view.width / 2)) < 2, 'the split line starts in the middle');
  await page.mouse.move(knob.x, knob.y);
  await page.mouse.down();
  await page.mouse.move(view.left + view.width * 0.25, knob.y, { steps: 5 });
  await page.mouse.up();
  view = await viewOf(page, card);
  assert.ok(Math.abs(view.split - 0.25) < 0.01, `split at ${view.split} after the drag`);
  const packedBox = await page.$eval(`${card} .packed-layer`, (l) => l.getBoundingClientRect().left);
  assert.ok(Math.abs(packedBox - (view.left + Math.round(view.width * view.split))) < 0.01, 'the packed picture begins at the split line');
  assert.equal(await page.evaluate(() => document.activeElement?.className), 'split');
  for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
  assert.ok(Math.abs((await viewOf(page, card)).split - 0.35) < 1e-9, 'five steps of 2 %');
  await page.keyboard.press('Home');
  assert.equal((await viewOf(page, card)).split, 0);
  assert.equal(await page.$eval(`${card} .split`, (s) => s.getAttribute('aria-valuenow')), '0');

  // Zoom: the + button, the wheel where it points, keys on the frame.
  await page.click(`${card} .zoom-fit`);
  const fitted = await viewOf(page, card);
  await page.click(`${card} .zoom-in`);
  assert.equal((await viewOf(page, card)).zoom, 2 ** (Math.floor(Math.log2(fitted.zoom) + 1e-9) + 1));
  await page.click(`${card} .zoom-fit`);
  const point = { x: Math.round(fitted.left + fitted.width * 0.3), y: Math.round(fitted.top + fitted.height * 0.6) };
  const pictureAt = (v, p) => ({ x: (p.x - v.left - v.x) / v.zoom, y: (p.y - v.top - v.y) / v.zoom });
  const before = pictureAt(fitted, point);
  await page.mouse.move(point.x, point.y);
  await page.mouse.wheel({ deltaY: -500 });
  await page.waitForFunction((c, z) => Number(document.querySelector(`${c} .viewport`).dataset.zoom) > z, {}, card, fitted.zoom);
  const wheeled = await viewOf(page, card);
  assert.ok(Math.abs(wheeled.zoom / fitted.zoom - Math.E) < 0.01, `wheel zoom ${wheeled.zoom / fitted.zoom}`);
  const after = pictureAt(wheeled, point);
  // Within half a pixel of the screen (the picture is put on whole pixels).
  assert.ok(Math.abs(after.x - before.x) * wheeled.zoom <= 0.5001 && Math.abs(after.y - before.y) * wheeled.zoom <= 0.5001, `the point under the mouse stays: ${JSON.stringify([before, after, fitted, wheeled])}`);
  await page.focus(`${card} .viewport`);
  await page.keyboard.press('1');
  assert.equal((await viewOf(page, card)).zoom, 1);
  for (let i = 0; i < 3; i++) await page.keyboard.press('+');
  assert.equal((await viewOf(page, card)).zoom, 8);

  // Pan: a drag moves both pictures with the mouse, keys by a tenth of the frame.
  view = await viewOf(page, card);
  const start = { x: view.left + view.width * 0.6, y: view.top + view.height * 0.5 };
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(start.x - 120, start.y - 40, { steps: 4 });
  await page.mouse.up();
  const dragged = await viewOf(page, card);
  assert.ok(Math.abs(dragged.x - (view.x - 120)) < 0.01 && Math.abs(dragged.y - (view.y - 40)) < 0.01, 'dragged by the mouse');
  await page.focus(`${card} .viewport`);
  await page.keyboard.press('ArrowRight');
  const keyed = await viewOf(page, card);
  assert.ok(Math.abs(keyed.x - (dragged.x - keyed.width * 0.1)) <= 0.5 && keyed.y === dragged.y, 'moved by a key, to the nearest pixel');
  const transforms = await page.$$eval(`${card} .layer canvas`, (all) => all.map((c) => c.style.transform));
  assert.equal(transforms.length, 2);
  const shifts = transforms.map((t) => /translate\(([-\d.]+)px, ([-\d.]+)px\) scale\((\d+)\)/.exec(t).slice(1).map(Number));
  const packedLeft = Math.round(keyed.width * keyed.split);
  assert.deepEqual([shifts[1][0] + packedLeft, shifts[1][1], shifts[1][2]], shifts[0], 'both pictures move together');

  // On the screen, at 8 times: every picture pixel an 8 x 8 square of its own
  // colour, the source's left of the split line and the packed picture's right
  // of it, at the same places.
  await page.$eval(`${card} .split`, (s) => s.focus());
  await page.keyboard.press('Home');
  for (let i = 0; i < 25; i++) await page.keyboard.press('ArrowRight'); // the split in the middle
  view = await viewOf(page, card);
  // The screenshot's region is in the page's coordinates (it may have scrolled).
  const region = { x: Math.ceil(view.pageLeft), y: Math.ceil(view.pageTop), width: Math.floor(view.width) - 2, height: Math.floor(view.height) - 2 };
  const placed = await page.$$eval(`${card} .layer canvas`, (all) => all.map((c) => c.getBoundingClientRect().left));
  assert.ok(placed.every((left) => Math.abs(left - (view.left + view.x)) < 0.01), `the pictures at ${placed}, not ${view.left + view.x}`);
  const screen = await screenPixels(page, region);
  fs.copyFileSync(path.join(work, 'screen.png'), path.join(artifacts, 'compare-zoomed.png'));
  const splitX = view.pageLeft + Math.round(view.width * view.split);
  const packedPicture = picture.comparedPacks[70].picture;
  // The browser puts the frame's layers on whole pixels of the screen, which
  // may move them by up to a pixel where the page lays the frame out between
  // two: the squares are looked for there too.
  const squaresAt = (shiftX, shiftY) => {
    let squares = 0;
    const misses = [];
    for (let py = 0; py < source.height && misses.length < 50; py++) {
      for (let px = 0; px < source.width && misses.length < 50; px++) {
        const sx = view.pageLeft + view.x + px * 8 + shiftX; // the square's left edge on the page
        const sy = view.pageTop + view.y + py * 8 + shiftY;
        const x0 = Math.round(sx - region.x);
        const y0 = Math.round(sy - region.y);
        // Not under the frame's edge (its focus ring) or its labels, nor the split line and its knob.
        if (x0 < 4 || y0 < 40 || x0 + 12 > screen.width || y0 + 12 > screen.height) continue;
        if (sx < splitX + 20 && sx + 8 > splitX - 20) continue;
        const from = sx + 8 <= splitX ? source : packedPicture;
        const expected = from.rgb.subarray((py * source.width + px) * 3, (py * source.width + px) * 3 + 3);
        let same = true;
        for (let y = y0; y < y0 + 8 && same; y++) {
          for (let x = x0; x < x0 + 8 && same; x++) {
            const got = screen.rgb.subarray((y * screen.width + x) * 3, (y * screen.width + x) * 3 + 3);
            same = got[0] === expected[0] && got[1] === expected[1] && got[2] === expected[2];
            if (!same) misses.push(`picture pixel ${px},${py} (${from === source ? 'source' : 'packed'}) at ${x},${y}: ${[...got]} for ${[...expected]}`);
          }
        }
        squares++;
      }
    }
    return { squares, misses };
  };
  let best = null;
  for (const shiftY of [0, -1, 1]) {
    for (const shiftX of [0, -1, 1]) {
      const found = squaresAt(shiftX, shiftY);
      if (!best || found.misses.length < best.misses.length) best = found;
    }
  }
  const { squares, misses } = best;
  assert.deepEqual(misses.slice(0, 5), []);
  assert.ok(squares > 1000, `${squares} squares checked`);

  // Screenshots at a desktop's and a phone's width, looked at by people; the
  // audit with the pictures in place, with the block map shown.
  await page.click(`${card} .zoom-fit`);
  await page.click(`${card} .map-switch`);
  const cardBox = async () => page.$eval(card, (c) => {
    const b = c.getBoundingClientRect();
    return { x: b.left + scrollX, y: b.top + scrollY, width: b.width, height: b.height };
  });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: path.join(artifacts, 'compare-desktop.png'), clip: await cardBox() });
  assert.deepEqual(await audit(page), [], 'axe-core finds no violation at desktop width');
  assert.deepEqual(page.problems, []);
  await page.close();

  // A phone: the same comparison on a page 390 pixels wide (a touch screen,
  // two device pixels to one), nothing wider than the screen, and the audit.
  const phone = await newPage();
  await phone.setViewport({ width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  await phone.goto(`${origin}/`);
  await (await phone.$('#files')).uploadFile(path.join(pics, picture.compared), path.join(pics, picture.hybrid));
  await phone.waitForFunction(() => document.querySelectorAll('.card[data-state="shown"]').length === 2, { timeout: 60000 });
  await phone.click(`${card} .pack button`);
  await phone.waitForSelector(`${card}[data-packed="done"]`, { timeout: 60000 });
  await phone.click(`${card} .map-switch`);
  await phone.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const narrow = await phone.evaluate(() => ({ page: document.documentElement.scrollWidth, window: innerWidth }));
  assert.equal(narrow.window, 390);
  assert.ok(narrow.page <= narrow.window, `nothing wider than the phone's screen (${narrow.page} > ${narrow.window})`);
  await expectPsnr(55, phone);
  await phone.screenshot({ path: path.join(artifacts, 'compare-phone.png'), fullPage: true });
  assert.deepEqual(await audit(phone), [], 'axe-core finds no violation at phone width');
  assert.deepEqual(phone.problems, []);
  await phone.close();
});

test('a folder: Pack all and Download all give one ZIP file of mirvane\'s files; an animation says why it is not packed', async () => {
  const page = await newPage();
  await page.setViewport({ width: 1280, height: 1000 });
  await allowDownloads(page);
  await page.goto(`${origin}/`);
  await (await page.$('#folder')).uploadFile(folder);
  // notes.txt is left out: four cards.
  await page.waitForFunction(() => document.querySelectorAll('.card[data-state]').length === 4, { timeout: 60000 });
  const names = await page.$$eval('.card', (all) => all.map((c) => c.querySelector('.name').textContent.replace(/ \(.*/, '')).sort());
  assert.deepEqual(names, ['dance.gif', 'harbour.gif', 'more/hills.gif', 'portrait.gif']);
  const dance = '.card[data-name="dance.gif"]';
  assert.equal(await page.$eval(`${dance} .pack`, (f) => f.hidden), true, 'no Pack button for an animation');
  assert.match(await page.$eval(`${dance} .status`, (p) => p.textContent), /^Not packed: this file holds an animation of 4 images/);

  await page.click('#pack-all');
  await page.waitForFunction(() => document.querySelectorAll('.card[data-packed="done"]').length === 3, { timeout: 60000 });
  await page.click('#download-all');
  await page.waitForFunction(() => document.getElementById('zip-download'), { timeout: 60000 });
  assert.equal(await page.$eval('#zip-download', (a) => a.download), 'holiday.zip');
  const zip = await downloaded('holiday.zip');
  // Python's zipfile reads the ZIP file: every entry is mirvane -a's file.
  const listing = JSON.parse(execFileSync('/usr/bin/python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps({i.filename: z.read(i).hex() for i in z.infolist()}))
`, path.join(downloads, 'holiday.zip')], { maxBuffer: 1 << 26 }).toString());
  assert.ok(zip.length > 0);
  assert.deepEqual(Object.keys(listing).sort(), Object.keys(picture.folderPacked).sort());
  for (const [name, bytes] of Object.entries(picture.folderPacked)) assert.equal(listing[name], bytes.toString('hex'), `${name} in the ZIP file`);
  assert.match(await page.$eval('#batch-status', (s) => s.textContent), /^holiday\.zip: 3 files/);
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

  // decode: the native true-colour picture, as pixels or as an ImageBitmap;
  // a job aborted before it starts, or while it runs, rejects and gives way.
  const decoded = await page.evaluate(async (hybrid, damaged, pixels) => {
    const zel = await import('/zel.js');
    const file = await (await fetch(`/pics/${hybrid}`)).blob();
    const plain = await zel.decode(file, { name: hybrid });
    const bitmap = await zel.decode(file, { name: hybrid, bitmap: true });
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext('bitmaprenderer').transferFromImageBitmap(bitmap.bitmap);
    const drawn = new Function(`return ${pixels}`)()(canvas);
    let rgb = '';
    for (let i = 0; i < plain.pixels.length; i += 4) rgb += String.fromCharCode(plain.pixels[i], plain.pixels[i + 1], plain.pixels[i + 2]);
    const alphaAll255 = plain.pixels.every((v, i) => i % 4 !== 3 || v === 255);
    const failure = await zel.decode(await (await fetch(`/pics/${damaged}`)).blob(), { name: damaged }).catch((e) => [e.name, e.severity, e.message]);
    const early = new AbortController();
    early.abort();
    const late = new AbortController();
    zel.setPoolSize(1);
    const running = zel.decode(file, { name: hybrid, signal: late.signal });
    const queued = new AbortController();
    const waiting = zel.decode(file, { name: hybrid, signal: queued.signal });
    queued.abort();
    late.abort();
    const outcomes = await Promise.all([zel.decode(file, { signal: early.signal }), running, waiting].map((p) => p.then(() => 'done', (e) => e.name)));
    const next = await zel.decode(file, { name: hybrid });
    // into: the picture written into the caller's buffer (handed over) when it
    // holds it, into a new one when it is too small; only decode takes it.
    const given = next.pixels.buffer;
    const givenLength = given.byteLength;
    const again = await zel.decode(file, { name: hybrid, into: given });
    const intoGiven = [again.pixels.buffer.byteLength === givenLength, given.byteLength === 0,
      again.pixels.length === plain.pixels.length && again.pixels.every((v, i) => v === plain.pixels[i])];
    const small = new ArrayBuffer(16);
    const fresh = await zel.decode(file, { name: hybrid, into: small });
    const intoSmall = fresh.pixels.length === plain.pixels.length && small.byteLength === 0 &&
      fresh.pixels.every((v, i) => v === plain.pixels[i]);
    const intoRefused = await zel.pack(file, { into: new ArrayBuffer(4) }).then(() => 'done', (e) => e.name);
    return { kind: plain.kind, intoGiven, intoSmall, intoRefused, width: plain.width, height: plain.height, rgb: btoa(rgb), alphaAll255, drawn, failure, outcomes,
      nextSize: `${next.width}x${next.height}`, bitmapSize: `${bitmap.width}x${bitmap.height}` };
  }, picture.hybrid, picture.damaged, pixelsOf.toString());
  const expected = picture.expected[picture.hybrid];
  assert.equal(decoded.kind, 'hybrid');
  assertSamePixels(decoded, expected, 'decode');
  assert.ok(decoded.alphaAll255);
  assertSamePixels(decoded.drawn, expected, 'decode as an ImageBitmap');
  assert.equal(decoded.bitmapSize, `${expected.width}x${expected.height}`);
  assert.deepEqual(decoded.failure, ['ZelError', 'fatal', picture.damagedMessage]);
  assert.deepEqual(decoded.outcomes, ['AbortError', 'AbortError', 'AbortError']);
  assert.equal(decoded.nextSize, `${expected.width}x${expected.height}`);
  assert.deepEqual(decoded.intoGiven, [true, true, true], 'decode into the caller\'s buffer');
  assert.ok(decoded.intoSmall, 'decode into a buffer too small for the picture');
  assert.equal(decoded.intoRefused, 'TypeError');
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
      const img = element.shadowRoot.querySelector('[part=img]');
      return { ...new Function(`return ${pixels}`)()(img), tag: img.localName, label: img.getAttribute('aria-label'),
        box: element.getBoundingClientRect().width, natural: [element.naturalWidth, element.naturalHeight], elementWidth: element.width };
    }, pixelsOf.toString());
    // The true-colour picture, exactly the native decoding's, on a canvas.
    assertSamePixels(shown, picture.expected[name], `<zel-img id=${id}>`);
    assert.equal(shown.tag, 'canvas');
    assert.equal(shown.label, await page.$eval(`#${id}`, (e) => e.getAttribute('alt')));
    assert.equal(shown.box, id === 'b' ? 200 : picture.expected[name].width, `<zel-img id=${id}> width`);
    assert.deepEqual(shown.natural, [picture.expected[name].width, picture.expected[name].height]);
    assert.equal(shown.elementWidth, id === 'b' ? 200 : picture.expected[name].width);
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
                const img = element.shadowRoot.querySelector('[part=img]');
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
    return new Function(`return ${pixels}`)()(element.shadowRoot.querySelector('[part=img]'));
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
