// The update road as a user of the .deb travels it: the package of one
// release installed with dpkg, the installed program finding the next
// release on its feed, and the package it downloads replacing itself, the
// program starting again from the new /usr/bin/corvanta-desktop. A package
// whose bytes changed after it was signed installs nothing. The packages
// carry the PGlite example server: before the install the program keeps a
// copy of the knowledge base, which holds the notes written in the older
// release and opens with PGlite alone, and the newer release's server starts
// on the same data and has the notes.
//
//   CORVANTA_E2E_RELEASES=<folder> e2e/run.sh <build dir> e2e/package/release-road.test.mjs
//
// The folder holds the two .debs that e2e/package/build-releases.sh makes
// from this tree (`make test-package` runs it): test packages with the
// update road's feed and key, carrying the automation build so that
// WebDriver can drive the installed program. The feed is served on this
// machine with a test CA (fixtures/update-road.mjs); /usr/bin/pkexec is its
// stand-in, laid over /usr/bin in the program's own mount namespace, where
// the update's /usr/bin/corvanta-desktop lands too (the test reads it through
// the new copy's /proc/<pid>/root). Needs root; refuses to touch a machine
// that has the package installed already and removes what it installed even
// when it fails.

import test from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { access, mkdtemp, readFile, readdir, rm, stat } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";

import {
  attachDriver,
  findProgramProcesses,
  fixturesDir,
  isAlive,
  launch,
  processArguments,
  waitFor,
} from "../lib/harness.mjs";
import { accessibleWindows, activateMenuItem, enableAccessibility, pressButton } from "../lib/a11y.mjs";
import { waitForElement } from "../lib/boot-page.mjs";
import { elementCentre, pointer } from "../lib/input.mjs";
import { invoke, waitForHealthyStatus } from "../lib/page.mjs";
import { PGLITE_SERVER_PACKAGE } from "../lib/server-package.mjs";
import { installOfferedUpdate, updateControl, waitForControl } from "../lib/update-control.mjs";
import { waitForWindow } from "../lib/x11.mjs";
import { signPackage, standInsForSystem, startReleaseHost } from "../fixtures/update-road.mjs";
import { PACKAGE, installDeb, packageInstalled, packageStatus, runOk } from "./dpkg.mjs";

const OLD = "0.72.0+202609230626";
const NEW = "0.73.0+202610010000";
const PROGRAM = "/usr/bin/corvanta-desktop";
const ABOUT_TITLE = "About Corvanta Desktop";
const releases = process.env.CORVANTA_E2E_RELEASES;
const debOf = (version) => path.join(releases, `${PACKAGE}_${version}_amd64.deb`);
const NOTES_API = "http://127.0.0.1:15419/api/v1/notes";

/** Writes a note through the server's API: the note as the server answers it. */
async function writeNote(text) {
  const response = await fetch(NOTES_API, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ text }),
  });
  assert.equal(response.status, 201, await response.clone().text());
  return response.json();
}

/** The notes the server on the port has, as { id, text }, oldest first. */
async function serverNotes() {
  const { notes } = await fetch(NOTES_API).then((response) => response.json());
  return notes.map(({ id, text }) => ({ id, text })).sort((a, b) => Number(a.id) - Number(b.id));
}

/** The notes of a PGlite database folder, read by PGlite alone in a process of its own. */
async function notesInDatabase(folder) {
  const { stdout } = await promisify(execFile)(
    process.execPath,
    [path.join(fixturesDir, "pglite-notes.mjs"), PGLITE_SERVER_PACKAGE, folder],
    { timeout: 120_000 },
  );
  return JSON.parse(stdout);
}

/** The time in a copy's name, "<version>-20261001T120000Z", in milliseconds since the epoch. */
function copyTime(name, version) {
  assert.ok(name.startsWith(`${version}-`), `${name} is named after the version ${version}`);
  const time = name.slice(version.length + 1);
  assert.match(time, /^\d{8}T\d{6}Z$/, `${name} ends in a UTC time`);
  return Date.parse(time.replace(/^(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)Z$/, "$1-$2-$3T$4:$5:$6Z"));
}

/**
 * The menu's "Check for Updates..." until the control offers the feed's
 * release. The page's own first check may have found it already, and the
 * menu would then install it rather than check.
 */
async function checkUntilOffered(driver, sandbox, program) {
  if ((await updateControl(driver))?.status !== "available") {
    await activateMenuItem(sandbox, program, "Help", "Check for Updates...");
  }
  return waitForControl(driver, "available", { timeout: 60_000 });
}

/** What the About box of the program `pid` shows; it is closed again afterwards. */
async function aboutTexts(sandbox, pid) {
  await activateMenuItem(sandbox, pid, "Help", "About");
  const about = await waitFor(
    async () => (await accessibleWindows(sandbox, pid)).find((window) => window.name === ABOUT_TITLE),
    { what: "the About box" },
  );
  await pressButton(sandbox, pid, ABOUT_TITLE, "Close");
  return about.texts;
}

/** The program file as the package holds it. */
async function packagedProgram(t, deb) {
  const root = await mkdtemp(path.join(os.tmpdir(), "corvanta-release-"));
  t.after(() => rm(root, { recursive: true, force: true }));
  await runOk("dpkg-deb", ["-x", deb, root]);
  return readFile(path.join(root, PROGRAM));
}

const skip =
  (!releases && "CORVANTA_E2E_RELEASES names no folder of release packages (run `make test-package`)") ||
  (process.getuid() !== 0 && "installing a package needs root");

test("the installed release finds the next one on its feed, refuses it tampered, and installs it signed, keeping the knowledge base", { skip }, async (t) => {
  assert.ok(!(await packageInstalled()), `${PACKAGE} is installed already; the test leaves that installation alone`);
  await installDeb(t, debOf(OLD));
  assert.deepEqual(await packageStatus(), { status: "install ok installed", version: OLD });

  const newBytes = await readFile(debOf(NEW));
  // The same length, one byte different, under the genuine signature.
  const tampered = Buffer.from(newBytes);
  tampered[tampered.length >> 1] ^= 0x5a;

  let host;
  let pkexecLog;
  // A user who never ran it: a fresh home, the data in its default place.
  const { driver, sandbox, program, output } = await launch(t, {
    env: { CORVANTA_DATA_DIR: undefined },
    before: async (box) => {
      await enableAccessibility(box);
      host = await startReleaseHost(t, {
        version: NEW,
        packageBytes: tampered,
        signature: await signPackage(box.dirs.root, newBytes),
      });
      pkexecLog = path.join(box.dirs.root, "pkexec.log");
      Object.assign(box.env, host.programEnv);
    },
    program: () => PROGRAM,
    usrBin: (box) => standInsForSystem(path.join(box.dirs.root, "usr-bin"), { log: pkexecLog }),
  });
  const id = await waitForWindow();
  // A first start creates the database, which takes a while on a busy machine.
  await waitForHealthyStatus(driver, { timeout: 120_000 });
  assert.equal((await invoke(driver, "plugin:app|version")).value, OLD);
  const args = await processArguments(program);
  // The knowledge base the update has to keep.
  const written = [];
  for (const text of ["Written in 0.72.0", "The last note before the update"]) {
    const { id: noteId } = await writeNote(text);
    written.push({ id: noteId, text });
  }
  const data = path.join(sandbox.dirs.home, ".corvanta", "data");
  let installStarted;
  let restarted;
  let newDriver;

  await t.test("a package changed after signing is refused before it is installed", async () => {
    const offered = await checkUntilOffered(driver, sandbox, program);
    assert.equal(offered.meta, `Version ${NEW}`);
    await waitForElement(driver, ".desktop-update-button");
    await pointer.click(await elementCentre(driver, id, ".desktop-update-button"));

    await waitForControl(driver, "error", { timeout: 60_000 });
    await assert.rejects(readFile(pkexecLog), "the install never ran");
    assert.deepEqual(await packageStatus(), { status: "install ok installed", version: OLD });
    assert.equal(await isAlive(program), true, "the program carries on");
    assert.deepEqual(await findProgramProcesses(sandbox.tag, PROGRAM), [program], "and it did not restart");
  });

  await t.test("the signed package replaces the installed program, which starts again as the new release", async () => {
    host.servePackage(newBytes);
    // The control still shows the failure; a check from the menu starts afresh.
    await checkUntilOffered(driver, sandbox, program);
    installStarted = Date.now();
    restarted = await installOfferedUpdate(driver, id, { sandbox, exe: PROGRAM, pid: program, timeout: 120_000 });

    // dpkg installed the downloaded package, and it holds what the release's package holds.
    assert.deepEqual(await packageStatus(), { status: "install ok installed", version: NEW });
    const pkexec = (await readFile(pkexecLog, "utf8")).trim().split("\n");
    // Root's script was handed the program's pid, then the system's dpkg.
    assert.deepEqual(pkexec.slice(1, 3), ["/bin/sh", "-c"], pkexec.join("\n"));
    assert.deepEqual([pkexec[5], ...pkexec.slice(8)], [String(program), "/usr/bin/dpkg", "-i"], pkexec.join("\n"));
    const inItsNamespace = ["--mount", `--target=${restarted}`, "--"];
    const verified = await runOk("nsenter", [...inItsNamespace, "dpkg", "--verify", PACKAGE]);
    assert.deepEqual(verified.trim(), "", "installed files match the package");

    // The new copy runs the file now at /usr/bin/corvanta-desktop, which is the new release's.
    const newFile = `/proc/${restarted}/root${PROGRAM}`;
    assert.equal((await stat(`/proc/${restarted}/exe`)).ino, (await stat(newFile)).ino);
    const installed = await readFile(newFile);
    assert.ok(installed.equals(await packagedProgram(t, debOf(NEW))), `${PROGRAM} is the one of ${NEW}`);
    assert.ok(installed.includes(NEW) && !installed.includes(OLD), `${PROGRAM} carries the version ${NEW}`);
    assert.deepEqual(await processArguments(restarted), args);

    // ...and says so: in its About box and to its page.
    await waitForWindow();
    const texts = await aboutTexts(sandbox, restarted);
    assert.ok(texts.includes("0.73.0(202610010000)"), JSON.stringify(texts));
    newDriver = await attachDriver(sandbox, restarted);
    assert.equal((await invoke(newDriver, "plugin:app|version")).value, NEW);
  });

  await t.test("the notes written before the update are in its copy, which PGlite opens alone; the new server has them", async () => {
    // One copy, though the tampered package came first: no copy for an install that cannot happen.
    const copies = await readdir(path.join(data, "backups"));
    assert.equal(copies.length, 1, copies.join(", "));
    const taken = copyTime(copies[0], OLD);
    const sinceInstall = taken - Math.floor(installStarted / 1000) * 1000;
    assert.ok(sinceInstall >= 0 && taken <= Date.now(), `${copies[0]} is named by the time of the install`);
    const copy = path.join(data, "backups", copies[0]);
    assert.ok(output.stderr.includes(`Kept a copy of the knowledge base before the update in ${copy} (`), output.stderr);
    assert.equal(JSON.parse(await readFile(path.join(copy, "corvanta-backup.json"), "utf8")).version, OLD);
    await assert.rejects(access(path.join(copy, "sidecar.log")), "the server's log stays out");

    // The new release's server opens the data the old one wrote, notes and all.
    await waitForHealthyStatus(newDriver, { timeout: 120_000 });
    assert.deepEqual(await serverNotes(), written);

    // The copy is a database in its own right: PGlite alone, no server, lists the notes.
    assert.deepEqual(await notesInDatabase(path.join(copy, "pgdata")), written);
  });
});
