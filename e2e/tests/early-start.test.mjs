// The program starts its server as soon as it is the running copy, before its
// web engine and window are made, not when the boot page asks: the server and
// the web engine come up together, and the page's own start request finds the
// server already on its way.

import test from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { readFile, readdir } from "node:fs/promises";
import { promisify } from "node:util";
import path from "node:path";

import { createSandbox, launch, processExecutable, programs, serverIsHealthy, sleep, waitFor } from "../lib/harness.mjs";
import { invoke, waitForHealthyStatus } from "../lib/page.mjs";
import { waitForFrame } from "../lib/boot-page.mjs";
import { programWithServerPackage } from "../lib/server-package.mjs";

/** Whether the build under test starts the server early (CORVANTA_EARLY_START, on unless turned off). */
async function earlyStartBuilt() {
  const cache = await readFile(path.join(process.env.CORVANTA_E2E_BUILD, "CMakeCache.txt"), "utf8").catch(() => "");
  return !/^CORVANTA_EARLY_START:BOOL=(OFF|0|FALSE|NO)$/im.test(cache);
}

test("the server is spawned before the page asks for it, and the page's start answers that server", async (t) => {
  let launches;
  const { driver } = await launch(t, {
    program: async (box) => {
      launches = path.join(box.dirs.root, "launches");
      // Each launch notes when its process began, as wall-clock time: the
      // start time in its stat (field 22, in ticks of 1/100 s after boot)
      // against the time since boot. Its script may begin much later, as the
      // server gives way to the window while it starts.
      const stamped = [
        'import { appendFileSync, readFileSync } from "node:fs";',
        'const ticks = Number(readFileSync("/proc/self/stat", "utf8").split(") ")[1].split(" ")[19]);',
        'const uptime = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);',
        "const began = Math.round(Date.now() - (uptime - ticks / 100) * 1000);",
        `appendFileSync(${JSON.stringify(launches)}, \`\${began}\\n\`);`,
        'await import("./index.mjs");',
        "",
      ].join("\n");
      return (await programWithServerPackage(box, stamped)).exe;
    },
  });
  await waitForFrame(driver);

  // The page sends its start request from its module script, and a module
  // script runs only once the document is parsed: the moment the document
  // became interactive comes before that request.
  const interactive = await driver.executeScript(
    `const [navigation] = performance.getEntriesByType("navigation");
     return navigation ? performance.timeOrigin + navigation.domInteractive : performance.timing.domInteractive;`,
  );
  assert.ok(interactive > 0, "the page tells when it became interactive");
  const stamps = (await readFile(launches, "utf8")).trim().split("\n").map(Number);
  assert.equal(stamps.length, 1, "one server was launched");
  t.diagnostic(`the server began ${Math.round(interactive - stamps[0])} ms before the page could ask`);
  if (await earlyStartBuilt()) {
    assert.ok(stamps[0] < interactive, `the server began at ${stamps[0]}, the page could ask from ${interactive}`);
  } else {
    // Built with the early start off, the server starts when the page asks.
    assert.ok(stamps[0] > interactive, `the server began at ${stamps[0]}, before the page asked at ${interactive}`);
  }

  // The page got the running server, and so does any later start request.
  const status = await waitForHealthyStatus(driver);
  const again = await invoke(driver, "start_corvanta_sidecar");
  assert.equal(again.ok, true, again.error);
  assert.deepEqual(
    { pid: again.value.pid, launchMode: again.value.launchMode, healthy: again.value.healthy },
    { pid: status.pid, launchMode: "managed", healthy: true },
  );
  assert.equal((await readFile(launches, "utf8")).trim().split("\n").length, 1, "still one launch");
});

/** setpriv's arguments that run a command as the unprivileged user nobody, with none of root's groups. */
const AS_NOBODY = ["--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"];

test("an unprivileged user's early-start server gives way to the window until the page asks for it", async (t) => {
  const sandbox = await createSandbox(t);
  const started = path.join(sandbox.dirs.root, "started.json");
  // The server listens only once its scheduling group (its session's
  // autogroup) is back at nice 0: then the page's start request, not the end
  // of the start, has raised it.
  const script = [
    'import { readFileSync, writeFileSync } from "node:fs";',
    'const nice = () => readFileSync("/proc/self/autogroup", "utf8").match(/ nice (-?\\d+)/)[1];',
    'while (nice() !== "0") await new Promise((resolve) => setTimeout(resolve, 10));',
    `writeFileSync(${JSON.stringify(started)}, JSON.stringify({ uid: process.getuid() }));`,
    'await import("./index.mjs");',
    "",
  ].join("\n");
  const { exe } = await programWithServerPackage(sandbox, script, { source: programs.shipped });

  // The user's own folders, bus and X authority: nothing of root's.
  const run = promisify(execFile);
  const bus = path.join(sandbox.dirs.root, "user-bus");
  const env = { DBUS_SESSION_BUS_ADDRESS: `unix:path=${bus}` };
  if (process.env.XAUTHORITY) {
    env.XAUTHORITY = path.join(sandbox.dirs.root, "xauthority");
    await run("xauth", ["-f", process.env.XAUTHORITY, "extract", env.XAUTHORITY, process.env.DISPLAY]);
  }
  await run("chown", ["-R", "nobody:nogroup", sandbox.dirs.root]);
  sandbox.spawn("setpriv", [...AS_NOBODY, "dbus-daemon", "--session", "--nofork", `--address=unix:path=${bus}`]);
  await waitFor(() => existsSync(bus), { what: "the user's session bus" });

  // The server's group as the program's child, read from outside while the
  // program starts: each nice value in the order they came.
  const program = sandbox.spawn("setpriv", [...AS_NOBODY, exe], { env });
  const seen = [];
  let server;
  const deadline = Date.now() + 60_000;
  while (!(existsSync(started) && (await serverIsHealthy()))) {
    if (!program.running) assert.fail(`the program ended: ${program.stderr}`);
    if (Date.now() > deadline) assert.fail(`the server did not answer; its group's nice values: ${seen}`);
    server ??= await serverOf(program.pid);
    const nice = server && (await readFile(`/proc/${server}/autogroup`, "utf8").catch(() => "")).match(/ nice (-?\d+)/);
    if (nice && seen.at(-1) !== nice[1]) seen.push(nice[1]);
    await sleep(5);
  }
  assert.notEqual(JSON.parse(await readFile(started, "utf8")).uid, 0, "the server runs unprivileged");
  if (await earlyStartBuilt()) {
    // A first reading of 0, in the moment between the spawn and the
    // lowering, is no fault.
    const fromLowering = seen[0] === "0" ? seen.slice(1) : seen;
    assert.deepEqual(fromLowering, ["19", "0"], "lowered at its start, raised when the page asked");
  } else {
    assert.deepEqual(seen, ["0"], "a start the page asked for is never lowered");
  }
  // Healthy, it keeps the default share.
  assert.match(await readFile(`/proc/${server}/autogroup`, "utf8"), / nice 0\n/);
  assert.doesNotMatch(program.stderr, /priority/, "no line about the priority");
});

/** The child of `pid` (of any of its threads) that runs node, the server's runtime, once there is one. */
async function serverOf(pid) {
  for (const task of await readdir(`/proc/${pid}/task`).catch(() => [])) {
    const children = await readFile(`/proc/${pid}/task/${task}/children`, "utf8").catch(() => "");
    for (const child of children.trim().split(" ").filter(Boolean)) {
      if ((await processExecutable(child)) === process.execPath) return Number(child);
    }
  }
  return undefined;
}
