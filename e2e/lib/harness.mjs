// The fixture every end-to-end test starts from: a private sandbox (home, XDG
// folders, data directory, session bus), the program under test started either
// through WebDriver or directly, and a clean-up that leaves nothing behind.
//
// Every process a test starts carries the sandbox's tag in its environment,
// and the program passes its environment on to WebKit's helpers and to the
// server it launches. The clean-up therefore finds and kills all of them by
// that tag, even those that were re-parented after their parent died.

import { spawn } from "node:child_process";
import { mkdtemp, mkdir, rm, writeFile } from "node:fs/promises";
import { randomUUID } from "node:crypto";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

import {
  SERVER_PORT,
  freePort,
  isAlive,
  isListening,
  processExecutable,
  sleep,
  taggedProcesses as processesTagged,
  waitFor,
  withTimeout,
} from "./system.mjs";

// The tests take these from the fixture too; the fixture's own
// taggedProcesses (by sandbox tag) takes the place of the general one.
export * from "./system.mjs";

export const e2eDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const repoRoot = path.dirname(e2eDir);
export const buildDir = path.resolve(repoRoot, process.env.CORVANTA_E2E_BUILD ?? "build");
export const artifactsDir = path.join(e2eDir, "artifacts");
export const fixturesDir = path.join(e2eDir, "fixtures");

export const programs = {
  shipped: path.join(buildDir, "corvanta-desktop"),
  automation: path.join(buildDir, "corvanta-desktop-automation"),
  failingContext: path.join(buildDir, "corvanta-desktop-failing-context"),
  // The automation build with the update-road tests' feed and key; run.sh builds it.
  updateRoad: path.join(
    path.resolve(repoRoot, process.env.CORVANTA_E2E_UPDATE_BUILD ?? path.join(buildDir, "update-road")),
    "corvanta-desktop-automation",
  ),
};

export const WINDOW_TITLE = "Corvanta Desktop";

const TAG_VARIABLE = "CORVANTA_E2E_TAG";

// ---------------------------------------------------------------------------
// Ports

// Other test runs on the same machine (the C++ integration tests) use the
// server port too; waiting for it beats failing on someone else's server.
export async function waitForServerPortFree(timeout = 30_000) {
  await waitFor(async () => !(await isListening(SERVER_PORT)), {
    timeout,
    interval: 250,
    what: `port ${SERVER_PORT} to be free before the test`,
  });
}

// ---------------------------------------------------------------------------
// Processes

/** The process ids whose environment carries the sandbox tag `tag`. */
export const taggedProcesses = (tag) => processesTagged(TAG_VARIABLE, tag);

/** The tagged processes that run `executable`. */
export async function findProgramProcesses(tag, executable) {
  const pids = [];
  for (const pid of await taggedProcesses(tag)) {
    if ((await processExecutable(pid)) === executable && (await isAlive(pid))) pids.push(pid);
  }
  return pids;
}

/**
 * A child process in a process group of its own, with its output collected.
 * `exited` settles with { code, signal } when it ends.
 */
export class Child {
  constructor(command, args, { env, cwd } = {}) {
    this.command = command;
    this.stdout = "";
    this.stderr = "";
    this.process = spawn(command, args, { env, cwd, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    this.pid = this.process.pid;
    this.process.stdout.setEncoding("utf8").on("data", (chunk) => (this.stdout += chunk));
    this.process.stderr.setEncoding("utf8").on("data", (chunk) => (this.stderr += chunk));
    this.exitStatus = null;
    this.exited = new Promise((resolve, reject) => {
      this.process.once("error", reject);
      this.process.once("close", (code, signal) => {
        this.exitStatus = { code, signal };
        resolve(this.exitStatus);
      });
    });
    // A failed spawn surfaces through `exited`; keep it from being unhandled.
    this.exited.catch(() => {});
  }

  get running() {
    return this.exitStatus === null;
  }

  /** Waits for the end of the process; fails after `timeout` ms. */
  wait(timeout = 20_000) {
    return withTimeout(this.exited, timeout, `${path.basename(this.command)} (pid ${this.pid}) to exit`);
  }

  /** Kills the whole process group. */
  kill(signal = "SIGKILL") {
    try {
      process.kill(-this.pid, signal);
    } catch {
      // Already gone.
    }
  }
}

// ---------------------------------------------------------------------------
// The sandbox

/** What every sandbox can do: spawn inside it, sweep it, remove it. */
const sandboxMethods = {
  /** Starts a process inside the sandbox; it is killed at clean-up. */
  spawn(command, args = [], { env = {}, cwd } = {}) {
    const child = new Child(command, args, { env: { ...this.env, ...env }, cwd: cwd ?? this.dirs.home });
    this.children.push(child);
    return child;
  },

  /** Runs `fn` at clean-up, before the processes are killed. */
  defer(fn) {
    this.cleanups.push(fn);
  },

  /** Kills every process of this sandbox, including re-parented ones. */
  async killAll() {
    for (const child of this.children) child.kill();
    for (let round = 0; round < 20; round++) {
      const pids = await taggedProcesses(this.tag);
      if (pids.length === 0) return;
      for (const pid of pids) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // Gone meanwhile.
        }
      }
      await sleep(100);
    }
  },

  async cleanup() {
    for (const fn of this.cleanups.reverse()) {
      try {
        await fn();
      } catch (error) {
        console.error(`# clean-up step failed: ${error.message ?? error}`);
      }
    }
    await this.killAll();
    await Promise.allSettled(this.children.map((child) => child.wait(5_000)));
    await rm(this.dirs.root, { recursive: true, force: true });
  },
};

/**
 * Creates a sandbox for one test and registers its removal with `t.after`:
 * temporary HOME, XDG folders and CORVANTA_DATA_DIR, its own session bus, and
 * an environment for the program with all of them set.
 *
 * `options.env` adds or overrides variables (undefined removes one).
 */
export async function createSandbox(t, options = {}) {
  const root = await mkdtemp(path.join(os.tmpdir(), "corvanta-e2e-"));
  const dirs = {
    root,
    home: path.join(root, "home"),
    config: path.join(root, "config"),
    data: path.join(root, "data"),
    cache: path.join(root, "cache"),
    runtime: path.join(root, "runtime"),
    corvantaData: path.join(root, "corvanta-data"),
  };
  for (const dir of [dirs.home, dirs.config, dirs.data, dirs.cache]) await mkdir(dir, { recursive: true });
  await mkdir(dirs.runtime, { mode: 0o700 });

  const tag = randomUUID();
  const env = {};
  // Only what a desktop session needs comes from the runner; nothing of the
  // runner's own bus, folders or node options leaks into the program.
  for (const name of ["PATH", "DISPLAY", "XAUTHORITY", "LANG", "LC_ALL", "TZ", "CORVANTA_E2E_RUN"]) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  Object.assign(env, {
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    CORVANTA_DATA_DIR: dirs.corvantaData,
    // Accessibility would start a bus launcher of its own per test; no test needs it.
    NO_AT_BRIDGE: "1",
    [TAG_VARIABLE]: tag,
  });
  for (const [name, value] of Object.entries(options.env ?? {})) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }

  const sandbox = Object.assign(Object.create(sandboxMethods), { tag, dirs, env, children: [], cleanups: [] });

  const bus = sandbox.spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"]);
  const address = await waitFor(() => bus.stdout.includes("\n") && bus.stdout.split("\n")[0], {
    timeout: 10_000,
    what: "the session bus address",
  });
  env.DBUS_SESSION_BUS_ADDRESS = address.trim();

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
 * build (a copy with its own server package beside it, say).
 */
export async function launch(t, options = {}) {
  const sandbox = await createSandbox(t, options);
  if (options.freeServerPort !== false) await waitForServerPortFree();
  if (options.before) await options.before(sandbox);
  // A test may run its own copy of the program (with its own resources beside it).
  const exe = options.program ? await options.program(sandbox) : programs.automation;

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

  // WebKitWebDriver 2.50 starts the binary with exactly the given arguments,
  // so the automation flag has to be among them.
  const capabilities = new Map([
    ["webkitgtk:browserOptions", { binary: exe, args: ["--automation", ...(options.args ?? [])] }],
  ]);
  const driver = WebDriver.createSession(new Executor(new HttpClient(url)), capabilities);
  await withTimeout(driver.getSession(), 30_000, "the WebDriver session");
  // A server start may keep a command waiting for a long time; give scripts room.
  await driver.manage().setTimeouts({ script: 90_000 });

  // The driver's output is the program's too: the driver hands it its own streams.
  const fixture = { sandbox, driver, url, exe, output: driverProcess };
  sandbox.defer(async () => {
    await saveScreenshot(driver, t.name).catch(() => {});
    await withTimeout(driver.quit(), 10_000, "WebDriver quit").catch(() => {});
  });
  fixture.program = await waitFor(async () => (await findProgramProcesses(sandbox.tag, exe))[0], {
    timeout: 10_000,
    what: "the program's process",
  });
  return fixture;
}

// ---------------------------------------------------------------------------
// Artifacts

/** Saves the window's current picture as e2e/artifacts/<name>.png. */
export async function saveScreenshot(driver, name) {
  const data = await withTimeout(driver.takeScreenshot(), 10_000, "the screenshot");
  await mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${name.replace(/[^\w.-]+/g, "_").slice(0, 120)}.png`);
  await writeFile(file, Buffer.from(data, "base64"));
  return file;
}

