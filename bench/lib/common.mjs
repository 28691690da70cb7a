// What every benchmark shares: where things are, a fresh sandbox for each run
// (home, XDG folders, data directory and a private session bus), the clean-up
// that kills whatever a run left behind, and a few statistics.
//
// Each run's processes carry the sandbox's tag in their environment. The
// program hands its environment on to WebKit's helpers and to the server it
// launches, so the clean-up finds all of them, re-parented or not.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, rm } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
  SERVER_PORT,
  isAlive,
  isListening,
  processExecutable,
  sleep,
  taggedProcesses as processesTagged,
  waitFor,
} from "../../e2e/lib/system.mjs";

// The benchmarks take these from here too; taggedProcesses (by run tag)
// takes the place of the general one.
export * from "../../e2e/lib/system.mjs";

export const benchDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const repoRoot = path.dirname(benchDir);

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the benchmarks through bench/run.sh`);
  return value;
}

/** The directories bench/run.sh hands down. Read lazily so the CLI below works without them. */
export const config = {
  get build() { return required("BENCH_BUILD"); },
  get bin() { return required("BENCH_BIN"); },
  get results() { return required("BENCH_RESULTS"); },
  get runs() { return Number(process.env.BENCH_RUNS ?? 10); },
};

export const programs = {
  get shell() { return path.join(config.build, "corvanta-desktop"); },
  get automation() { return path.join(config.build, "corvanta-desktop-automation"); },
  get baseline() { return path.join(config.bin, "minimal-webview"); },
  get paintwait() { return path.join(config.bin, "paintwait"); },
};

/** The boot page's export; the baseline serves it from disk. */
export const exportDir = path.join(repoRoot, "out");

const TAG_VARIABLE = "CORVANTA_BENCH_TAG";

// ---------------------------------------------------------------------------
// The server port

/**
 * Other engineers' tests start servers on the same fixed port. A shell that
 * found one there would report an outside server instead of starting its own,
 * and the run would measure something else; so wait for the port.
 */
export async function waitForFreeServerPort(timeout = 300_000) {
  if (!(await isListening(SERVER_PORT))) return;
  console.error(`bench: port ${SERVER_PORT} is busy (another test run?); waiting for it`);
  await waitFor(async () => !(await isListening(SERVER_PORT)), { timeout, interval: 500, what: `port ${SERVER_PORT} to be free` });
}

// ---------------------------------------------------------------------------
// Processes

/** Pids whose environment carries the run's tag, other than this process. */
export const taggedProcesses = (tag) => processesTagged(TAG_VARIABLE, tag);

/** Kills every process of the sandbox and waits until none is left. */
export async function reap(tag) {
  for (let round = 0; round < 50; round++) {
    const pids = await taggedProcesses(tag);
    const alive = [];
    for (const pid of pids) if (await isAlive(pid)) alive.push(pid);
    if (alive.length === 0) return;
    for (const pid of alive) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // Gone meanwhile.
      }
    }
    await sleep(100);
  }
  throw new Error(`processes tagged ${tag} survived SIGKILL`);
}

export async function processName(pid) {
  const exe = await processExecutable(pid);
  return exe === null ? null : path.basename(exe);
}

// ---------------------------------------------------------------------------
// The sandbox

export function sandboxDirs(root) {
  return {
    root,
    home: path.join(root, "home"),
    config: path.join(root, "config"),
    data: path.join(root, "data"),
    cache: path.join(root, "cache"),
    runtime: path.join(root, "runtime"),
    corvantaData: path.join(root, "corvanta-data"),
    bus: path.join(root, "bus"),
  };
}

/** The whole environment of a program under test: nothing of the runner's own leaks in. */
export function sandboxEnv(root, tag) {
  const dirs = sandboxDirs(root);
  const env = {};
  for (const name of ["PATH", "DISPLAY", "XAUTHORITY", "LANG", "LC_ALL", "TZ"]) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return Object.assign(env, {
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    CORVANTA_DATA_DIR: dirs.corvantaData,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${dirs.bus}`,
    // Accessibility would start a bus launcher of its own; neither program needs it here.
    NO_AT_BRIDGE: "1",
    [TAG_VARIABLE]: tag,
  });
}

/**
 * Kills what the previous run of this sandbox left, empties its folders and
 * starts its private session bus. The bus runs detached and carries the tag,
 * so the next reset (or the final clean-up) ends it.
 *
 * With keepDirs the home, XDG and data folders survive from the last run, as
 * a user's do from one launch to the next (the shader and web caches among
 * them); the runtime folder and the bus are new each time, as in a new login.
 */
export async function resetSandbox(root, tag, { freeServerPort = false, keepDirs = false } = {}) {
  await reap(tag);
  if (freeServerPort) await waitForFreeServerPort();
  const dirs = sandboxDirs(root);
  if (keepDirs) {
    await rm(dirs.runtime, { recursive: true, force: true });
    await rm(dirs.bus, { force: true });
  } else {
    await rm(root, { recursive: true, force: true });
  }
  for (const dir of [dirs.home, dirs.config, dirs.data, dirs.cache, dirs.corvantaData]) {
    await mkdir(dir, { recursive: true });
  }
  await mkdir(dirs.runtime, { mode: 0o700 });
  const bus = spawn("dbus-daemon", ["--session", "--nofork", `--address=unix:path=${dirs.bus}`], {
    env: sandboxEnv(root, tag),
    detached: true,
    stdio: "ignore",
  });
  bus.unref();
  await waitFor(async () => existsSync(dirs.bus), { timeout: 10_000, interval: 10, what: "the private session bus" });
}

/** Quotes a word for sh. */
export function shellQuote(word) {
  return /^[\w@%+=:,./-]+$/.test(word) ? word : `'${String(word).replaceAll("'", "'\\''")}'`;
}

/** A sh command line that runs argv in exactly the sandbox's environment. */
export function sandboxCommand(root, tag, argv) {
  const assignments = Object.entries(sandboxEnv(root, tag)).map(([name, value]) => `${name}=${value}`);
  return ["env", "-i", ...assignments, ...argv].map(shellQuote).join(" ");
}

// ---------------------------------------------------------------------------
// Statistics

export function sorted(values) {
  return [...values].sort((a, b) => a - b);
}

/** Nearest-rank percentile (p in 0..100) of an ascending array. */
export function percentile(ascending, p) {
  if (ascending.length === 0) return NaN;
  const rank = Math.max(1, Math.ceil((p / 100) * ascending.length));
  return ascending[rank - 1];
}

export function mean(values) {
  return values.reduce((sum, v) => sum + v, 0) / values.length;
}

export function stddev(values) {
  if (values.length < 2) return 0;
  const m = mean(values);
  return Math.sqrt(values.reduce((sum, v) => sum + (v - m) ** 2, 0) / (values.length - 1));
}

export function describe(values) {
  const ascending = sorted(values);
  return {
    n: values.length,
    mean: mean(values),
    stddev: stddev(values),
    min: ascending[0],
    median: percentile(ascending, 50),
    p99: percentile(ascending, 99),
    max: ascending.at(-1),
  };
}

/** A plain text table: rows of cells, the first row the header. */
export function table(rows) {
  const widths = rows[0].map((_, column) => Math.max(...rows.map((row) => String(row[column]).length)));
  return rows
    .map((row) => row.map((cell, column) => String(cell)[column === 0 ? "padEnd" : "padStart"](widths[column])).join("  "))
    .join("\n");
}

// ---------------------------------------------------------------------------
// CLI for hyperfine's --prepare and for run.sh's final sweep:
//   node bench/lib/common.mjs reset <root> <tag> [--free-server-port] [--keep-dirs]
//   node bench/lib/common.mjs reap <tag>

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [verb, ...rest] = process.argv.slice(2);
  if (verb === "reset") {
    await resetSandbox(rest[0], rest[1], {
      freeServerPort: rest.includes("--free-server-port"),
      keepDirs: rest.includes("--keep-dirs"),
    });
  } else if (verb === "reap") {
    await reap(rest[0]);
  } else {
    console.error("usage: common.mjs reset <root> <tag> [--free-server-port] [--keep-dirs] | reap <tag>");
    process.exit(2);
  }
}
