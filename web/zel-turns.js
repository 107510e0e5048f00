// Pictures put on the page one to a frame, for every <zel-img> and the viewer.
//
// A canvas that takes over a decoded ImageBitmap costs nothing when it does,
// but the frame that first draws it hands the whole bitmap to the compositor
// on the page's thread (about 20 ms for 12 megapixels in Chromium without a
// GPU): ten put in place at once held up the page for 217 ms. Here each goes
// in at a frame of its own, after the previous one's frame has been drawn.

let turns = Promise.resolve();

// A frame's start, or a moment later where the page draws no frames (a
// hidden tab), so that the pictures are in place when it is shown.
function nextFrame() {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// Runs place() at the start of a frame of its own; resolves to what it returns.
export function placeInTurn(place) {
  const result = turns.then(nextFrame).then(place);
  turns = result.catch(() => {});
  return result;
}
