// A local HTTPS server standing in for the release feed and the download host.
// Usage: node feed_server.js ROOT CERT KEY
// Prints the port it listens on (127.0.0.1, chosen by the system), then serves:
//   /status/NNN        an empty answer with status NNN
//   /stall             never answers
//   /endless           200 with a body that never ends
//   /announced-huge    200 announcing a 4 GiB body, then 16 bytes and nothing more
//   /to-plain          a redirect to a plain http:// address
//   /chunked/NAME      ROOT/NAME in several pieces without a Content-Length
//   /NAME              ROOT/NAME with a Content-Length (404 when missing)
// Every request is appended to ROOT/requests.log as one JSON line.
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');

const [root, cert, key] = process.argv.slice(2);

function fileUnderRoot(urlPath) {
  const name = decodeURIComponent(urlPath.replace(/^\/+/, ''));
  const full = path.resolve(root, name);
  return full.startsWith(path.resolve(root) + path.sep) ? full : null;
}

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  fs.appendFileSync(path.join(root, 'requests.log'),
    JSON.stringify({ method: req.method, url: req.url, headers: req.headers }) + '\n');
  const url = new URL(req.url, 'https://127.0.0.1');
  const status = url.pathname.match(/^\/status\/(\d{3})$/);
  if (status) {
    res.writeHead(Number(status[1]));
    res.end();
    return;
  }
  if (url.pathname === '/stall') return;  // the socket stays open, nothing is sent
  if (url.pathname === '/endless') {
    res.writeHead(200);
    const block = Buffer.alloc(64 * 1024, 0x7b);
    const more = () => { while (res.write(block)) {} };
    res.on('drain', more);
    res.on('close', () => res.off('drain', more));
    more();
    return;
  }
  if (url.pathname === '/announced-huge') {
    res.writeHead(200, { 'Content-Length': String(4 * 1024 ** 3) });
    res.write(Buffer.alloc(16));
    return;
  }
  if (url.pathname === '/to-plain') {
    res.writeHead(302, { Location: 'http://127.0.0.1:9/pkg.bin' });
    res.end();
    return;
  }

  const chunked = url.pathname.startsWith('/chunked/');
  const file = fileUnderRoot(chunked ? url.pathname.slice('/chunked'.length) : url.pathname);
  if (!file || !fs.existsSync(file)) {
    res.writeHead(404);
    res.end();
    return;
  }
  const body = fs.readFileSync(file);
  if (!chunked) {
    res.writeHead(200, { 'Content-Length': body.length });
    res.end(body);
    return;
  }
  res.writeHead(200);
  const piece = Math.max(1, Math.ceil(body.length / 3));
  let offset = 0;
  const next = () => {
    if (offset >= body.length) return res.end();
    res.write(body.subarray(offset, offset + piece));
    offset += piece;
    setTimeout(next, 5);
  };
  next();
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
