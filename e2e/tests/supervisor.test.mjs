// The local server as the page drives it through the bridge: start, stop,
// status, a server the program did not start (ours, or another user's), one
// an earlier copy left running, a server that leaves processes behind, a slow
// start, and a restart.

import test from "node:test";
import assert from "node:assert/strict";
import { readFile, stat } from "node:fs/promises";
import path from "node:path";

import { By } from "selenium-webdriver";

import {
  SERVER_PORT,
  findProgramProcesses,
  isAlive,
  isListening,
  launch,
  processArguments,
  programs,
  serverIsHealthy,
  waitFor,
} from "../lib/harness.mjs";
import { bootPanel, waitForPanel } from "../lib/boot-page.mjs";
import { invoke, postCommand, recordCommandCalls, waitForHealthyStatus } from "../lib/page.mjs";
import { programWithServerPackage } from "../lib/server-package.mjs";
import {
  sampleServerProcesses,
  sidecarLog,
  sidecarLogPath,
  slowServerEnv,
  startExternalServer,
  startOtherUsersServer,
  startRecordedServer,
} from "../lib/servers.mjs";
import { closeWindow, waitForWindow } from "../lib/x11.mjs";

/** The status record exactly as the program must write it: keys in this order, no white space. */
function statusJson({ running, healthy, pid = null, dataDir, launchMode, error = null }) {
  return JSON.stringify({
    running,
    healthy,
    port: SERVER_PORT,
    pid,
    localUrl: "http://localhost:15419",
    apiUrl: "http://localhost:15419/api/v1",
    dataDir,
    launchMode,
    error,
  });
}

test("start answers the managed server's record, and stop leaves the port free", async (t) => {
  const { driver, sandbox } = await launch(t);
  const dataDir = sandbox.dirs.corvantaData;

  // The boot page has started the server already; another start reuses it.
  const { pid } = await waitForHealthyStatus(driver);
  assert.deepEqual(await sampleServerProcesses(sandbox), [pid], "the record's pid is the server's process");
  const expected = statusJson({ running: true, healthy: true, pid, dataDir, launchMode: "managed" });

  const started = await invoke(driver, "start_corvanta_sidecar");
  assert.equal(started.json, expected);
  // The bridge parses the answer; the wire text itself must be the same bytes.
  const raw = await postCommand(driver, "start_corvanta_sidecar", "{}");
  assert.equal(raw.text, expected);

  const stopped = await invoke(driver, "stop_corvanta_sidecar");
  assert.equal(stopped.json, statusJson({ running: false, healthy: false, dataDir, launchMode: "stopped" }));
  assert.equal(await isAlive(pid), false, "the server process was killed");
  assert.equal(await isListening(SERVER_PORT), false, "the port is free");

  const status = await invoke(driver, "corvanta_sidecar_status");
  assert.equal(status.json, statusJson({ running: false, healthy: false, dataDir, launchMode: "stopped" }));
});

test("a server the program did not start is reported external and outlives the window", async (t) => {
  let external;
  const { driver, sandbox, program } = await launch(t, {
    before: async (box) => (external = await startExternalServer(box)),
  });

  const status = await invoke(driver, "corvanta_sidecar_status");
  assert.equal(
    status.json,
    statusJson({ running: true, healthy: true, dataDir: sandbox.dirs.corvantaData, launchMode: "external" }),
  );
  const stopped = await invoke(driver, "stop_corvanta_sidecar");
  assert.equal(stopped.value.launchMode, "external", "stop leaves a server it did not start alone");
  assert.deepEqual(await sampleServerProcesses(sandbox), [], "nothing was launched");

  await closeWindow(await waitForWindow());
  await waitFor(async () => !(await isAlive(program)), { what: "the program to exit" });
  assert.equal(external.running, true, "the external server still runs");
  assert.equal(await serverIsHealthy(), true, "and still answers");
});

test("another user's server on the port is never framed, the page names the port, and nothing is launched", async (t) => {
  let foreign;
  const { driver, sandbox } = await launch(t, {
    before: async (box) => (foreign = (await startOtherUsersServer(box)).child),
  });
  assert.equal(await serverIsHealthy(), true, "the other user's server answers the health check");

  const panel = await waitForPanel(driver, "Corvanta is not ready");
  assert.equal(
    panel.message,
    "Port 15419 is in use by another user's program on this computer. Corvanta can start once it has ended; then retry.",
  );
  // The status poll keeps asking beside the panel; none of its answers may
  // frame that server.
  await recordCommandCalls(driver);
  const polls = async () =>
    (await driver.executeScript("return window.__e2eCalls")).filter((name) => name === "corvanta_sidecar_status");
  await waitFor(async () => (await polls()).length >= 2, { what: "two status polls to be answered" });
  const framed = await driver.executeScript('return document.querySelector("iframe") !== null');
  assert.equal(framed, false, "nothing is framed");
  const status = await invoke(driver, "corvanta_sidecar_status");
  assert.equal(
    status.json,
    statusJson({ running: false, healthy: false, dataDir: sandbox.dirs.corvantaData, launchMode: "stopped" }),
  );

  assert.deepEqual(await sampleServerProcesses(sandbox), [], "nothing was launched");
  assert.equal(await sidecarLog(sandbox), "", "no launch wrote a log");
  assert.equal(foreign.running, true, "the other user's server was left alone");
});

test("a server that an earlier copy left running, named by its record, is replaced by a managed one", async (t) => {
  let orphan;
  const { driver, sandbox } = await launch(t, { before: async (box) => (orphan = await startRecordedServer(box)) });

  const status = await waitFor(
    async () => {
      const answer = await invoke(driver, "corvanta_sidecar_status");
      return answer.ok && answer.value.healthy && answer.value.launchMode === "managed" && answer.value;
    },
    { timeout: 60_000, what: "a managed server" },
  );
  assert.notEqual(status.pid, orphan.pid);
  assert.equal(await isAlive(orphan.pid), false, "the earlier copy's server was stopped");
  assert.deepEqual(await sampleServerProcesses(sandbox), [status.pid], "only the managed server runs");
  const record = await readFile(path.join(sandbox.dirs.corvantaData, "sidecar.pid"), "utf8");
  assert.equal(record.split(" ")[0], String(status.pid), "the record names the new server");
});

test("a server that leaves a writer behind and exits: bounded message, quick Retry, nothing left at quit", async (t) => {
  // The server starts a process that writes to the log without end, then
  // fails. Every process of either start notes its id.
  let pidsFile, launches;
  const { driver, sandbox, program } = await launch(t, {
    program: async (box) => {
      pidsFile = path.join(box.dirs.root, "pids");
      launches = path.join(box.dirs.root, "launches");
      const script = [
        'import { spawn } from "node:child_process";',
        'import { appendFileSync } from "node:fs";',
        "const writer = spawn(process.execPath, [\"-e\", \"const line = 'background writer '.repeat(40) + '\\\\n'; for (;;) process.stdout.write(line);\"], { stdio: ['ignore', 'inherit', 'inherit'] });",
        `appendFileSync(${JSON.stringify(pidsFile)}, \`\${process.pid}\\n\${writer.pid}\\n\`);`,
        `appendFileSync(${JSON.stringify(launches)}, "launch\\n");`,
        "setTimeout(() => process.exit(1), 500);",
        "",
      ].join("\n");
      return (await programWithServerPackage(box, script)).exe;
    },
  });
  const logFile = sidecarLogPath(sandbox);
  const prefix = "Corvanta sidecar exited with exit status: 1. Last log output: ";
  const suffix = ` (full log: ${logFile})`;
  const assertBounded = (panel) => {
    assert.ok(panel.message.startsWith(prefix), panel.message.slice(0, 200));
    assert.ok(panel.message.endsWith(suffix), panel.message.slice(-200));
    const tail = panel.message.slice(prefix.length, -suffix.length);
    assert.ok([...tail].length <= 2000, `a tail of ${[...tail].length} characters`);
    assert.match(tail, /background writer/);
  };

  assertBounded(await waitForPanel(driver, "Corvanta is not ready"));

  // Retry launches again and answers with the new failure; the limit only
  // keeps a broken run from hanging.
  await driver.findElement(By.css(".boot-panel .boot-actions button[type=button]")).click();
  await waitFor(async () => (await readFile(launches, "utf8")) === "launch\nlaunch\n", {
    timeout: 15_000,
    what: "Retry to launch the server again",
  });
  const again = await waitFor(
    async () => {
      const panel = await bootPanel(driver);
      return panel?.heading === "Corvanta is not ready" && panel.retry === "Retry" && panel;
    },
    { timeout: 15_000, what: "Retry's failure panel" },
  );
  assertBounded(again);

  await closeWindow(await waitForWindow());
  await waitFor(async () => !(await isAlive(program)), { what: "the program to exit" });
  const pids = (await readFile(pidsFile, "utf8")).trim().split("\n").map(Number);
  assert.equal(pids.length, 4, "two starts, each a server and its writer");
  for (const pid of pids) {
    await waitFor(async () => !(await isAlive(pid)), { timeout: 5_000, what: `process ${pid} to be gone` });
  }
  // Nothing writes to the log any more.
  const { size } = await stat(logFile);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal((await stat(logFile)).size, size, "the log stopped growing");
});

test("window commands and the status are answered while a server start is still waiting", async (t) => {
  const { driver, sandbox } = await launch(t, { env: slowServerEnv(6_000) });

  // The boot page's start has spawned the server, which holds back its listen:
  // until the port answers, that start is still waiting.
  await waitFor(async () => (await sampleServerProcesses(sandbox)).length === 1, {
    what: "the server process to be spawned",
  });
  assert.deepEqual(await invoke(driver, "plugin:window|is_maximized", { label: "main" }), {
    ok: true,
    value: false,
    json: "false",
  });
  assert.equal((await invoke(driver, "plugin:app|version")).value, "0.72.0+202609230626");
  // The status does not wait for the start: it tells of the managed child
  // that is not healthy yet.
  const pending = await invoke(driver, "corvanta_sidecar_status");
  assert.equal(pending.ok, true, pending.error);
  assert.equal(pending.value.launchMode, "managed");
  assert.equal(pending.value.running, true);
  assert.equal(pending.value.healthy, false);
  assert.equal(typeof pending.value.pid, "number");
  assert.equal(await isListening(SERVER_PORT), false, "the start was still pending when they were answered");

  // And the start still completes.
  const status = await waitForHealthyStatus(driver);
  assert.equal(status.launchMode, "managed");
});

test("closing the window while the server started with the program is still coming up leaves no process", async (t) => {
  const { sandbox, program } = await launch(t, { env: slowServerEnv(60_000) });
  const [server] = await waitFor(
    async () => {
      const found = await sampleServerProcesses(sandbox);
      return found.length === 1 && found;
    },
    { what: "the server process to be spawned" },
  );
  assert.equal(await isListening(SERVER_PORT), false, "the start is still waiting");

  await closeWindow(await waitForWindow());
  await waitFor(async () => !(await isAlive(program)), { what: "the program to exit" });
  assert.equal(await isAlive(server), false, "the server was stopped with the program");
  assert.deepEqual(await sampleServerProcesses(sandbox), []);
});

test("a restart request stops the managed server and starts the same program again", async (t) => {
  const { driver, sandbox, program } = await launch(t);
  const { pid: server } = await waitForHealthyStatus(driver);
  const args = await processArguments(program);

  assert.deepEqual(await invoke(driver, "request_desktop_restart"), { ok: true, value: null, json: "null" });

  await waitFor(async () => !(await isAlive(program)), { what: "the old process to end" });
  assert.equal(await isAlive(server), false, "the managed server was stopped");
  const successor = await waitFor(
    async () => (await findProgramProcesses(sandbox.tag, programs.automation)).find((pid) => pid !== program),
    { what: "a new copy of the program" },
  );
  assert.deepEqual(await processArguments(successor), args, "the new copy has the same arguments");
});
