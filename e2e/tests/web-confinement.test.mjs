// The web content's confinement: the window's web process runs in mount,
// pid and network namespaces of its own while the boot page, the bridge, the
// server start and the framed dashboard work, and of the user's folders it
// sees only the program's own web data; where bubblewrap cannot create the
// namespaces, the program runs the content unconfined and says why.
//
// The engine runs bubblewrap from the fixed path it was built with; the
// program's probe runs the bwrap its search path names. A failing stand-in
// early on PATH therefore makes the probe fail while the engine's own file
// stays as it is, which is exactly what a system without user namespaces
// looks like to the program.

import test from "node:test";
import assert from "node:assert/strict";
import { access, readFile, readlink, stat, writeFile, mkdir } from "node:fs/promises";
import path from "node:path";

import { buildSetting, launch, taggedProcesses, waitFor } from "../lib/harness.mjs";
import { DASHBOARD_URL, framedDocument, waitForFrame } from "../lib/boot-page.mjs";
import { invoke } from "../lib/page.mjs";
import { entryScripts, programWithServerPackage } from "../lib/server-package.mjs";

const NAMESPACES = ["mnt", "pid", "net"];

async function namespaces(pid) {
  const entries = await Promise.all(NAMESPACES.map(async (kind) => [kind, await readlink(`/proc/${pid}/ns/${kind}`)]));
  return Object.fromEntries(entries);
}

/** The sandbox's WebKit web processes (the kernel cuts the name to 15 characters). */
async function webProcesses(tag) {
  const found = [];
  for (const pid of await taggedProcesses(tag)) {
    const name = await readFile(`/proc/${pid}/comm`, "utf8").catch(() => "");
    if (name.trim() === "WebKitWebProces") found.push(pid);
  }
  return found;
}

/** The program with the sample server beside it, driven until the dashboard shows; answers the fixture. */
async function launchToDashboard(t, options = {}) {
  const fixture = await launch(t, {
    ...options,
    program: async (sandbox) => (await programWithServerPackage(sandbox, entryScripts.sample)).exe,
  });
  const { driver } = fixture;
  assert.deepEqual(await invoke(driver, "plugin:app|name"), {
    ok: true,
    value: "Corvanta Desktop",
    json: '"Corvanta Desktop"',
  });
  const { frame } = await waitForFrame(driver);
  const framed = await framedDocument(driver, frame);
  assert.deepEqual(framed, { href: DASHBOARD_URL, title: "Corvanta notes", heading: "Notes" });
  return fixture;
}

/** Whether `file` exists in the file system as process `pid` sees it. */
async function seenBy(pid, file) {
  return access(`/proc/${pid}/root${file}`).then(
    () => true,
    () => false,
  );
}

test("the window's web process runs in namespaces of its own, and the page works as before", async (t) => {
  const { sandbox, program, output } = await launchToDashboard(t, {
    // Other programs' caches and data beside the program's own.
    before: async (box) => {
      for (const home of [box.dirs.cache, box.dirs.data]) {
        await mkdir(path.join(home, "other-program"), { recursive: true });
        await writeFile(path.join(home, "other-program", "secret"), "not for web content\n");
      }
    },
  });

  const shell = await namespaces(program);
  const web = await waitFor(async () => (await webProcesses(sandbox.tag)).at(0), { what: "the web process" });
  const own = await namespaces(web);
  for (const kind of NAMESPACES) {
    assert.notEqual(own[kind], shell[kind], `the web process shares the shell's ${kind} namespace`);
  }
  assert.doesNotMatch(output.stderr, /unconfined/);

  // The web data folders are named by the application identifier, made for
  // the user alone, and the web process sees the cache folder; of the rest
  // of the cache home, the data home and the server's data directory it sees
  // nothing.
  const identifier = await buildSetting("CORVANTA_APP_IDENTIFIER");
  const webCache = path.join(sandbox.dirs.cache, identifier);
  for (const folder of [path.join(sandbox.dirs.data, identifier), webCache]) {
    assert.equal((await stat(folder)).mode & 0o777, 0o700, folder);
  }
  assert.equal(await seenBy(web, webCache), true, "the web process sees its cache folder");
  const sidecarLog = path.join(sandbox.dirs.corvantaData, "sidecar.log");
  await access(sidecarLog);
  for (const hidden of [
    path.join(sandbox.dirs.cache, "other-program", "secret"),
    path.join(sandbox.dirs.data, "other-program", "secret"),
    sandbox.dirs.corvantaData,
  ]) {
    assert.equal(await seenBy(web, hidden), false, `the web process sees ${hidden}`);
  }
  assert.equal(await seenBy(program, sidecarLog), true, "the program itself sees the data directory");

  // The mount table says the same: of the cache home only the program's own
  // folder is mounted, and nothing of the data directory.
  const mountPoints = (await readFile(`/proc/${web}/mountinfo`, "utf8"))
    .split("\n")
    .filter(Boolean)
    .map((line) => line.split(" ")[4]);
  const within = (folder) => (point) => point === folder || point.startsWith(`${folder}/`);
  assert.ok(mountPoints.includes(webCache), "the cache folder is mounted");
  assert.deepEqual(
    mountPoints.filter((point) => within(sandbox.dirs.cache)(point) && !within(webCache)(point)),
    [],
  );
  assert.deepEqual(mountPoints.filter(within(sandbox.dirs.corvantaData)), []);
});

test("where bubblewrap cannot create its namespaces, the content runs unconfined and the program says why", async (t) => {
  const refusal = "bwrap: No permissions to create new namespace, likely because the kernel does not allow it";
  const { sandbox, program, output } = await launchToDashboard(t, {
    before: async (box) => {
      const bin = path.join(box.dirs.root, "no-namespaces");
      await mkdir(bin);
      await writeFile(path.join(bin, "bwrap"), `#!/bin/sh\necho '${refusal}' >&2\nexit 1\n`, { mode: 0o755 });
      box.env.PATH = `${bin}:${box.env.PATH}`;
    },
  });

  const said = output.stderr.split("\n").filter((line) => line.includes("unconfined"));
  assert.deepEqual(said, [
    "[corvanta-desktop] Web content runs unconfined, with this program's access to the user's files, because " +
      `bubblewrap cannot create its namespaces here (${refusal})`,
  ]);
  const shell = await namespaces(program);
  const web = await waitFor(async () => (await webProcesses(sandbox.tag)).at(0), { what: "the web process" });
  assert.deepEqual(await namespaces(web), shell);
});
