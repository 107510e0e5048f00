// Runs one conversion of the browser build under Node a given number of times,
// for bench/web-count.sh, which counts the instructions with callgrind.
//
//   node bench/web-count.mjs WEB_DIR VARIANT unpack|pack FILE TIMES
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [web, variant, what, file, timesText] = process.argv.slice(2);
const { ZelCore } = await import(pathToFileURL(path.join(path.resolve(web), 'zel-core.js')).href);
const core = await ZelCore.create({ wasmBinary: fs.readFileSync(path.join(web, `zelweb-${variant}.wasm`)), variant });
const bytes = fs.readFileSync(file);
const name = path.basename(file);
let size = 0;
for (let i = 0; i < Number(timesText); i++) {
  const result = what === 'pack' ? core.pack(bytes, { name, quality: 55 }) : core.unpack(bytes, { name });
  size = result.bytes.length;
}
console.log(`${what} ${name}: ${size} bytes`);
