// The fixture every end-to-end test starts from: a private sandbox (home, XDG
// folders, data directory, session bus), the program under test started either
// through WebDriver or directly, and a clean-up that leaves nothing behind.
//
// Every process a test starts carries the sandbox's tag in its environment,
// and the program passes its environment on to WebKit's helpers and to the
// server it launches. The clean-up therefore finds and kills all of them by
// that tag, even those that were re-parented after their parent died.

import { spawn } from "node:child_process";
import { mkdtemp, mkdir, readdir, readFile, readlink, rm, writeFile } from "node:fs/promises";
import { randomUUID } from "node:crypto";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

export const e2eDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const repoRoot = path.dirname(e2eDir);
export const buildDir = path.resolve(repoRoot, process.env.CORVANTA_E2E_BUILD ?? "build");
export const artifactsDir = path.join(e2eDir, "artifacts");
export const fixturesDir = path.join(e2eDir, "fixtures");

export const programs = {
  shipped: path.join(buildDir, "corvanta-desktop"),
  automation: path.join(buildDir, "corvanta-desktop-automation"),
  failingContext: path.join(buildDir, "corvanta-desktop-failing-context"),
};

/** The fixed address of the local server. */
export const SERVER_PORT = 15419;

export const WINDOW_TITLE = "Corvanta Desktop";

const TAG_VARIABLE = "CORVANTA_E2E_TAG";

// ---------------------------------------------------------------------------
// Waiting

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Polls `probe` until it returns something other than undefined, null or
 * false, and returns that. The limits only keep a broken run from hanging;
 * nothing here measures how fast the program is.
 */
export async function waitFor(probe, { timeout = 20_000, interval = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== null && value !== false) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      const detail = lastError ? ` (last error: ${lastError.message ?? lastError})` : "";
      throw new Error(`Timed out waiting for ${what}${detail}`);
    }
    await sleep(interval);
  }
}

/** Races a promise against a limit, so a hung clean-up step cannot hang the suite. */
export function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not finish within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// ---------------------------------------------------------------------------
// Ports

/** True when something accepts connections on 127.0.0.1:port. */
export function isListening(port, host = "127.0.0.1") {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host });
    socket.setTimeout(1000);
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("timeout", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

/** A port the kernel just handed out and released; good enough for a local driver. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** GET /api/health on the server port; true for a 200 answer. */
export async function serverIsHealthy() {
  try {
    const response = await fetch(`http://127.0.0.1:${SERVER_PORT}/api/health`, {
      signal: AbortSignal.timeout(1500),
    });
    await response.arrayBuffer();
    return response.status === 200;
  } catch {
    return false;
  }
}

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

/** The process ids whose environment carries `tag`, other than our own. */
export async function taggedProcesses(tag) {
  const needle = Buffer.from(`\0${TAG_VARIABLE}=${tag}\0`);
  const found = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const environ = Buffer.concat([Buffer.from([0]), await readFile(`/proc/${name}/environ`)]);
      if (environ.includes(needle)) found.push(Number(name));
    } catch {
      // The process ended while we looked, or it is a zombie: nothing to do.
    }
  }
  return found;
}

/** The executable of a process, or null once it is gone. */
export async function processExecutable(pid) {
  try {
    return await readlink(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}

/** The argument list of a process, or null once it is gone. */
export async function processArguments(pid) {
  try {
    const text = await readFile(`/proc/${pid}/cmdline`, "latin1");
    return text.split("\0").slice(0, -1);
  } catch {
    return null;
  }
}

/** True while `pid` names a process that has not ended (zombies count as ended). */
export async function isAlive(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "latin1");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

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
 * Returns { sandbox, driver, program, exe } where `program` is the pid of the
 * program the driver started and `exe` its executable. Everything is torn down after the test; a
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

  const fixture = { sandbox, driver, url, exe };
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

