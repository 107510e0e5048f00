// The viewer page: every file opened or dropped gets a card with its zelinfo
// facts, the picture as dexolan unpacks it (a GIF as it is), for a hybrid file a
// switch that lays its block map over the picture, for a GIF a form that packs
// it as mirvane does, and links to download each result under the name the
// programs give it. The work runs in the workers of zel.js; a damaged file
// shows the program's message and the other files go on. A file's bytes go to
// the workers as the File itself and come back as Blobs, so that the page's
// own thread never reads or copies them, and each picture is decoded before it
// is shown (as <zel-img> does: see there).

import { unpack, pack, describe, kindOf } from './zel.js';

const flatTint = [0, 190, 255, 115]; // RGBA over a flat block; busy blocks stay clear

const pictures = document.getElementById('pictures');
const cardTemplate = document.getElementById('card');

function formatBytes(n) {
  return `${n.toLocaleString('en')} bytes`;
}

// A download link for a Blob under name, kept until the card goes.
function downloadLink(card, blob, name, text) {
  const old = card.links.get(name);
  if (old) {
    URL.revokeObjectURL(old.href);
    old.remove();
  }
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  link.textContent = text ?? `Download ${name}`;
  card.querySelector('.downloads').append(link);
  card.links.set(name, link);
  return link;
}

// The message as the program prints it for this file.
function programMessage(error, name) {
  return error.severity === 'skipped' ? `${name} -- skipped: ${error.message}` : error.message;
}

function showError(card, text) {
  const p = card.querySelector('.error');
  p.textContent = text;
  p.hidden = false;
}

// Runs work with the card's progress bar showing its fraction.
async function withProgress(card, work) {
  const bar = card.querySelector('progress');
  bar.value = 0;
  bar.hidden = false;
  card.classList.add('busy');
  try {
    return await work((fraction) => {
      bar.value = fraction;
    });
  } finally {
    bar.hidden = true;
    card.classList.remove('busy');
  }
}

// Pictures are decoded one after another, each shown before the next begins
// (as in <zel-img>: the browser keeps a decoded picture whole until it is
// drawn, within a limit, and one let go undecoded holds up the frames).
let decodeQueue = Promise.resolve();
function inTurn(work) {
  const result = decodeQueue.then(work);
  decodeQueue = result.catch(() => {});
  return result;
}

// Shows the picture in blob once it is decoded.
function showPicture(card, blob) {
  const img = card.querySelector('.picture');
  const url = URL.createObjectURL(blob);
  return new Promise((resolve, reject) => {
    img.onload = () => {
      inTurn(async () => {
        await img.decode().catch(() => {});
        card.querySelector('figure').hidden = false;
      }).then(resolve);
    };
    img.onerror = () => reject(new Error('the browser could not show the picture'));
    img.alt = card.dataset.name;
    img.src = url;
  });
}

// The block map as a canvas of one pixel per block, stretched over the picture:
// blocks cut by the right or bottom edge reach past it and are clipped.
function drawMap(card, map, width, height) {
  const canvas = card.querySelector('.map');
  canvas.width = map.columns;
  canvas.height = map.rows;
  const context = canvas.getContext('2d');
  const image = context.createImageData(map.columns, map.rows);
  for (let i = 0; i < map.flat.length; i++) {
    if (map.flat[i]) image.data.set(flatTint, i * 4);
  }
  context.putImageData(image, 0, 0);
  canvas.style.width = `${((map.columns * 16) / width) * 100}%`;
  canvas.style.height = `${((map.rows * 8) / height) * 100}%`;
  const toggle = card.querySelector('.map-switch');
  toggle.onchange = () => {
    canvas.hidden = !toggle.checked;
  };
  card.querySelector('.switch').hidden = false;
}

function setUpPacking(card, file, name) {
  const form = card.querySelector('.pack');
  const report = card.querySelector('.packed');
  form.hidden = false;
  form.onsubmit = async (event) => {
    event.preventDefault();
    const quality = Number(form.querySelector('.quality').value);
    const jpegOnly = form.querySelector('.jpeg-only').checked;
    const button = form.querySelector('button');
    button.disabled = true;
    card.querySelector('.error').hidden = true;
    try {
      const result = await withProgress(card, (onProgress) => pack(file, { name, quality, jpegOnly, onProgress, blob: true }));
      const kinds = { hybrid: 'a hybrid file', jpeg: 'a JPEG file', gif: 'the GIF itself (packing would not save)' };
      report.textContent =
        `Before: ${formatBytes(result.sourceSize)}. After: ${formatBytes(result.size)}, ` +
        `${kinds[result.kind]} (${result.saving}% saved).`;
      report.hidden = false;
      const link = downloadLink(card, result.blob.slice(0, result.blob.size, 'application/octet-stream'), result.name);
      link.classList.add('packed-download');
    } catch (error) {
      showError(card, programMessage(error, name));
    } finally {
      button.disabled = false;
    }
  };
}

async function openFile(file) {
  const card = cardTemplate.content.firstElementChild.cloneNode(true);
  card.links = new Map();
  card.dataset.name = file.name;
  card.querySelector('.name').textContent = `${file.name} (${formatBytes(file.size)})`;
  pictures.append(card);
  const kind = kindOf(new Uint8Array(await file.slice(0, 8).arrayBuffer()));
  card.dataset.kind = kind;

  const facts = describe(file, { name: file.name, map: kind === 'hybrid' }).then(
    (info) => {
      card.querySelector('.facts').textContent = info.line;
      return info;
    },
    (error) => {
      card.querySelector('.facts').textContent = `zelinfo: ${file.name}: ${error.message}`;
      return null;
    },
  );

  try {
    if (kind === 'gif') {
      await showPicture(card, file.slice(0, file.size, 'image/gif'));
      setUpPacking(card, file, file.name);
    } else {
      const result = await withProgress(card, (onProgress) => unpack(file, { name: file.name, onProgress, blob: true }));
      await showPicture(card, result.blob);
      downloadLink(card, result.blob, result.name);
      const info = await facts;
      const img = card.querySelector('.picture');
      if (info?.map) drawMap(card, info.map, img.naturalWidth, img.naturalHeight);
    }
    card.dataset.state = 'shown';
  } catch (error) {
    showError(card, error.severity ? programMessage(error, file.name) : error.message);
    card.dataset.state = 'failed';
  }
  await facts;
}

function openFiles(files) {
  return Promise.all([...files].map((file) => openFile(file)));
}

document.getElementById('files').addEventListener('change', (event) => {
  openFiles(event.target.files);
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
window.zelViewer = { openFiles };
