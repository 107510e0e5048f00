// The picture frame of a viewer card: one picture, or a GIF's source and what
// packing made of it side by side in one frame, a split line between them;
// zoom down to single pixels (drawn nearest neighbour from 1:1 up) and pan,
// both pictures moving together; the block map as a layer drawn over the frame.
//
// The pictures are ImageBitmaps made in the workers, each taken over by a
// canvas (no copy, nothing decoded on the page's thread) and placed by a CSS
// transform, so that zooming and panning only move them. The map layer is a
// canvas the size of the frame, drawn anew for each view: flat blocks hatched
// in black and white and outlined where they meet busy blocks, which shows on
// any picture (a tint alone disappears on one of its own colour).
//
// Mouse: drag the picture to pan, the wheel zooms where it points, drag the
// split line. Keyboard, the frame focused: arrow keys pan, + and - zoom, 0
// fits, 1 shows actual size; the split line focused: arrow keys (with Shift,
// further), Page Up and Page Down, Home and End move it.

const maxZoom = 32;
const panStep = 0.1; // of the frame, per arrow key
const splitStep = 0.02; // per arrow key; ten times that with Shift or a page key

export class PictureView {
  constructor(root) {
    this.root = root;
    this.viewport = root.querySelector('.viewport');
    this.sourceLayer = root.querySelector('.source-layer');
    this.packedLayer = root.querySelector('.packed-layer');
    this.mapCanvas = root.querySelector('.map');
    this.splitHandle = root.querySelector('.split');
    this.zoomLevel = root.querySelector('.zoom-level');
    this.width = 0;
    this.height = 0;
    this.zoom = 1;
    this.x = 0; // where the picture's top left corner is in the frame, CSS pixels
    this.y = 0;
    this.split = 0.5;
    this.fitted = true; // follows the frame's size until zoomed or moved
    this.map = null;
    this.drawPending = false;
    this.listen();
    new ResizeObserver(() => this.frameResized()).observe(this.viewport);
  }

  // ---- What is shown ----

  // The picture (the source, for a GIF) and its label for assistive technology.
  setPicture(bitmap, label) {
    this.width = bitmap.width;
    this.height = bitmap.height;
    // The frame is the picture's shape, at most its own size (a small picture
    // is not blown up to uneven pixels: zoom in for that).
    this.viewport.style.aspectRatio = `${this.width} / ${this.height}`;
    this.viewport.style.maxWidth = `max(${this.width}px, 18rem)`;
    placeBitmap(this.sourceLayer.querySelector('canvas'), bitmap, label);
    this.root.hidden = false;
    this.fit();
  }

  // The packed picture beside the source, the split line between them.
  setCompared(bitmap, label) {
    placeBitmap(this.packedLayer.querySelector('canvas'), bitmap, label);
    const comparing = !!bitmap;
    this.packedLayer.hidden = !comparing;
    this.splitHandle.hidden = !comparing;
    for (const side of this.root.querySelectorAll('.side-label')) side.hidden = !comparing;
    this.apply();
  }

  // The block map ({ columns, rows, flat }) the map layer draws, or null.
  setMap(map) {
    this.map = map;
    this.scheduleMapDraw();
  }

  showMap(shown) {
    this.mapCanvas.hidden = !shown;
    this.scheduleMapDraw();
  }

  // ---- The view ----

  frameSize() {
    return { width: this.viewport.clientWidth, height: this.viewport.clientHeight };
  }

  // The zoom that shows the whole picture; a picture smaller than the frame is
  // enlarged by a whole number, so that its pixels stay alike.
  fitZoom() {
    const frame = this.frameSize();
    if (!this.width || !frame.width || !frame.height) return 1;
    const fit = Math.min(frame.width / this.width, frame.height / this.height);
    return fit >= 1 ? Math.min(maxZoom, Math.floor(fit)) : fit;
  }

  minZoom() {
    return Math.min(1, this.fitZoom());
  }

  fit() {
    this.fitted = true;
    this.zoom = this.fitZoom();
    this.x = this.y = 0;
    this.apply();
  }

  // Zoom to zoom, keeping the picture's point under (cx, cy) of the frame
  // where it is (the frame's middle by default).
  zoomTo(zoom, cx, cy) {
    const frame = this.frameSize();
    const px = cx ?? frame.width / 2;
    const py = cy ?? frame.height / 2;
    const next = Math.max(this.minZoom(), Math.min(maxZoom, zoom));
    this.x = px - ((px - this.x) * next) / this.zoom;
    this.y = py - ((py - this.y) * next) / this.zoom;
    this.zoom = next;
    this.fitted = false;
    this.apply();
  }

  // One step: the next power of two up or down (from a fitted zoom, the power
  // of two beyond it).
  zoomStep(direction) {
    const exponent = Math.log2(this.zoom);
    const next = direction > 0 ? Math.floor(exponent + 1e-9) + 1 : Math.ceil(exponent - 1e-9) - 1;
    this.zoomTo(2 ** next);
  }

  panBy(dx, dy) {
    this.x += dx;
    this.y += dy;
    this.fitted = false;
    this.apply();
  }

  setSplit(fraction) {
    this.split = Math.max(0, Math.min(1, fraction));
    this.apply();
  }

  frameResized() {
    if (this.fitted) this.zoom = this.fitZoom();
    this.apply();
  }

  // Keeps the picture in the frame: centred where it is smaller, else
  // covering it.
  clamp() {
    const frame = this.frameSize();
    const clampAxis = (position, shown, size) =>
      shown <= size ? (size - shown) / 2 : Math.min(0, Math.max(size - shown, position));
    this.x = clampAxis(this.x, this.width * this.zoom, frame.width);
    this.y = clampAxis(this.y, this.height * this.zoom, frame.height);
  }

  apply() {
    if (!this.width) return;
    this.clamp();
    // On whole pixels of the screen, so that a zoomed pixel is drawn as a
    // whole square rather than spread over the screen's pixels around it.
    const box = this.viewport.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    this.x = Math.round((box.left + this.x) * ratio) / ratio - box.left;
    this.y = Math.round((box.top + this.y) * ratio) / ratio - box.top;
    const frame = this.frameSize();
    // The packed picture's layer begins at the split line and hides what is
    // left of it (a layer that clips its picture there: Chromium drew a
    // picture under a clip-path smoothed, not pixel by pixel); its picture is
    // moved back by as much, so that both pictures are at the same place.
    const splitAt = Math.round(this.split * frame.width);
    this.packedLayer.style.left = `${splitAt}px`;
    // Nearest neighbour from actual size up: every picture pixel a square.
    const rendering = this.zoom >= 1 ? 'pixelated' : 'auto';
    for (const [layer, shift] of [[this.sourceLayer, 0], [this.packedLayer, splitAt]]) {
      const canvas = layer.querySelector('canvas');
      canvas.style.transform = `translate(${this.x - shift}px, ${this.y}px) scale(${this.zoom})`;
      canvas.style.imageRendering = rendering;
    }
    this.splitHandle.style.left = `${splitAt}px`;
    const percent = Math.round(this.split * 100);
    this.splitHandle.setAttribute('aria-valuenow', String(percent));
    this.splitHandle.setAttribute('aria-valuetext', `${percent} % source, ${100 - percent} % packed`);
    this.zoomLevel.textContent = `${formatZoom(this.zoom)} %`;
    // For scripts and tests: the view as numbers.
    Object.assign(this.viewport.dataset, { zoom: String(this.zoom), x: String(this.x), y: String(this.y), split: String(this.split) });
    this.scheduleMapDraw();
  }

  // ---- The map layer ----

  scheduleMapDraw() {
    if (this.drawPending) return;
    this.drawPending = true;
    requestAnimationFrame(() => {
      this.drawPending = false;
      this.drawMap();
    });
  }

  drawMap() {
    const canvas = this.mapCanvas;
    if (canvas.hidden || !this.map || !this.width) return;
    const frame = this.frameSize();
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.round(frame.width * ratio);
    canvas.height = Math.round(frame.height * ratio);
    const context = canvas.getContext('2d');
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, frame.width, frame.height);
    const { columns, rows, flat } = this.map;
    const blockWidth = 16 * this.zoom;
    const blockHeight = 8 * this.zoom;
    // Only the blocks in the frame; the picture's edge cuts the last ones.
    const firstColumn = Math.max(0, Math.floor(-this.x / blockWidth));
    const lastColumn = Math.min(columns - 1, Math.floor((frame.width - this.x) / blockWidth));
    const firstRow = Math.max(0, Math.floor(-this.y / blockHeight));
    const lastRow = Math.min(rows - 1, Math.floor((frame.height - this.y) / blockHeight));
    const right = this.x + this.width * this.zoom;
    const bottom = this.y + this.height * this.zoom;
    const left = (column) => this.x + column * blockWidth;
    const top = (row) => this.y + row * blockHeight;
    const isFlat = (column, row) => column >= 0 && row >= 0 && column < columns && row < rows && flat[row * columns + column] === 1;

    const area = new Path2D();
    const edges = new Path2D();
    for (let row = firstRow; row <= lastRow; row++) {
      const y0 = top(row);
      const y1 = Math.min(bottom, top(row + 1));
      for (let column = firstColumn; column <= lastColumn; column++) {
        if (!isFlat(column, row)) continue;
        let end = column;
        while (end < lastColumn && isFlat(end + 1, row)) end++;
        const x0 = left(column);
        const x1 = Math.min(right, left(end + 1));
        area.rect(x0, y0, x1 - x0, y1 - y0);
        column = end;
      }
      // Edges between a flat block and a busy one (or the picture's edge).
      for (let column = firstColumn; column <= lastColumn; column++) {
        if (!isFlat(column, row)) continue;
        const x0 = left(column);
        const x1 = Math.min(right, left(column + 1));
        if (!isFlat(column, row - 1)) segment(edges, x0, y0, x1, y0);
        if (!isFlat(column, row + 1)) segment(edges, x0, y1, x1, y1);
        if (!isFlat(column - 1, row)) segment(edges, x0, y0, x0, y1);
        if (!isFlat(column + 1, row)) segment(edges, x1, y0, x1, y1);
      }
    }
    context.save();
    context.clip(area);
    context.fillStyle = 'rgb(255 255 255 / 0.25)';
    context.fillRect(0, 0, frame.width, frame.height);
    context.fillStyle = hatching(context);
    context.fillRect(0, 0, frame.width, frame.height);
    context.restore();
    const lineWidth = Math.max(1, Math.min(2, blockHeight / 6));
    context.lineWidth = lineWidth + 2;
    context.strokeStyle = 'rgb(0 0 0 / 0.85)';
    context.stroke(edges);
    context.lineWidth = lineWidth;
    context.strokeStyle = 'rgb(255 255 255 / 0.95)';
    context.stroke(edges);
  }

  // ---- Input ----

  listen() {
    const viewport = this.viewport;
    // Dragging the picture pans it; dragging the split line moves it.
    let drag = null;
    viewport.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      const onSplit = this.splitHandle.contains(event.target);
      drag = { onSplit, x: event.clientX, y: event.clientY, id: event.pointerId };
      viewport.setPointerCapture(event.pointerId);
      viewport.classList.add(onSplit ? 'splitting' : 'panning');
      if (onSplit) this.splitHandle.focus({ preventScroll: true });
      event.preventDefault();
    });
    viewport.addEventListener('pointermove', (event) => {
      if (!drag || event.pointerId !== drag.id) return;
      if (drag.onSplit) {
        const box = viewport.getBoundingClientRect();
        this.setSplit((event.clientX - box.left) / box.width);
      } else {
        this.panBy(event.clientX - drag.x, event.clientY - drag.y);
      }
      drag.x = event.clientX;
      drag.y = event.clientY;
    });
    const endDrag = (event) => {
      if (!drag || event.pointerId !== drag.id) return;
      drag = null;
      viewport.classList.remove('splitting', 'panning');
    };
    viewport.addEventListener('pointerup', endDrag);
    viewport.addEventListener('pointercancel', endDrag);
    viewport.addEventListener(
      'wheel',
      (event) => {
        event.preventDefault();
        const box = viewport.getBoundingClientRect();
        const scale = Math.exp(-event.deltaY * (event.deltaMode === 1 ? 0.05 : 0.002));
        this.zoomTo(this.zoom * scale, event.clientX - box.left, event.clientY - box.top);
      },
      { passive: false },
    );
    viewport.addEventListener('keydown', (event) => {
      if (event.target === this.splitHandle) this.splitKey(event);
      else if (event.target === viewport) this.viewKey(event);
    });
    const tools = this.root.querySelector('.view-tools');
    tools.querySelector('.zoom-in').addEventListener('click', () => this.zoomStep(1));
    tools.querySelector('.zoom-out').addEventListener('click', () => this.zoomStep(-1));
    tools.querySelector('.zoom-fit').addEventListener('click', () => this.fit());
    tools.querySelector('.zoom-actual').addEventListener('click', () => this.zoomTo(1));
  }

  viewKey(event) {
    const frame = this.frameSize();
    const step = event.shiftKey ? panStep / 4 : panStep;
    const actions = {
      ArrowLeft: () => this.panBy(frame.width * step, 0),
      ArrowRight: () => this.panBy(-frame.width * step, 0),
      ArrowUp: () => this.panBy(0, frame.height * step),
      ArrowDown: () => this.panBy(0, -frame.height * step),
      '+': () => this.zoomStep(1),
      '=': () => this.zoomStep(1),
      '-': () => this.zoomStep(-1),
      0: () => this.fit(),
      1: () => this.zoomTo(1),
    };
    const action = actions[event.key];
    if (!action || event.ctrlKey || event.metaKey || event.altKey) return;
    event.preventDefault();
    action();
  }

  splitKey(event) {
    const far = event.shiftKey ? splitStep * 5 : splitStep;
    const actions = {
      ArrowLeft: () => this.setSplit(this.split - far),
      ArrowDown: () => this.setSplit(this.split - far),
      ArrowRight: () => this.setSplit(this.split + far),
      ArrowUp: () => this.setSplit(this.split + far),
      PageDown: () => this.setSplit(this.split - splitStep * 5),
      PageUp: () => this.setSplit(this.split + splitStep * 5),
      Home: () => this.setSplit(0),
      End: () => this.setSplit(1),
    };
    const action = actions[event.key];
    if (!action) return;
    event.preventDefault();
    action();
  }
}

// A canvas takes bitmap over at its size (or is emptied, for null).
function placeBitmap(canvas, bitmap, label) {
  if (!bitmap) {
    canvas.width = canvas.height = 0;
    return;
  }
  canvas.width = bitmap.width;
  canvas.height = bitmap.height;
  canvas.style.width = `${bitmap.width}px`;
  canvas.style.height = `${bitmap.height}px`;
  canvas.getContext('bitmaprenderer').transferFromImageBitmap(bitmap);
  canvas.setAttribute('aria-label', label);
}

function segment(path, x0, y0, x1, y1) {
  path.moveTo(x0, y0);
  path.lineTo(x1, y1);
}

// Diagonal stripes, black and white, fixed to the frame (not the picture) so
// that they stay as fine at every zoom.
let hatchTile = null;
function hatching(context) {
  if (!hatchTile) {
    hatchTile = document.createElement('canvas');
    hatchTile.width = hatchTile.height = 8;
    const tile = hatchTile.getContext('2d');
    tile.lineWidth = 1.5;
    for (const [offset, colour] of [[0, 'rgb(0 0 0 / 0.8)'], [4, 'rgb(255 255 255 / 0.9)']]) {
      tile.strokeStyle = colour;
      tile.beginPath();
      for (const shift of [-8, 0, 8]) {
        tile.moveTo(offset + shift, 8);
        tile.lineTo(offset + shift + 8, 0);
      }
      tile.stroke();
    }
  }
  return context.createPattern(hatchTile, 'repeat');
}

function formatZoom(zoom) {
  const percent = zoom * 100;
  return percent >= 10 ? String(Math.round(percent)) : percent.toFixed(1);
}
