// An example Corvanta server in the shape of the real one: Node with an
// embedded Postgres (PGlite) in the data directory's "pgdata", uploaded files
// in the storage folder, and a health endpoint that answers only once the
// database is open, because the server listens only then.

import http from "node:http";
import { createReadStream, promises as fs } from "node:fs";
import os from "node:os";
import path from "node:path";
import crypto from "node:crypto";
import { fileURLToPath } from "node:url";

import { PGlite } from "@electric-sql/pglite";

const here = path.dirname(fileURLToPath(import.meta.url));
const port = Number.parseInt(process.env.PORT ?? "15419", 10);
const host = process.env.HOSTNAME || "127.0.0.1";
const fallbackRoot = path.join(os.tmpdir(), "corvanta-pglite-server");
const maxNoteBody = 64 * 1024;
const maxUpload = 16 * 1024 * 1024;

// "pglite://<folder>"; the folder is an absolute path, so the text after the
// scheme starts with the path's own slash.
function databaseFolder(url) {
  if (!url || !url.startsWith("pglite://")) return path.join(fallbackRoot, "pgdata");
  return url.slice("pglite://".length);
}

// "local:<folder>?base_url=<path>&upload_url=<path>": where the files live,
// under which path they are served, and where uploads go.
function storageConfig(url) {
  const config = {
    folder: path.join(fallbackRoot, "storage"),
    baseUrl: "/api/storage",
    uploadUrl: "/api/storage/upload",
  };
  if (!url || !url.startsWith("local:")) return config;
  const rest = url.slice("local:".length);
  const query = rest.indexOf("?");
  config.folder = query === -1 ? rest : rest.slice(0, query);
  if (query !== -1) {
    const params = new URLSearchParams(rest.slice(query + 1));
    config.baseUrl = (params.get("base_url") || config.baseUrl).replace(/\/+$/, "");
    config.uploadUrl = (params.get("upload_url") || config.uploadUrl).replace(/\/+$/, "");
  }
  return config;
}

const databaseDir = databaseFolder(process.env.PG_DATABASE_URL);
const storage = storageConfig(process.env.STORAGE_URL);
const filesDir = path.join(storage.folder, "files");
// Ids are generated here, never taken from a request, so no request can name
// a file outside the folder.
const fileKey = /^[0-9]{13}-[0-9a-f]{16}$/;
const noteId = /^[1-9][0-9]{0,17}$/;

const schema = `
  CREATE TABLE IF NOT EXISTS notes (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    text text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
  );
  CREATE TABLE IF NOT EXISTS files (
    key text PRIMARY KEY,
    name text NOT NULL,
    content_type text NOT NULL,
    size bigint NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now()
  );
  CREATE TABLE IF NOT EXISTS server_starts (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    started_at timestamptz NOT NULL DEFAULT now()
  );
`;

const noteColumns = `id::text AS id, text, created_at AS "createdAt"`;

function toNote(row) {
  return { id: row.id, text: row.text, createdAt: row.createdAt.toISOString() };
}

function readBody(request, limit) {
  return new Promise((resolve, reject) => {
    let size = 0;
    const chunks = [];
    request.on("data", (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(Object.assign(new Error("body too large"), { status: 413 }));
        request.destroy();
        return;
      }
      chunks.push(chunk);
    });
    request.on("end", () => resolve(Buffer.concat(chunks)));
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

async function openDatabase() {
  const started = Date.now();
  // PGlite creates the data folder itself but not its parents.
  await fs.mkdir(path.dirname(databaseDir), { recursive: true });
  let created = true;
  try {
    await fs.access(path.join(databaseDir, "PG_VERSION"));
    created = false;
  } catch {
    // No database yet: PGlite makes one.
  }
  const db = await PGlite.create(databaseDir);
  await db.exec(schema);
  await db.query("INSERT INTO server_starts DEFAULT VALUES");
  const { rows } = await db.query("SELECT count(*)::int AS starts FROM server_starts");
  console.log(
    `pglite server: database ${created ? "created" : "opened"} at ${databaseDir} in ${Date.now() - started} ms`,
  );
  return { db, starts: rows[0].starts };
}

const { db, starts } = await openDatabase();
const dashboard = await fs.readFile(path.join(here, "dashboard.html"));

async function addNote(text) {
  const { rows } = await db.query(`INSERT INTO notes (text) VALUES ($1) RETURNING ${noteColumns}`, [text]);
  return toNote(rows[0]);
}

async function listNotes() {
  const { rows } = await db.query(`SELECT ${noteColumns} FROM notes ORDER BY created_at DESC, id DESC`);
  return rows.map(toNote);
}

async function deleteNote(id) {
  if (!noteId.test(id)) return false;
  const { affectedRows } = await db.query("DELETE FROM notes WHERE id = $1::bigint", [id]);
  return affectedRows > 0;
}

async function storeFile(request, name) {
  const bytes = await readBody(request, maxUpload);
  const key = `${Date.now()}-${crypto.randomBytes(8).toString("hex")}`;
  const contentType = request.headers["content-type"] || "application/octet-stream";
  await fs.mkdir(filesDir, { recursive: true });
  // The file is complete on disk before the database names it.
  const file = path.join(filesDir, key);
  const handle = await fs.open(file, "wx");
  try {
    await handle.writeFile(bytes);
    await handle.sync();
  } finally {
    await handle.close();
  }
  await db.query("INSERT INTO files (key, name, content_type, size) VALUES ($1, $2, $3, $4)", [
    key,
    name,
    contentType,
    bytes.length,
  ]);
  return { key, name, contentType, size: bytes.length, url: `${storage.baseUrl}/${key}` };
}

async function sendFile(response, key) {
  if (!fileKey.test(key)) return sendJson(response, 404, { error: "no such file" });
  const { rows } = await db.query(
    'SELECT content_type AS "contentType", size::text AS size FROM files WHERE key = $1',
    [key],
  );
  if (rows.length === 0) return sendJson(response, 404, { error: "no such file" });
  response.writeHead(200, { "Content-Type": rows[0].contentType, "Content-Length": rows[0].size });
  await new Promise((resolve, reject) => {
    createReadStream(path.join(filesDir, key)).on("error", reject).on("end", resolve).pipe(response);
  });
}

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
    return sendJson(response, 200, { server: "pglite", starts, databaseDir, storageDir: storage.folder });
  }
  if (url.pathname === "/api/v1/notes" && method === "GET") {
    return sendJson(response, 200, { notes: await listNotes() });
  }
  if (url.pathname === "/api/v1/notes" && method === "POST") {
    let text;
    try {
      text = JSON.parse((await readBody(request, maxNoteBody)).toString("utf8")).text;
    } catch (error) {
      return sendJson(response, error.status ?? 400, { error: "expected a JSON body with a text" });
    }
    if (typeof text !== "string" || text.trim() === "") {
      return sendJson(response, 400, { error: "a note needs some text" });
    }
    return sendJson(response, 201, await addNote(text.trim()));
  }
  const note = /^\/api\/v1\/notes\/([^/]+)$/.exec(url.pathname);
  if (note && method === "DELETE") {
    if (!(await deleteNote(decodeURIComponent(note[1])))) return sendJson(response, 404, { error: "no such note" });
    response.writeHead(204);
    return response.end();
  }
  if (url.pathname === storage.uploadUrl && method === "POST") {
    const name = url.searchParams.get("name") || "upload";
    try {
      return sendJson(response, 201, await storeFile(request, name));
    } catch (error) {
      if (error.status) return sendJson(response, error.status, { error: error.message });
      throw error;
    }
  }
  if (url.pathname.startsWith(`${storage.baseUrl}/`) && method === "GET") {
    return sendFile(response, url.pathname.slice(storage.baseUrl.length + 1));
  }
  return sendJson(response, 404, { error: "not found" });
}

const server = http.createServer((request, response) => {
  const started = Date.now();
  response.on("finish", () => {
    const took = Date.now() - started;
    console.log(`${new Date().toISOString()} ${request.method} ${request.url} ${response.statusCode} ${took}ms`);
  });
  route(request, response).catch((error) => {
    console.error(`pglite server: ${request.method} ${request.url} failed: ${error.stack ?? error}`);
    if (!response.headersSent) sendJson(response, 500, { error: "internal error" });
    else response.destroy();
  });
});

server.on("error", (error) => {
  console.error(`pglite server: ${error.message}`);
  process.exit(1);
});
server.listen(port, host, () => {
  console.log(`pglite server listening on http://${host}:${port} (start ${starts})`);
});

// The shell stops its server with SIGKILL, and every acknowledged commit
// survives that; an orderly close is for a server run by hand.
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    server.close();
    db.close().finally(() => process.exit(0));
  });
}
