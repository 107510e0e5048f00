// A static server on a free localhost port, as the browser tests
// (browser.test.mjs) and the benchmarks (bench/web-bench.mjs, web-phases.mjs)
// use it: the page's folder at /, with index.html for /, and a folder of
// pictures at /pics/. seen(pathname) is told of every request; generated(pathname)
// may answer a path with a body of its own (served as the path's type), or null.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const types = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.svg': 'image/svg+xml',
};

// Resolves to { server, origin } once the server listens.
export async function startStaticServer({ web, pictures, seen = () => {}, generated = () => null }) {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://localhost');
    seen(url.pathname);
    const file = url.pathname.startsWith('/pics/')
      ? path.join(pictures, decodeURIComponent(url.pathname.slice(6)))
      : path.join(web, url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname));
    const send = (error, data) => {
      if (error) {
        response.writeHead(404);
        response.end();
        return;
      }
      response.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
      response.end(data);
    };
    const body = generated(url.pathname);
    if (body !== null && body !== undefined) send(null, body);
    else fs.readFile(file, send);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}
