// A private place to run the program, for the end-to-end tests and the
// benchmarks alike: its own HOME, XDG folders, CORVANTA_DATA_DIR and session
// bus, an environment with nothing else of the caller's, and a clean-up that
// leaves nothing running.
//
// Every process started in a sandbox carries the sandbox's tag in its
// environment, and the program passes its environment on to WebKit's helpers
// and to the server it launches. The clean-up therefore finds and kills all of
// them by that tag, even those that were re-parented after their parent died.
//
// No dependencies beyond Node itself, so the benchmarks can use it without the
// test client's packages.

import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { SERVER_PORT, isAlive, isListening, processesWithEnvironment, sleep, waitFor, withTimeout } from "./system.mjs";

export const TAG_VARIABLE = "CORVANTA_SANDBOX_TAG";

// Only what a desktop session needs comes from the caller (its X display, or
// its Wayland compositor and GTK's choice of it); nothing of its own bus,
// folders or node options leaks into the program. CORVANTA_RUN_ID marks
// everything of one test or benchmark run (see run-scope.sh).
const PASSED_ON = [
  "PATH", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "GDK_BACKEND", "LANG", "LC_ALL", "TZ", "CORVANTA_RUN_ID",
];

/** The live process ids whose environment carries the sandbox tag `tag`. */
export async function taggedProcesses(tag) {
  const alive = [];
  for (const pid of await processesWithEnvironment(TAG_VARIABLE, tag)) if (await isAlive(pid)) alive.push(pid);
  return alive;
}

/**
 * Other runs on this machine (the C++ integration tests, another engineer's
 * suite) use the server port too. A program that found their server there
 * would report an outside server instead of starting its own, so wait.
 */
export async function waitForServerPortFree(timeout = 300_000) {
  if (!(await isListening(SERVER_PORT))) return;
  console.error(`# port ${SERVER_PORT} is busy (another run?); waiting up to ${timeout / 1000} s for it`);
  await waitFor(async () => !(await isListening(SERVER_PORT)), {
    timeout,
    interval: 250,
    what: `port ${SERVER_PORT} to be free`,
  });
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
    // Set as soon as the process is reaped, which may be well before its
    // output closes (`exitStatus`) when something it started keeps the pipes.
    this.reaped = false;
    this.process.once("exit", () => (this.reaped = true));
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

  /**
   * Kills the whole process group, while its leader lives. Once the leader
   * is reaped its id, the group's, may be handed to an unrelated process;
   * what the group left running is the sandbox's sweep's (by tag) to find.
   */
  kill(signal = "SIGKILL") {
    if (this.reaped) return;
    try {
      process.kill(-this.pid, signal);
    } catch {
      // Already gone.
    }
  }
}

export class Sandbox {
  /**
   * A sandbox in a new temporary folder, its bus running.
   * `env` adds or overrides variables of the program's environment (undefined removes one).
   */
  static async create({ prefix = "corvanta-", env } = {}) {
    const sandbox = new Sandbox(await mkdtemp(path.join(os.tmpdir(), prefix)), { env });
    await sandbox.#prepare();
    return sandbox;
  }

  constructor(root, { env: overrides = {} } = {}) {
    this.tag = randomUUID();
    this.dirs = {
      root,
      home: path.join(root, "home"),
      config: path.join(root, "config"),
      data: path.join(root, "data"),
      cache: path.join(root, "cache"),
      runtime: path.join(root, "runtime"),
      corvantaData: path.join(root, "corvanta-data"),
      bus: path.join(root, "bus"),
    };
    this.children = [];
    this.cleanups = [];
    this.env = {};
    for (const name of PASSED_ON) if (process.env[name] !== undefined) this.env[name] = process.env[name];
    Object.assign(this.env, {
      HOME: this.dirs.home,
      XDG_CONFIG_HOME: this.dirs.config,
      XDG_DATA_HOME: this.dirs.data,
      XDG_CACHE_HOME: this.dirs.cache,
      XDG_RUNTIME_DIR: this.dirs.runtime,
      CORVANTA_DATA_DIR: this.dirs.corvantaData,
      // The bus listens on a path known in advance, so the environment is
      // complete before the bus runs and stays the same across resets.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${this.dirs.bus}`,
      // Accessibility would start a bus launcher of its own; nothing here needs it.
      NO_AT_BRIDGE: "1",
      [TAG_VARIABLE]: this.tag,
    });
    for (const [name, value] of Object.entries(overrides ?? {})) {
      if (value === undefined) delete this.env[name];
      else this.env[name] = value;
    }
  }

  /**
   * Kills what ran in the sandbox and starts it afresh, as for a new login.
   * With keepDirs the home, XDG and data folders stay as the last launch left
   * them, as a user's do from one launch to the next (the shader and web
   * caches among them); the runtime folder and the bus are always new.
   */
  async reset({ keepDirs = false } = {}) {
    await this.killAll();
    if (keepDirs) {
      await rm(this.dirs.runtime, { recursive: true, force: true });
      await rm(this.dirs.bus, { force: true });
    } else {
      await rm(this.dirs.root, { recursive: true, force: true });
      await mkdir(this.dirs.root);
    }
    await this.#prepare();
  }

  async #prepare() {
    const { home, config, data, cache, runtime, bus } = this.dirs;
    for (const dir of [home, config, data, cache]) await mkdir(dir, { recursive: true });
    await mkdir(runtime, { mode: 0o700 });
    const daemon = this.spawn("dbus-daemon", ["--session", "--nofork", `--address=unix:path=${bus}`]);
    await waitFor(
      () => {
        if (!daemon.running) throw new Error(`dbus-daemon exited: ${daemon.stderr}`);
        return existsSync(bus);
      },
      { timeout: 10_000, interval: 10, what: "the private session bus" },
    );
  }

  /** Starts a process inside the sandbox; it is killed at clean-up or reset. */
  spawn(command, args = [], { env = {}, cwd } = {}) {
    const child = new Child(command, args, { env: { ...this.env, ...env }, cwd: cwd ?? this.dirs.home });
    this.children.push(child);
    return child;
  }

  /** Runs `fn` at clean-up, before the processes are killed. */
  defer(fn) {
    this.cleanups.push(fn);
  }

  /** The live processes of this sandbox, other than the caller. */
  processes() {
    return taggedProcesses(this.tag);
  }

  /** Kills every process of this sandbox, re-parented ones included, and waits until none is left. */
  async killAll() {
    for (const child of this.children) child.kill();
    for (let round = 0; round < 50; round++) {
      const pids = await this.processes();
      if (pids.length === 0) {
        await Promise.allSettled(this.children.map((child) => child.wait(5_000)));
        this.children = this.children.filter((child) => child.running);
        return;
      }
      for (const pid of pids) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // Gone meanwhile.
        }
      }
      await sleep(100);
    }
    throw new Error(`processes of sandbox ${this.tag} survived SIGKILL: ${(await this.processes()).join(", ")}`);
  }

  /** The deferred steps, then the processes, then the folders. */
  async cleanup() {
    for (const fn of this.cleanups.splice(0).reverse()) {
      try {
        await fn();
      } catch (error) {
        console.error(`# clean-up step failed: ${error.message ?? error}`);
      }
    }
    try {
      await this.killAll();
    } finally {
      await rm(this.dirs.root, { recursive: true, force: true });
    }
  }
}
