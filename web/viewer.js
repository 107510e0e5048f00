// The viewer page: every file opened or dropped (or every picture of a folder)
// gets a card with its zelinfo facts and the best picture it holds, in true
// colour (a hybrid file's flat blocks as the file holds them, its busy blocks
// in full colour), in a frame that zooms and pans (picture-view.js); a hybrid
// file's block map as a layer to switch on; for a GIF a form that packs it as
// mirvane does, after which the frame shows the source and the packed picture
// side by side with a split line, and the card the bytes before and after and
// the PSNR, packed again as the quality or the JPEG-only choice changes (the
// latest choice winning). Every result can be downloaded under the name the
// programs give it (dexolan's GIF of a hybrid or JPEG file, mirvane's file of a
// GIF), and all of them at once as one ZIP file; "Pack all" packs every GIF.
//
// The work runs in the workers of zel.js: a file goes to them as the File
// itself, pictures come back as ImageBitmaps and results as Blobs, so that the
// page's own thread never reads, copies or decodes them. A damaged file shows
// the program's message and the other files go on.

import { unpack, pack, describe, decode, zipFiles, kindOf } from './zel.js';
import { PictureView } from './picture-view.js';
import { placeInTurn } from './zel-turns.js';

const pictures = document.getElementById('pictures');
const cardTemplate = document.getElementById('card');
const batch = document.querySelector('.batch');
const batchStatus = document.getElementById('batch-status');
const cards = [];
const repackDelay = 250; // ms after the last change of quality or JPEG only

function formatBytes(n) {
  return `${n.toLocaleString('en')} bytes`;
}

function formatPsnr(psnr) {
  return Number.isFinite(psnr) ? `${psnr.toFixed(2)} dB` : 'identical (no difference)';
}

// The message as the program prints it for this file.
function programMessage(error, name) {
  return error.severity === 'skipped' ? `${name} -- skipped: ${error.message}` : error.message;
}

const isAbort = (error) => error?.name === 'AbortError';

class Card {
  constructor(file) {
    this.file = file;
    this.name = file.name;
    // A folder's pictures keep their place in it, below the folder itself.
    const relative = file.webkitRelativePath || '';
    this.folder = relative.includes('/') ? relative.slice(relative.indexOf('/') + 1, relative.lastIndexOf('/') + 1) : '';
    this.element = cardTemplate.content.firstElementChild.cloneNode(true);
    this.element.dataset.name = file.name;
    this.links = new Map();
    this.result = null; // { blob, name }: what this card's download gives
    this.resultReady = null; // a promise of it, while it is being made
    this.packing = null; // the AbortController of the packing in progress
    this.packedOnce = false;
    const heading = this.element.querySelector('.name');
    heading.id = `card-${cards.length + 1}`;
    heading.textContent = `${this.folder}${file.name} (${formatBytes(file.size)})`;
    this.element.setAttribute('aria-labelledby', heading.id);
    this.view = new PictureView(this.element.querySelector('.view'));
    this.view.viewport.setAttribute('aria-label', `Picture of ${file.name}`);
  }

  $(selector) {
    return this.element.querySelector(selector);
  }

  showError(text) {
    const p = this.$('.error');
    p.textContent = text;
    p.hidden = false;
  }

  setStatus(text) {
    this.$('.status').textContent = text;
  }

  // Runs work with the card's progress bar showing its fraction (moving
  // without one until the work reports it: decoding reports none).
  async withProgress(label, work) {
    const bar = this.$('progress');
    bar.removeAttribute('value');
    bar.setAttribute('aria-label', label);
    bar.hidden = false;
    this.element.classList.add('busy');
    try {
      return await work((fraction) => {
        bar.value = fraction;
      });
    } finally {
      bar.hidden = true;
      this.element.classList.remove('busy');
    }
  }

  downloadLink(blob, name, className) {
    const old = this.links.get(className);
    if (old) {
      URL.revokeObjectURL(old.href);
      old.remove();
    }
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    link.textContent = `Download ${name}`;
    link.className = className;
    this.$('.downloads').append(link);
    this.links.set(className, link);
    this.result = { blob, name };
    return link;
  }

  async open() {
    const head = new Uint8Array(await this.file.slice(0, 8).arrayBuffer());
    this.kind = kindOf(head);
    this.element.dataset.kind = this.kind;
    const facts = describe(this.file, { name: this.name, map: this.kind === 'hybrid' }).then(
      (info) => {
        this.$('.facts').textContent = info.line;
        return info;
      },
      (error) => {
        this.$('.facts').textContent = `zelinfo: ${this.name}: ${error.message}`;
        return null;
      },
    );
    try {
      const picture = await this.withProgress(`Opening ${this.name}`, () => decode(this.file, { name: this.name, bitmap: true }));
      await placeInTurn(() => this.view.setPicture(picture.bitmap, `${this.name}, as the file holds it`));
      const info = await facts;
      if (this.kind === 'gif') this.offerPacking(info);
      else this.offerUnpacked(info);
      this.element.dataset.state = 'shown';
    } catch (error) {
      this.showError(error.severity ? programMessage(error, this.name) : error.message);
      this.element.dataset.state = 'failed';
    }
    await facts;
    updateBatch();
  }

  // ---- A hybrid or JPEG file: its map, and dexolan's GIF to download ----

  offerUnpacked(info) {
    if (info?.map) this.offerMap(info.map);
    this.resultReady = unpack(this.file, { name: this.name, blob: true }).then(
      (result) => {
        this.downloadLink(result.blob, result.name, 'unpacked-download');
        return this.result;
      },
      (error) => {
        this.showError(programMessage(error, this.name));
        return null;
      },
    );
  }

  offerMap(map) {
    this.view.setMap(map);
    const toggle = this.$('.map-switch');
    toggle.onchange = () => {
      this.view.showMap(toggle.checked);
      this.$('.legend').hidden = !toggle.checked;
    };
    this.$('.switch').hidden = false;
  }

  // ---- A GIF: packing, and the comparison ----

  offerPacking(info) {
    if (info && info.images > 1) {
      // As mirvane: a packed file holds one picture, so a file of several
      // images is not packed to its first.
      const what = info.animation ? `an animation of ${info.images} images` : `${info.images} images`;
      this.setStatus(`Not packed: this file holds ${what}, and a packed file would keep only the first.`);
      this.element.dataset.packable = 'no';
      return;
    }
    this.packable = true;
    const form = this.$('.pack');
    const range = form.querySelector('.quality-range');
    const number = form.querySelector('.quality');
    form.hidden = false;
    form.onsubmit = (event) => {
      event.preventDefault();
      this.packNow();
    };
    // After the first packing, every change packs again once it settles.
    let timer = null;
    const changed = () => {
      if (!this.packedOnce || !number.checkValidity()) return;
      clearTimeout(timer);
      timer = setTimeout(() => this.packNow(), repackDelay);
    };
    range.addEventListener('input', () => {
      number.value = range.value;
      changed();
    });
    number.addEventListener('input', () => {
      if (number.checkValidity()) range.value = number.value;
      changed();
    });
    form.querySelector('.jpeg-only').addEventListener('change', changed);
  }

  settings() {
    const form = this.$('.pack');
    return { quality: Number(form.querySelector('.quality').value), jpegOnly: form.querySelector('.jpeg-only').checked };
  }

  // Packs with the form's settings; a packing still running for an earlier
  // choice is dropped. Resolves to the result ({ blob, name }) or null.
  packNow() {
    if (!this.packable) return Promise.resolve(null);
    this.packing?.abort();
    const controller = new AbortController();
    this.packing = controller;
    const { quality, jpegOnly } = this.settings();
    this.$('.error').hidden = true;
    this.element.dataset.packed = 'pending';
    const options = { name: this.name, quality, jpegOnly, blob: true, preview: true, bitmap: true, signal: controller.signal };
    const done = this.withProgress(`Packing ${this.name}`, (onProgress) => pack(this.file, { ...options, onProgress })).then(
      (result) =>
        placeInTurn(() => {
          if (this.packing !== controller) {
            result.preview.bitmap.close();
            return this.resultReady;
          }
          this.packing = null;
          this.showPacked(result, quality, jpegOnly);
          return this.result;
        }),
      (error) => {
        if (isAbort(error)) return this.resultReady;
        if (this.packing === controller) this.packing = null;
        this.showError(programMessage(error, this.name));
        this.element.dataset.packed = 'failed';
        return null;
      },
    );
    this.resultReady = done;
    return done;
  }

  showPacked(result, quality, jpegOnly) {
    const kinds = { hybrid: 'a hybrid file', jpeg: 'a JPEG file', gif: 'the GIF itself (packing would not save)' };
    this.packedOnce = true;
    this.element.classList.add('comparing');
    this.view.setCompared(result.preview.bitmap, `${result.name}, packed at quality ${quality}${jpegOnly ? ', JPEG only' : ''}`);
    this.$('.before').textContent = formatBytes(result.sourceSize);
    this.$('.after').textContent = `${formatBytes(result.size)}, ${kinds[result.kind]}`;
    this.$('.saved').textContent = `${result.saving} %`;
    const psnr = this.$('.psnr');
    psnr.textContent = formatPsnr(result.psnr);
    psnr.dataset.value = String(result.psnr);
    this.$('.figures').hidden = false;
    this.setStatus(`Packed at quality ${quality}${jpegOnly ? ', JPEG only' : ''}: ${result.saving} % saved, PSNR ${formatPsnr(result.psnr)}.`);
    this.$('.pack button').textContent = 'Pack again';
    const link = this.downloadLink(result.blob.slice(0, result.blob.size, 'application/octet-stream'), result.name, 'packed-download');
    link.dataset.quality = String(quality);
    this.result = { blob: result.blob, name: result.name };
    if (result.map) {
      this.offerMap(result.map);
    } else {
      this.view.setMap(null);
      this.view.showMap(false);
      this.$('.map-switch').checked = false;
      this.$('.switch').hidden = true;
      this.$('.legend').hidden = true;
    }
    this.element.dataset.packed = 'done';
  }
}

// ---- Cards, and what works on all of them ----

function updateBatch() {
  batch.hidden = cards.length === 0;
}

async function openFiles(files) {
  const opened = [...files].map((file) => {
    const card = new Card(file);
    cards.push(card);
    pictures.append(card.element);
    return card;
  });
  updateBatch();
  await Promise.all(opened.map((card) => card.open()));
}

// A folder's pictures: by their names (other files, hidden ones too, are left out).
const pictureName = /^[^.].*\.(gif|jpe?g|zel)$/i;
function folderPictures(files) {
  return [...files].filter((file) => pictureName.test(file.name) && !file.webkitRelativePath.split('/').some((part) => part.startsWith('.')));
}

let folderName = '';

async function packAll() {
  const packable = cards.filter((card) => card.packable && card.element.dataset.packed !== 'done');
  batchStatus.textContent = `Packing ${packable.length} pictures…`;
  await Promise.all(packable.map((card) => card.packNow()));
  batchStatus.textContent = `Packed ${packable.length} pictures.`;
}

// Every card's result in one ZIP file: GIFs not yet packed are packed first.
async function downloadAll() {
  const button = document.getElementById('download-all');
  button.disabled = true;
  try {
    await packAll();
    const results = await Promise.all(cards.map(async (card) => ({ card, result: await card.resultReady })));
    const names = new Set();
    const entries = [];
    for (const { card, result } of results) {
      if (!result) continue;
      let name = `${card.folder}${result.name}`;
      for (let n = 2; names.has(name.toLowerCase()); n++) name = `${card.folder}${result.name.replace(/(\.[^.]*)?$/, ` (${n})$1`)}`;
      names.add(name.toLowerCase());
      entries.push({ name, blob: result.blob });
    }
    if (entries.length === 0) {
      batchStatus.textContent = 'Nothing to download yet.';
      return;
    }
    batchStatus.textContent = `Making a ZIP file of ${entries.length} files…`;
    const zip = await zipFiles(entries);
    const link = document.createElement('a');
    link.href = URL.createObjectURL(zip.blob);
    link.download = `${folderName || 'pictures'}.zip`;
    link.id = 'zip-download';
    link.hidden = true;
    document.getElementById('zip-download')?.remove();
    document.body.append(link);
    link.click();
    batchStatus.textContent = `${link.download}: ${entries.length} files, ${formatBytes(zip.size)}.`;
  } catch (error) {
    batchStatus.textContent = `Download all failed: ${error.message}`;
  } finally {
    button.disabled = false;
  }
}

document.getElementById('pack-all').addEventListener('click', () => packAll());
document.getElementById('download-all').addEventListener('click', () => downloadAll());

const filesInput = document.getElementById('files');
const folderInput = document.getElementById('folder');
document.getElementById('open-files').addEventListener('click', () => filesInput.click());
document.getElementById('open-folder').addEventListener('click', () => folderInput.click());
filesInput.addEventListener('change', (event) => {
  openFiles(event.target.files);
  event.target.value = '';
});
folderInput.addEventListener('change', (event) => {
  const files = folderPictures(event.target.files);
  folderName = event.target.files[0]?.webkitRelativePath.split('/')[0] ?? '';
  openFiles(files);
  event.target.value = '';
});

// Dropping files anywhere on the page opens them.
const dropHint = document.getElementById('drop');
let dragDepth = 0;
const carriesFiles = (event) => [...(event.dataTransfer?.types ?? [])].includes('Files');
document.addEventListener('dragenter', (event) => {
  if (!carriesFiles(event)) return;
  dragDepth++;
  dropHint.hidden = false;
});
document.addEventListener('dragleave', () => {
  if (dragDepth > 0 && --dragDepth === 0) dropHint.hidden = true;
});
document.addEventListener('dragover', (event) => {
  if (carriesFiles(event)) event.preventDefault();
});
document.addEventListener('drop', (event) => {
  if (!carriesFiles(event)) return;
  event.preventDefault();
  dragDepth = 0;
  dropHint.hidden = true;
  openFiles(event.dataTransfer.files);
});

// For the tests and for scripts: open files given as File objects.
window.zelViewer = { openFiles, packAll, downloadAll };
