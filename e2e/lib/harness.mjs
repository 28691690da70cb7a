// The fixture every end-to-end test starts from: a private sandbox (see
// sandbox.mjs) removed after the test, and the program under test started
// through WebDriver.

import { mkdir, readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

import { Sandbox, taggedProcesses, waitForServerPortFree } from "./sandbox.mjs";
import { inWayland, savePicture as saveOutputPicture } from "./wayland.mjs";
import { findWindows, geometry, savePicture } from "./x11.mjs";
import { freePort, isListening, processExecutable, waitFor, withTimeout } from "./system.mjs";

// The tests take these from the fixture too; the sandbox's taggedProcesses
// (by sandbox tag) takes the place of the general one.
export * from "./system.mjs";
export { Child, taggedProcesses, waitForServerPortFree } from "./sandbox.mjs";
export { fixturesDir } from "./servers.mjs";

export const e2eDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const repoRoot = path.dirname(e2eDir);
export const buildDir = path.resolve(repoRoot, process.env.CORVANTA_E2E_BUILD ?? "build");
export const artifactsDir = path.join(e2eDir, "artifacts");

export const programs = {
  shipped: path.join(buildDir, "corvanta-desktop"),
  automation: path.join(buildDir, "corvanta-desktop-automation"),
  failingContext: path.join(buildDir, "corvanta-desktop-failing-context"),
  // The automation build with the update-road tests' feed and key; run.sh builds it.
  updateRoad: path.join(
    path.resolve(repoRoot, process.env.CORVANTA_E2E_UPDATE_BUILD ?? `${buildDir}-update-road`),
    "corvanta-desktop-automation",
  ),
};

export const WINDOW_TITLE = "Corvanta Desktop";

/** A build setting of the build under test as CMake's cache holds it, such as CORVANTA_APP_IDENTIFIER. */
export async function buildSetting(name) {
  const cache = await readFile(path.join(buildDir, "CMakeCache.txt"), "utf8");
  const value = cache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, "m"))?.[1];
  if (value === undefined) throw new Error(`${name} is not in ${buildDir}/CMakeCache.txt`);
  return value;
}

/** The sandbox's processes that run `executable`. */
export async function findProgramProcesses(tag, executable) {
  const pids = [];
  for (const pid of await taggedProcesses(tag)) {
    if ((await processExecutable(pid)) === executable) pids.push(pid);
  }
  return pids;
}

/**
 * A sandbox for one test, removed with everything it ran by `t.after`.
 * `options.env` adds or overrides variables (undefined removes one).
 */
export async function createSandbox(t, options = {}) {
  const sandbox = await Sandbox.create({ prefix: "corvanta-e2e-", env: options.env });
  t.after(() => sandbox.cleanup());
  return sandbox;
}

// ---------------------------------------------------------------------------
// The program under WebDriver

/**
 * The fixture for WebDriver tests: a sandbox, WebKitWebDriver on a free port
 * and a session whose browser is the automation build of the program.
 *
 * Returns { sandbox, driver, program, exe, output } where `program` is the pid
 * of the program the driver started, `exe` its executable and `output` the
 * driver's Child, whose stdout and stderr the program writes to. Everything is torn down after the test; a
 * screenshot of the window is saved to e2e/artifacts/ first.
 *
 * options.env: extra environment for the program (see createSandbox);
 * options.before(sandbox): runs before the program starts (for example to
 * start a server the program should find);
 * options.freeServerPort: wait for port 15419 to be free first (default true);
 * options.program(sandbox): the executable to start instead of the automation
 * build (a copy with its own server package beside it, say);
 * options.sandbox: start in this sandbox, with its folders as the last start
 * left them (the same user starting the program again), instead of a new one.
 */
export async function launch(t, options = {}) {
  const sandbox = options.sandbox ?? (await createSandbox(t, options));
  if (options.freeServerPort !== false) await waitForServerPortFree();
  if (options.before) await options.before(sandbox);
  // A test may run its own copy of the program (with its own resources beside it).
  const exe = options.program ? await options.program(sandbox) : programs.automation;

  // WebKitWebDriver 2.50 starts the binary with exactly the given arguments,
  // so the automation flag has to be among them.
  const { driver, url, driverProcess } = await startSession(sandbox, {
    binary: exe,
    args: ["--automation", ...(options.args ?? [])],
  });

  // The driver's output is the program's too: the driver hands it its own streams.
  const fixture = { sandbox, driver, url, exe, output: driverProcess };
  sandbox.defer(async () => {
    await saveWindowPicture(t.name).catch(() => {});
    await withTimeout(driver.quit(), 10_000, "WebDriver quit").catch(() => {});
  });
  fixture.program = await waitFor(async () => (await findProgramProcesses(sandbox.tag, exe))[0], {
    timeout: 10_000,
    what: "the program's process",
  });
  return fixture;
}

/**
 * A WebDriver session on a copy of the program that runs already, such as
 * the one the updater starts in place of the driven one: WebKitWebDriver
 * tells the program it starts where to listen for a driver
 * (WEBKIT_INSPECTOR_SERVER), a restarted copy inherits that environment and
 * its --automation flag, and a second driver joins it there. Answers the
 * session, quit when the sandbox is cleaned up.
 */
export async function attachDriver(sandbox, pid) {
  const environ = await readFile(`/proc/${pid}/environ`, "latin1");
  const address = environ.split("\0").find((line) => line.startsWith("WEBKIT_INSPECTOR_SERVER="))?.split("=")[1];
  if (!address) throw new Error(`process ${pid} was not started for a driver (no WEBKIT_INSPECTOR_SERVER)`);
  const [host, port] = address.split(":");
  await waitFor(() => isListening(Number(port), host), { what: `process ${pid} to listen for a driver on ${address}` });
  const { driver } = await startSession(sandbox, { targetAddress: address });
  sandbox.defer(() => withTimeout(driver.quit(), 10_000, "WebDriver quit").catch(() => {}));
  return driver;
}

/** WebKitWebDriver on a free port of the sandbox, and a session with `browserOptions`. */
async function startSession(sandbox, browserOptions) {
  const port = await freePort();
  const driverProcess = sandbox.spawn("WebKitWebDriver", [`--port=${port}`]);
  const url = `http://127.0.0.1:${port}`;
  await waitFor(
    async () => {
      if (!driverProcess.running) throw new Error(`WebKitWebDriver exited: ${driverProcess.stderr}`);
      const response = await fetch(`${url}/status`);
      return response.ok;
    },
    { timeout: 10_000, what: "WebKitWebDriver to listen" },
  );
  const capabilities = new Map([["webkitgtk:browserOptions", browserOptions]]);
  const driver = WebDriver.createSession(new Executor(new HttpClient(url)), capabilities);
  await withTimeout(driver.getSession(), 30_000, "the WebDriver session");
  // A server start may keep a command waiting for a long time; give scripts room.
  await driver.manage().setTimeouts({ script: 90_000 });
  return { driver, url, driverProcess };
}

// ---------------------------------------------------------------------------
// Artifacts

/**
 * Saves the program's window as the screen shows it to e2e/artifacts/<name>.png; nothing when no window is
 * mapped (under Wayland: the compositor's whole output, to wayland-<name>.png). The picture comes from the
 * display server: the engine's own screenshot does not come back from a view that draws without compositing,
 * as the program's does on a machine without a GPU.
 */
export async function saveWindowPicture(name) {
  const base = `${name.replace(/[^\w.-]+/g, "_").slice(0, 120)}.png`;
  // A Wayland client cannot look at the screen; the compositor pictures its
  // whole output. Tests that run in both sessions keep both pictures.
  if (inWayland()) {
    await mkdir(artifactsDir, { recursive: true });
    return saveOutputPicture(path.join(artifactsDir, `wayland-${base}`));
  }
  const file = path.join(artifactsDir, base);
  const [id] = await findWindows();
  if (id === undefined) return null;
  await mkdir(artifactsDir, { recursive: true });
  return savePicture(await geometry(id), file);
}

