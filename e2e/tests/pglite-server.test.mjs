// The program with the example server that keeps its data in PGlite, the
// shape of the real server: it listens only once its database is open, which
// takes seconds on a first start. Notes written through the framed dashboard
// must outlive every way the program ends: the window closed (the server is
// stopped with SIGKILL), the program itself killed (the kernel ends its server,
// and the next start launches a server of its own), and the restart request.

import test from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";

import {
  SERVER_PORT,
  attachDriver,
  findProgramProcesses,
  isAlive,
  isListening,
  launch,
  waitFor,
} from "../lib/harness.mjs";
import { DASHBOARD_URL, bootPanel, framedDocument, waitForFrame, waitForPanel } from "../lib/boot-page.mjs";
import { elementCentre, elementRect, keyboard, pointer, toScreen } from "../lib/input.mjs";
import { invoke, pageFetch, waitForHealthyStatus } from "../lib/page.mjs";
import { PGLITE_SERVER_PACKAGE, programBesidePackage } from "../lib/server-package.mjs";
import { sidecarLog, sidecarLogPath } from "../lib/servers.mjs";
import { closeWindow, waitForWindow } from "../lib/x11.mjs";

// A first start creates the database; on a busy machine that alone has taken
// tens of seconds. This only keeps a broken run from hanging.
const START_TIMEOUT = 90_000;

/** The package's modules and runtime link come from the set-up (scripts/install-deps.sh). */
function assertPackageSetUp() {
  for (const part of ["node_modules/@electric-sql/pglite/package.json", "bin/node"]) {
    assert.ok(
      existsSync(path.join(PGLITE_SERVER_PACKAGE, part)),
      `${PGLITE_SERVER_PACKAGE}/${part} is missing: run scripts/install-deps.sh`,
    );
  }
}

/** Starts a copy of the program whose server package is the PGlite server; `exe` reuses a copy made before. */
function launchWithPglite(t, { sandbox, exe, freeServerPort } = {}) {
  return launch(t, {
    sandbox,
    freeServerPort,
    program: async (box) => exe ?? (await programBesidePackage(box, PGLITE_SERVER_PACKAGE)),
  });
}

/** The server's own line about its database, such as "database created at … in 2650 ms". */
async function databaseLine(sandbox) {
  return (await sidecarLog(sandbox)).split("\n").find((line) => line.includes("pglite server: database")) ?? null;
}

/** Runs `fn` inside the dashboard's frame, back on the boot page afterwards. */
async function inDashboard(driver, fn) {
  const { frame } = await waitForFrame(driver, { timeout: START_TIMEOUT });
  const framed = await framedDocument(driver, frame);
  assert.deepEqual(framed, { href: DASHBOARD_URL, title: "Corvanta notes", heading: "Notes" });
  await driver.switchTo().frame(frame);
  try {
    return await fn();
  } finally {
    await driver.switchTo().defaultContent();
  }
}

/** The notes the framed dashboard lists, newest first, once it has loaded them. */
function shownNotes(driver) {
  return inDashboard(driver, () =>
    waitFor(
      () =>
        driver.executeScript(
          `const list = document.getElementById("notes");
           if (list.querySelector("li") === null) return null;
           return [...list.querySelectorAll(".note-text")].map((note) => note.textContent);`,
        ),
      { what: "the dashboard's notes" },
    ),
  );
}

/** The screen point at the centre of the element `selector` of the framed dashboard. */
async function dashboardPoint(driver, selector) {
  const { frame } = await waitForFrame(driver);
  const frameRect = await elementRect(driver, "iframe.corvanta-frame");
  const border = await driver.executeScript("return { x: arguments[0].clientLeft, y: arguments[0].clientTop };", frame);
  const inner = await inDashboard(driver, () =>
    driver.executeScript(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`,
      selector,
    ),
  );
  return toScreen(await waitForWindow(), { x: frameRect.x + border.x + inner.x, y: frameRect.y + border.y + inner.y });
}

/** Types a note into the framed dashboard and adds it, with the pointer and keys a user has. */
async function writeNote(driver, text) {
  await pointer.click(await dashboardPoint(driver, "#note-text"));
  await keyboard.type(text);
  await pointer.click(await dashboardPoint(driver, "#add-note"));
  await inDashboard(driver, () =>
    waitFor(
      () =>
        driver.executeScript(
          `return [...document.querySelectorAll("#notes .note-text")]
             .some((note) => note.textContent === arguments[0]);`,
          text,
        ),
      { what: `the note "${text}" in the list` },
    ),
  );
}

test("a first start shows the starting panel until the database exists; notes outlive closing the window", async (t) => {
  assertPackageSetUp();
  const { driver, sandbox, program, exe } = await launchWithPglite(t);

  // Each look reads the page first and the server's log second, so a frame
  // seen in a look was there before the log was read.
  const looks = [];
  await waitFor(
    async () => {
      const page = await driver.executeScript(
        `return { frame: document.querySelector("iframe.corvanta-frame") !== null,
                  heading: document.querySelector(".boot-panel h2")?.textContent ?? null };`,
      );
      const database = (await databaseLine(sandbox)) !== null;
      looks.push({ ...page, database, listening: await isListening(SERVER_PORT) });
      return page.frame;
    },
    { timeout: START_TIMEOUT, interval: 100, what: "the dashboard's frame" },
  );
  t.diagnostic(`first start: ${await databaseLine(sandbox)}`);
  assert.match(await databaseLine(sandbox), /database created at /, "a first start creates the database");
  assert.ok(
    looks.some((look) => look.heading === "Starting Corvanta" && !look.database && !look.listening),
    `the starting panel showed while the database was being made: ${JSON.stringify(looks.slice(0, 3))}`,
  );
  assert.deepEqual(
    looks.filter((look) => look.frame && !look.database),
    [],
    "the frame came only after the database was open",
  );
  assert.deepEqual(
    looks.filter((look) => look.heading !== null && look.heading !== "Starting Corvanta"),
    [],
    "no other panel on the way (a failure, say)",
  );
  assert.equal(await bootPanel(driver), null);

  const { pid: server } = await waitForHealthyStatus(driver);
  await writeNote(driver, "written on the first start");
  await writeNote(driver, "and a second one");
  // A file through the server's upload route lands in the storage folder.
  const uploaded = await inDashboard(driver, () =>
    pageFetch(driver, "/api/storage/upload?name=hello.txt", {
      method: "POST",
      body: "a file kept by the server",
      headers: { "Content-Type": "text/plain" },
    }),
  );
  assert.equal(uploaded.status, 201, uploaded.text);
  const { key, url } = JSON.parse(uploaded.text);
  const stored = path.join(sandbox.dirs.corvantaData, "storage", "files", key);
  assert.ok(existsSync(stored), "the file is in the storage folder");

  await closeWindow(await waitForWindow());
  await waitFor(async () => !(await isAlive(program)), { what: "the program to exit" });
  assert.equal(await isAlive(server), false, "closing the window stopped the server");

  const again = await launchWithPglite(t, { sandbox, exe });
  assert.deepEqual(await shownNotes(again.driver), ["and a second one", "written on the first start"]);
  t.diagnostic(`second start: ${await databaseLine(sandbox)}`);
  assert.match(await databaseLine(sandbox), /database opened at /, "the second start opens the same database");
  assert.equal((await waitForHealthyStatus(again.driver)).launchMode, "managed");
  const file = await inDashboard(again.driver, () => pageFetch(again.driver, url));
  assert.deepEqual({ status: file.status, text: file.text }, { status: 200, text: "a file kept by the server" });
});

test("a killed program takes its server with it; the next start launches its own, with the notes intact", async (t) => {
  assertPackageSetUp();
  const { driver, sandbox, program, exe } = await launchWithPglite(t);
  const { pid: server } = await waitForHealthyStatus(driver, { timeout: START_TIMEOUT });
  await writeNote(driver, "written before the program was killed");

  process.kill(program, "SIGKILL");
  await waitFor(async () => !(await isAlive(program)), { what: "the program to end" });
  await waitFor(async () => !(await isAlive(server)) && !(await isListening(SERVER_PORT)), {
    what: "the server to end with the program and the port to be free",
  });

  const again = await launchWithPglite(t, { sandbox, exe });
  assert.deepEqual(await shownNotes(again.driver), ["written before the program was killed"]);
  const status = await waitForHealthyStatus(again.driver);
  assert.equal(status.launchMode, "managed");
  assert.notEqual(status.pid, server);
  assert.match(await databaseLine(sandbox), /database opened at /, "the new server opened the same database");
});

test("after the restart request the new copy starts the server again and shows the notes", async (t) => {
  assertPackageSetUp();
  const { driver, sandbox, program, exe } = await launchWithPglite(t);
  const { pid: server } = await waitForHealthyStatus(driver, { timeout: START_TIMEOUT });
  await writeNote(driver, "written before the restart");

  assert.deepEqual(await invoke(driver, "request_desktop_restart"), { ok: true, value: null, json: "null" });
  await waitFor(async () => !(await isAlive(program)), { what: "the old copy to end" });
  assert.equal(await isAlive(server), false, "the restart stopped the managed server");
  const successor = await waitFor(
    async () => (await findProgramProcesses(sandbox.tag, exe)).find((pid) => pid !== program),
    { what: "the new copy of the program" },
  );

  const restarted = await attachDriver(sandbox, successor);
  assert.deepEqual(await shownNotes(restarted), ["written before the restart"]);
  const status = await waitForHealthyStatus(restarted);
  assert.equal(status.launchMode, "managed");
  assert.notEqual(status.pid, server, "a new server runs on the same database");
});

test("a server killed under the dashboard shows its exit over the frame; Retry brings back the dashboard and its notes", async (t) => {
  assertPackageSetUp();
  const { driver, sandbox } = await launchWithPglite(t);
  const { pid: server } = await waitForHealthyStatus(driver, { timeout: START_TIMEOUT });
  await writeNote(driver, "written before the server died");

  process.kill(server, "SIGKILL");
  const killed = performance.now();
  const failed = await waitForPanel(driver, "Corvanta is not ready");
  // How soon is the bench's business; this only says what this run saw.
  t.diagnostic(`the failure panel showed ${Math.round(performance.now() - killed)} ms after the kill`);
  const logFile = sidecarLogPath(sandbox);
  assert.match(
    failed.message,
    /^Corvanta sidecar exited with signal: 9 \(SIGKILL\)\. Last log output: [^]*pglite server: database [^]* \(full log: /,
  );
  assert.ok(failed.message.endsWith(`(full log: ${logFile})`), failed.message);
  assert.equal(failed.retry, "Retry");
  assert.equal((await waitForFrame(driver)).attributes.src, DASHBOARD_URL, "the panel covers the frame, which stays");

  await pointer.click(await elementCentre(driver, await waitForWindow(), ".boot-panel .boot-actions button[type=button]"));
  await waitFor(async () => (await bootPanel(driver)) === null, { timeout: START_TIMEOUT, what: "the panel to go" });
  assert.deepEqual(await shownNotes(driver), ["written before the server died"]);
  const status = await waitForHealthyStatus(driver);
  assert.notEqual(status.pid, server, "Retry started a new server on the same database");
});
