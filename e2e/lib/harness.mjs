// The fixture every end-to-end test starts from: a private sandbox (see
// sandbox.mjs) removed after the test, and the program under test started
// through WebDriver.

import { mkdir, readFile } from "node:fs/promises";
import path from "node:path";

import { WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

import { e2eDir, programs } from "./build.mjs";
import { Sandbox, taggedProcesses, waitForServerPortFree } from "./sandbox.mjs";
import { inWayland, savePicture as saveOutputPicture } from "./wayland.mjs";
import { findWindows, geometry, savePicture } from "./x11.mjs";
import { isListening, processExecutable, waitFor, withTimeout } from "./system.mjs";
import { startWebKitWebDriver } from "./webkit-driver.mjs";

// The tests take these from the fixture too; the sandbox's taggedProcesses
// (by sandbox tag) takes the place of the general one.
export * from "./build.mjs";
export * from "./system.mjs";
export { Child, taggedProcesses, waitForServerPortFree } from "./sandbox.mjs";
export { fixturesDir } from "./servers.mjs";

export const artifactsDir = path.join(e2eDir, "artifacts");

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
 * left them (the same user starting the program again), instead of a new one;
 * options.usrBin(sandbox): a folder of stand-ins for system programs, laid
 * over /usr/bin for the driver and the program alone (see
 * startWebKitWebDriver).
 */
export async function launch(t, options = {}) {
  const sandbox = options.sandbox ?? (await createSandbox(t, options));
  if (options.freeServerPort !== false) await waitForServerPortFree();
  if (options.before) await options.before(sandbox);
  // A test may run its own copy of the program (with its own resources beside it).
  const exe = options.program ? await options.program(sandbox) : programs.automation;

  // WebKitWebDriver 2.50 starts the binary with exactly the given arguments,
  // so the automation flag has to be among them.
  const usrBin = options.usrBin ? await options.usrBin(sandbox) : undefined;
  const { driver, url, driverProcess } = await startSession(
    sandbox,
    { binary: exe, args: ["--automation", ...(options.args ?? [])] },
    { usrBin },
  );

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
async function startSession(sandbox, browserOptions, driverOptions = {}) {
  const { child: driverProcess, url } = await startWebKitWebDriver(sandbox, driverOptions);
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

