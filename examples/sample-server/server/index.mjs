// A small stand-in for the Corvanta server: a notes dashboard whose notes are
// files in the storage folder, and the health endpoint the desktop shell
// probes. Node's built-in modules only, so the package needs no install step.

import http from "node:http";
import { promises as fs } from "node:fs";
import os from "node:os";
import path from "node:path";
import crypto from "node:crypto";
import { fileURLToPath } from "node:url";

// Lets tests get a package that fails the way a broken server does.
if (process.env.CORVANTA_SAMPLE_SERVER_FAIL) {
  console.error("sample server: failing on purpose (CORVANTA_SAMPLE_SERVER_FAIL is set)");
  process.exit(1);
}

const here = path.dirname(fileURLToPath(import.meta.url));
const port = Number.parseInt(process.env.PORT ?? "15419", 10);
const host = process.env.HOSTNAME || "127.0.0.1";
const fallbackRoot = path.join(os.tmpdir(), "corvanta-sample-server");

// "local:<folder>?base_url=..." names the storage folder; the query belongs
// to the real server's upload routes and means nothing here.
function storageFolder(url) {
  if (!url || !url.startsWith("local:")) return path.join(fallbackRoot, "storage");
  const rest = url.slice("local:".length);
  const query = rest.indexOf("?");
  return query === -1 ? rest : rest.slice(0, query);
}

// "pglite://<folder>": the real server keeps its database there; the sample
// keeps only a small record of how often it has started.
function databaseFolder(url) {
  if (!url || !url.startsWith("pglite://")) return path.join(fallbackRoot, "pgdata");
  return url.slice("pglite://".length);
}

const notesDir = path.join(storageFolder(process.env.STORAGE_URL), "notes");
const stateFile = path.join(databaseFolder(process.env.PG_DATABASE_URL), "sample-server.json");
const noteId = /^[0-9]{13}-[0-9a-f]{8}$/;
const maxBody = 64 * 1024;

async function recordStart() {
  let state = { starts: 0 };
  try {
    state = JSON.parse(await fs.readFile(stateFile, "utf8"));
  } catch {
    // First start, or an unreadable record: count from zero.
  }
  state.starts = (Number(state.starts) || 0) + 1;
  state.lastStart = new Date().toISOString();
  await fs.mkdir(path.dirname(stateFile), { recursive: true });
  await fs.writeFile(stateFile, JSON.stringify(state));
  return state;
}

async function listNotes() {
  let names = [];
  try {
    names = await fs.readdir(notesDir);
  } catch (error) {
    if (error.code !== "ENOENT") throw error;
  }
  const notes = [];
  for (const name of names) {
    if (!name.endsWith(".json") || !noteId.test(name.slice(0, -5))) continue;
    try {
      notes.push(JSON.parse(await fs.readFile(path.join(notesDir, name), "utf8")));
    } catch {
      // A note that vanished or was damaged meanwhile is left out.
    }
  }
  return notes.sort((a, b) => b.createdAt.localeCompare(a.createdAt));
}

async function addNote(text) {
  const createdAt = new Date();
  const id = `${createdAt.getTime()}-${crypto.randomBytes(4).toString("hex")}`;
  const note = { id, text, createdAt: createdAt.toISOString() };
  await fs.mkdir(notesDir, { recursive: true });
  await fs.writeFile(path.join(notesDir, `${id}.json`), JSON.stringify(note));
  return note;
}

async function deleteNote(id) {
  // The id pattern keeps a request from naming any file outside the folder.
  if (!noteId.test(id)) return false;
  try {
    await fs.unlink(path.join(notesDir, `${id}.json`));
    return true;
  } catch (error) {
    if (error.code === "ENOENT") return false;
    throw error;
  }
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    let size = 0;
    const chunks = [];
    request.on("data", (chunk) => {
      size += chunk.length;
      if (size > maxBody) {
        reject(Object.assign(new Error("body too large"), { status: 413 }));
        request.destroy();
        return;
      }
      chunks.push(chunk);
    });
    request.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    request.on("error", reject);
  });
}

function sendJson(response, status, value, headers = {}) {
  const body = JSON.stringify(value);
  response.writeHead(status, {
    "Content-Type": "application/json; charset=utf-8",
    "Content-Length": Buffer.byteLength(body),
    ...headers,
  });
  response.end(body);
}

let state = { starts: 0 };
const dashboard = await fs.readFile(path.join(here, "dashboard.html"));

async function route(request, response) {
  const url = new URL(request.url, `http://${host}:${port}`);
  const method = request.method;

  if (url.pathname === "/api/health" && method === "GET") {
    // The shell reads until the connection closes, so this answer must close it.
    return sendJson(response, 200, { status: "ok" }, { Connection: "close" });
  }
  if (url.pathname === "/" && method === "GET") {
    response.writeHead(302, { Location: "/dashboard" });
    return response.end();
  }
  if (url.pathname === "/dashboard" && method === "GET") {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    return response.end(dashboard);
  }
  if (url.pathname === "/api/v1/info" && method === "GET") {
    return sendJson(response, 200, { starts: state.starts, notesDir, stateFile });
  }
  if (url.pathname === "/api/v1/notes" && method === "GET") {
    return sendJson(response, 200, { notes: await listNotes() });
  }
  if (url.pathname === "/api/v1/notes" && method === "POST") {
    let text;
    try {
      text = JSON.parse(await readBody(request)).text;
    } catch (error) {
      return sendJson(response, error.status ?? 400, { error: "expected a JSON body with a text" });
    }
    if (typeof text !== "string" || text.trim() === "") {
      return sendJson(response, 400, { error: "a note needs some text" });
    }
    return sendJson(response, 201, await addNote(text.trim()));
  }
  const match = /^\/api\/v1\/notes\/([^/]+)$/.exec(url.pathname);
  if (match && method === "DELETE") {
    if (!(await deleteNote(decodeURIComponent(match[1])))) return sendJson(response, 404, { error: "no such note" });
    response.writeHead(204);
    return response.end();
  }
  return sendJson(response, 404, { error: "not found" });
}

const server = http.createServer((request, response) => {
  const started = Date.now();
  response.on("finish", () => {
    console.log(`${new Date().toISOString()} ${request.method} ${request.url} ${response.statusCode} ${Date.now() - started}ms`);
  });
  route(request, response).catch((error) => {
    console.error(`sample server: ${request.method} ${request.url} failed: ${error.stack ?? error}`);
    if (!response.headersSent) sendJson(response, 500, { error: "internal error" });
    else response.destroy();
  });
});

state = await recordStart();
server.on("error", (error) => {
  console.error(`sample server: ${error.message}`);
  process.exit(1);
});
server.listen(port, host, () => {
  console.log(`sample server listening on http://${host}:${port} (notes in ${notesDir}, start ${state.starts})`);
});

for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => server.close(() => process.exit(0)));
}
