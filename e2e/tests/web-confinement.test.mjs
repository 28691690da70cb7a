// The web content's confinement: the window's web process runs in mount,
// pid and network namespaces of its own while the boot page, the bridge, the
// server start and the framed dashboard work; where bubblewrap cannot create
// them, the program runs the content unconfined and says why.
//
// The engine runs bubblewrap from the fixed path it was built with; the
// program's probe runs the bwrap its search path names. A failing stand-in
// early on PATH therefore makes the probe fail while the engine's own file
// stays as it is, which is exactly what a system without user namespaces
// looks like to the program.

import test from "node:test";
import assert from "node:assert/strict";
import { readFile, readlink, writeFile, mkdir } from "node:fs/promises";
import path from "node:path";

import { launch, taggedProcesses, waitFor } from "../lib/harness.mjs";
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

test("the window's web process runs in namespaces of its own, and the page works as before", async (t) => {
  const { sandbox, program, output } = await launchToDashboard(t);

  const shell = await namespaces(program);
  const web = await waitFor(async () => (await webProcesses(sandbox.tag)).at(0), { what: "the web process" });
  const own = await namespaces(web);
  for (const kind of NAMESPACES) {
    assert.notEqual(own[kind], shell[kind], `the web process shares the shell's ${kind} namespace`);
  }
  assert.doesNotMatch(output.stderr, /unconfined/);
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
    `[corvanta-desktop] The web content runs unconfined: bubblewrap cannot create its namespaces here (${refusal})`,
  ]);
  const shell = await namespaces(program);
  const web = await waitFor(async () => (await webProcesses(sandbox.tag)).at(0), { what: "the web process" });
  assert.deepEqual(await namespaces(web), shell);
});
