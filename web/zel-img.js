// <zel-img>: a picture element that also shows hybrid files.
//
//   <script type="module" src="zel-img.js"></script>
//   <zel-img src="photo.JPG" alt="The harbour at dusk" width="400"></zel-img>
//
// The file is fetched and told by its first bytes, as the programs tell it: a
// GIF or JPEG file goes straight to the browser's own decoder; a hybrid file
// is decoded to its true-colour picture (its flat blocks exactly as the file
// holds them, its busy blocks in full colour: better than dexolan's GIF, which
// has 256 colours and dithering) in a Web Worker of the shared pool (zel.js),
// which hands it over as an ImageBitmap, so the page never waits for it. A
// JPEG the browser cannot decode is decoded the same way (Chromium decodes
// arithmetic coding too); a file of any other kind fails with dexolan's
// message.
//
// It behaves like <img> where it can:
//   src, alt, width, height   attributes, reflected as properties; width and
//                             height size the element as they size an <img>,
//                             below any CSS the page gives it
//   naturalWidth, naturalHeight, complete
//   load, error               events on the element (not bubbling): load once
//                             the picture is decoded and in place; the error
//                             event is an ErrorEvent whose message is the
//                             program's own (also kept in errorMessage)
//   kind                      'hybrid', 'jpeg', 'gif' or 'other' once fetched
// The picture is an element inside (part "img"; a new one for each picture):
// an <img> for a GIF or JPEG the browser decodes, a <canvas> showing the
// ImageBitmap of a decoded one (role img, alt as its label), either carrying
// alt to assistive technology; CSS on the element (width: 100%, say) sizes the
// picture in it.

import { decode, kindOf } from './zel.js';
import { placeInTurn } from './zel-turns.js';

const mimeTypes = { gif: 'image/gif', jpeg: 'image/jpeg' };

const baseStyle = `
:host { display: inline-block; vertical-align: baseline; }
:host([hidden]) { display: none; }
[part=img] { display: block; width: 100%; height: auto; }
`;

// Waits for img to show url; rejects when the browser cannot decode it.
function showIn(img, url) {
  return new Promise((resolve, reject) => {
    img.onload = () => resolve();
    img.onerror = () => reject(new Error('the browser could not decode the picture'));
    img.src = url;
  });
}

// Runs work (a picture's decoding and its putting in place) after the work
// given before it has ended, for every <zel-img> of the page. The browser
// decodes the pictures asked for one at a time anyway, but keeps each decoded
// picture whole until it is drawn, within a limit: with several 12-megapixel
// pictures asked for at once, it let one go undecoded, and that one then held
// up the frames while it was decoded for drawing.
let decodeQueue = Promise.resolve();
function inTurn(work) {
  const result = decodeQueue.then(work);
  decodeQueue = result.catch(() => {});
  return result;
}

export class ZelImg extends HTMLElement {
  static get observedAttributes() {
    return ['src', 'alt', 'width', 'height'];
  }

  constructor() {
    super();
    const root = this.attachShadow({ mode: 'open' });
    this.sizeStyle = document.createElement('style');
    const style = document.createElement('style');
    style.textContent = baseStyle;
    this.img = this.newImg();
    root.append(style, this.sizeStyle, this.img);
    this.generation = 0;
    this.objectUrl = null;
    this.shownBitmap = false; // the picture shown is a decoded one, on a canvas
    this.state = 'empty'; // 'loading', 'loaded', 'failed'
    this.errorMessage = '';
    this.kind = '';
  }

  // The <img> that shows a picture: each picture gets a fresh one, which goes
  // into the element once the picture is decoded (see show).
  newImg() {
    const img = document.createElement('img');
    img.setAttribute('part', 'img');
    img.decoding = 'async';
    this.labelPicture(img);
    return img;
  }

  // The canvas that shows an ImageBitmap: it takes the bitmap over (no copy,
  // nothing decoded on the page's thread) at the bitmap's own size.
  newCanvas(bitmap) {
    const canvas = document.createElement('canvas');
    canvas.setAttribute('part', 'img');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext('bitmaprenderer').transferFromImageBitmap(bitmap);
    this.labelPicture(canvas);
    return canvas;
  }

  // alt as an <img> carries it: on a canvas, as the label of an image role
  // ("" makes the picture decorative, as alt="" does).
  labelPicture(picture) {
    const alt = this.getAttribute('alt');
    if (picture.localName === 'img') {
      if (alt === null) picture.removeAttribute('alt');
      else picture.setAttribute('alt', alt);
      return;
    }
    if (alt === null) {
      picture.removeAttribute('role');
      picture.removeAttribute('aria-label');
    } else if (alt === '') {
      picture.setAttribute('role', 'presentation');
      picture.removeAttribute('aria-label');
    } else {
      picture.setAttribute('role', 'img');
      picture.setAttribute('aria-label', alt);
    }
  }

  get src() {
    const value = this.getAttribute('src');
    return value === null ? '' : new URL(value, document.baseURI).href;
  }
  set src(value) {
    this.setAttribute('src', value);
  }
  get alt() {
    return this.getAttribute('alt') ?? '';
  }
  set alt(value) {
    this.setAttribute('alt', value);
  }
  get width() {
    return this.dimension('width') ?? (this.state === 'loaded' ? this.shownSize().width : 0);
  }
  set width(value) {
    this.setAttribute('width', String(value));
  }
  get height() {
    return this.dimension('height') ?? (this.state === 'loaded' ? this.shownSize().height : 0);
  }
  set height(value) {
    this.setAttribute('height', String(value));
  }
  get naturalWidth() {
    return this.state === 'loaded' ? this.img.naturalWidth ?? this.img.width : 0;
  }
  get naturalHeight() {
    return this.state === 'loaded' ? this.img.naturalHeight ?? this.img.height : 0;
  }
  // The size the picture is shown at, in CSS pixels, as an <img>'s width and
  // height give it.
  shownSize() {
    if (this.img.localName === 'img') return { width: this.img.width, height: this.img.height };
    return { width: this.img.clientWidth, height: this.img.clientHeight };
  }
  get complete() {
    return this.state !== 'loading';
  }

  // A non-negative whole number attribute, as <img> reads width and height.
  dimension(name) {
    const match = /^\s*(\d+)/.exec(this.getAttribute(name) ?? '');
    return match ? Number(match[1]) : null;
  }

  attributeChangedCallback(name, oldValue, value) {
    if (name === 'alt') {
      this.labelPicture(this.img);
    } else if (name === 'width' || name === 'height') {
      this.applySize();
    } else if (name === 'src' && oldValue !== value) {
      this.load();
    }
  }

  // The width and height attributes as the element's default size (a page's
  // own CSS for the element comes first); with one of them alone the other
  // follows the picture's proportions.
  applySize() {
    const width = this.dimension('width');
    const height = this.dimension('height');
    const host = [];
    if (width !== null) host.push(`width: ${width}px;`);
    if (height !== null) host.push(`height: ${height}px;`);
    let img = '';
    if (height !== null && width === null) img = '[part=img] { width: auto; height: 100%; }';
    else if (height !== null) img = '[part=img] { height: 100%; }';
    this.sizeStyle.textContent = `:host { ${host.join(' ')} } ${img}`;
  }

  // The file is taken as a Blob: its bytes stay in the browser's storage and
  // do not pass through the page's thread, where reading a large response into
  // an ArrayBuffer would hold up its frames. A hybrid file goes to a worker as
  // that Blob, and its picture comes back as an ImageBitmap made in the worker.
  // Only the first bytes are read here, to tell the kind.
  async load() {
    const generation = ++this.generation;
    const current = () => generation === this.generation;
    this.state = 'loading';
    this.errorMessage = '';
    this.kind = '';
    const src = this.src;
    try {
      if (src === '') throw new Error('no src');
      const response = await fetch(src);
      if (!response.ok) throw new Error(`${response.status} ${response.statusText}`.trim());
      const file = await response.blob();
      const head = new Uint8Array(await file.slice(0, 10).arrayBuffer());
      if (!current()) return;
      this.kind = kindOf(head);
      this.holdPlace(head);
      const name = decodeURIComponent(new URL(src).pathname.split('/').pop() || 'picture');
      let shown = false;
      if (this.kind in mimeTypes) {
        try {
          await this.show(file.slice(0, file.size, mimeTypes[this.kind]), current);
          shown = true;
        } catch (e) {
          if (!current()) return;
          if (this.kind === 'gif') throw e; // dexolan would only copy it
        }
      }
      if (!shown) {
        const picture = await decode(file, { name, bitmap: true });
        const placed = await placeInTurn(() => {
          if (!current()) return false;
          this.showBitmap(picture.bitmap);
          return true;
        });
        if (!placed) {
          picture.bitmap.close();
          return;
        }
      }
      if (!current()) return;
      this.state = 'loaded';
      this.dispatchEvent(new Event('load'));
    } catch (e) {
      if (!current()) return;
      this.fail(e.message);
    }
  }

  // Takes the picture's size from the header of a hybrid file or a GIF, as an
  // <img> takes it from the first bytes, while the picture itself is still to
  // come: an empty <img> of that size (a blank SVG picture) holds its place.
  // The element then has its size when the picture arrives, and the page is
  // not laid out anew, which moves the pictures already shown and has the
  // browser draw them again, decoding 12 megapixels anew for one it no longer
  // keeps decoded, and holds up the frames while it does. Only while
  // nothing is shown.
  holdPlace(head) {
    if (this.objectUrl || this.shownBitmap || head.length < 10) return;
    let width = 0;
    let height = 0;
    if (this.kind === 'hybrid') {
      width = (head[6] << 8) | head[7];
      height = (head[8] << 8) | head[9];
    } else if (this.kind === 'gif') {
      width = head[6] | (head[7] << 8);
      height = head[8] | (head[9] << 8);
    }
    if (width === 0 || height === 0) return;
    this.img.src = `data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='${width}' height='${height}'/%3E`;
  }

  // Shows the picture in blob (a GIF or JPEG file the browser decodes). It is
  // loaded and decoded (img.decode()) in an <img> of its own before that goes
  // into the element: decoding a large picture is slow, and a picture put on
  // the page undecoded holds up the page's frames until it is drawn, while one
  // decoded beforehand is only drawn. The pictures of the page are decoded one
  // after another, each put in place before the next begins (see inTurn). The
  // element's load event follows. (The <img> still takes the file's bytes in on
  // the page's thread, as every <img> does.)
  async show(blob, current) {
    const url = URL.createObjectURL(blob);
    const img = this.newImg();
    try {
      await showIn(img, url);
    } catch (e) {
      URL.revokeObjectURL(url);
      throw e;
    }
    const shown = await inTurn(async () => {
      if (!current()) return false;
      // A picture the browser loaded but cannot decode whole is shown as far as
      // it goes, as an <img> shows it.
      await img.decode().catch(() => {});
      if (!current()) return false;
      this.labelPicture(img);
      this.img.replaceWith(img);
      this.img = img;
      this.shownBitmap = false;
      return true;
    });
    if (!shown) {
      URL.revokeObjectURL(url);
      return;
    }
    if (this.objectUrl) URL.revokeObjectURL(this.objectUrl);
    this.objectUrl = url;
  }

  // Shows a decoded picture: the canvas goes in place of what was there.
  showBitmap(bitmap) {
    const canvas = this.newCanvas(bitmap);
    this.img.replaceWith(canvas);
    this.img = canvas;
    if (this.objectUrl) URL.revokeObjectURL(this.objectUrl);
    this.objectUrl = null;
    this.shownBitmap = true;
  }

  fail(message) {
    if (this.objectUrl) URL.revokeObjectURL(this.objectUrl);
    this.objectUrl = null;
    if (this.img.localName !== 'img') {
      const img = this.newImg();
      this.img.replaceWith(img);
      this.img = img;
      this.shownBitmap = false;
    }
    this.img.removeAttribute('src');
    this.state = 'failed';
    this.errorMessage = message;
    this.dispatchEvent(new ErrorEvent('error', { message }));
  }
}

if (!customElements.get('zel-img')) customElements.define('zel-img', ZelImg);
