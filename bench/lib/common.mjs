// What every benchmark shares: where things are, the run sandbox of the
// end-to-end tests (a fresh home, XDG folders, data directory and session bus
// per launch), launches watched on screen by paintwait, the sample server
// started alone, and the statistics of series that may hold time-outs.

import { execFileSync } from "node:child_process";
import { readFile, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Sandbox, waitForServerPortFree } from "../../e2e/lib/sandbox.mjs";
import { SERVER_PORT, processExecutable, sleep } from "../../e2e/lib/system.mjs";

export * from "../../e2e/lib/system.mjs";
export { Sandbox, taggedProcesses, waitForServerPortFree } from "../../e2e/lib/sandbox.mjs";

export const benchDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const repoRoot = path.dirname(benchDir);

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the benchmarks through bench/run.sh`);
  return value;
}

/** What bench/run.sh hands down; read lazily so a missing one is named where it is needed. */
export const config = {
  get build() { return required("BENCH_BUILD"); },
  get bin() { return required("BENCH_BIN"); },
  get results() { return required("BENCH_RESULTS"); },
  get runs() { return Number(process.env.BENCH_RUNS ?? 10); },
  /** The folder name of the server package the build carries ("pglite-server"); bench/run.sh finds it. */
  get server() { return process.env.BENCH_SERVER || "sample-server"; },
  /** How long a launch may take to show its mark before it counts as a time-out. */
  get launchTimeoutS() { return Number(process.env.BENCH_LAUNCH_TIMEOUT ?? 30); },
};

export const programs = {
  get shell() { return path.join(config.build, "corvanta-desktop"); },
  get automation() { return path.join(config.build, "corvanta-desktop-automation"); },
  get serverPackage() { return path.join(config.build, "corvanta-server"); },
  get baseline() { return path.join(config.bin, "minimal-webview"); },
  get paintwait() { return path.join(config.bin, "paintwait"); },
};

/** The boot page's export; the baseline serves it from disk. */
export const exportDir = path.join(repoRoot, "out");

export const resultFile = (name) => path.join(config.results, name);

export const TICKS_PER_SECOND = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

/**
 * Writes a result file. JSON has no infinity, so a figure that landed on a
 * missed launch is written as "missed" rather than as a null that reads like
 * a missing value.
 */
export function writeResult(name, value) {
  const text = JSON.stringify(value, (_, v) => (v === Infinity ? "missed" : v), 2);
  return writeFile(resultFile(name), text + "\n");
}

/** A program's name as part of a file name: "baseline + server" gives "baseline-server". */
export const fileStem = (name) => name.replaceAll(/\W+/g, "-").replace(/^-|-$/g, "");

/** "NAME=value NAME=value" as an environment object; `source` names the setting in an error. */
export function parseEnv(text, source) {
  const words = (text ?? "").split(/\s+/).filter(Boolean);
  return Object.fromEntries(words.map((word) => {
    const equals = word.indexOf("=");
    if (equals < 1) throw new Error(`${source}: "${word}" is not NAME=value`);
    return [word.slice(0, equals), word.slice(equals + 1)];
  }));
}

/**
 * BENCH_ENV ("NAME=value NAME=value") reaches every program a benchmark
 * starts, the baseline's too: a way to compare the same build under WebKit's
 * own switches (WEBKIT_DISABLE_COMPOSITING_MODE=1, say) without a rebuild.
 */
const extraEnv = () => parseEnv(process.env.BENCH_ENV, "BENCH_ENV");

/**
 * BENCH_VS_ENV: environments of the same build to pair with it in one run,
 * separated by ";" ("A=1 B=2; C=3" is two). Each is its own program in the
 * rounds, given those variables on top of BENCH_ENV.
 */
export const comparedEnvs = () => (process.env.BENCH_VS_ENV ?? "").split(";").map((text) => text.trim())
  .filter(Boolean).map((text) => ({ text, env: parseEnv(text, "BENCH_VS_ENV") }));

/** A sandbox of its own for one program of a benchmark, so no program finds caches another filled. */
export const benchSandbox = (name, env) =>
  Sandbox.create({ prefix: `corvanta-bench-${name}-`, env: { ...extraEnv(), ...env } });

/**
 * Gets a sandbox ready for the next launch: whatever ran is killed, the bus
 * and runtime folder are new, and (unless keepDirs) so are all its folders.
 */
export async function prepareLaunch(sandbox, { keepDirs = true } = {}) {
  await sandbox.reset({ keepDirs });
  await waitForServerPortFree();
}

// ---------------------------------------------------------------------------
// Launches watched on screen

/**
 * Starts `argv` under paintwait in the sandbox, watching for the `marks`
 * ("card", "dashboard") in that order; a later mark that shows first passes
 * over the earlier one, which then has no time. Resolves, once paintwait ends
 * or (with hold) holds the program after its last mark, to
 * { marks: { card, dashboard } in ms from the fork, cpu: { card, dashboard }
 * in CPU seconds by role (main, web, network, server, other) of the program
 * and everything it started, read as each mark showed, outcome, pid, forked,
 * watcher } where outcome is "ok", "timeout", "ended" (the program ended
 * first) or "screen not clear" (an earlier window still showed a mark, so the
 * program was not started), pid the program's, when held, and forked the
 * fork's wall-clock time (ms since the epoch).
 */
export async function watchLaunch(sandbox, argv, { marks: wanted = ["card"], hold = false, log, snapshot, env } = {}) {
  const args = ["--marks", wanted.join(","), "--timeout", String(config.launchTimeoutS)];
  if (hold) args.push("--hold");
  if (log) args.push("--log", log);
  if (snapshot) args.push("--snapshot", snapshot);
  const watcher = sandbox.spawn(programs.paintwait, [...args, "--", ...argv], { env });
  const marks = {};
  const cpu = {};
  let held = null;
  let forked = null;
  const seen = () => {
    for (const [, name, value] of watcher.stdout.matchAll(/^(forked|card|dashboard|timeout|holding) ([\d.]+)$/gm)) {
      if (name === "holding") held = Number(value);
      else if (name === "forked") forked = Number(value);
      else marks[name] = Number(value);
    }
    for (const [, mark, roles] of watcher.stdout.matchAll(/^cpu (\w+) (.*)$/gm)) {
      cpu[mark] = Object.fromEntries([...roles.matchAll(/(\w+)=(\d+)/g)].map(([, role, ticks]) =>
        [role, Number(ticks) / TICKS_PER_SECOND]));
    }
  };
  // Woken by paintwait's lines rather than by polling: this process shares the CPU with the one being timed.
  await new Promise((resolve) => {
    watcher.process.stdout.on("data", () => {
      seen();
      if (held !== null) resolve();
    });
    watcher.exited.then(resolve, resolve);
  });
  seen();
  const run = { marks, cpu, forked, watcher };
  if (held !== null) return { ...run, outcome: "ok", pid: held };
  const code = watcher.exitStatus?.code ?? null;
  const outcome = { 0: "ok", 3: "timeout", 4: "ended", 5: "screen not clear" }[code];
  if (outcome) return { ...run, outcome };
  throw new Error(`paintwait failed (status ${code}): ${watcher.stderr.trim()}`);
}

// ---------------------------------------------------------------------------
// The server alone

/**
 * The build's server as the shell starts it (the package's runtime and entry
 * script, its working folder, the variables the shell sets), so the time it
 * takes alone can be set against the shell's.
 */
export async function serverAlone(sandbox) {
  const entry = JSON.parse(await readFile(path.join(programs.serverPackage, "entry.json"), "utf8"));
  const script = path.join(programs.serverPackage, entry.server);
  const data = sandbox.dirs.corvantaData;
  return {
    command: path.join(programs.serverPackage, entry.node),
    args: [path.basename(script)],
    cwd: path.dirname(script),
    env: {
      HOSTNAME: "127.0.0.1",
      NODE_ENV: "production",
      PORT: String(SERVER_PORT),
      PG_DATABASE_URL: `pglite://${path.join(data, "pgdata")}`,
      STORAGE_URL: `local:${path.join(data, "storage")}?base_url=/api/storage&upload_url=/api/storage/upload`,
    },
  };
}

/** One GET /api/health with a fresh connection: true for a 200 answer. */
function healthOnce() {
  return new Promise((resolve) => {
    const request = http.get({ host: "127.0.0.1", port: SERVER_PORT, path: "/api/health", agent: false, timeout: 1000 },
      (response) => {
        response.resume();
        resolve(response.statusCode === 200);
      });
    request.once("timeout", () => request.destroy());
    request.once("error", () => resolve(false));
  });
}

/**
 * Starts the build's server alone and times it from the spawn to its first
 * 200 health answer, probing every 5 ms. { ms, outcome, child }.
 */
export async function timeServerAlone(sandbox) {
  const server = await serverAlone(sandbox);
  const started = performance.now();
  const child = sandbox.spawn(server.command, server.args, { cwd: server.cwd, env: server.env });
  const deadline = started + config.launchTimeoutS * 1000;
  for (;;) {
    if (await healthOnce()) return { ms: performance.now() - started, outcome: "ok", child };
    if (!child.running) return { ms: null, outcome: "ended", child };
    if (performance.now() > deadline) return { ms: null, outcome: "timeout", child };
    await sleep(5);
  }
}

// ---------------------------------------------------------------------------
// Processes by role

export async function processName(pid) {
  const exe = await processExecutable(pid);
  return exe === null ? null : path.basename(exe);
}

/**
 * The sandbox's processes grouped by role: "main" (the program), "web" and
 * "network" (WebKit's helpers) and "other:<name>" for the rest (the sample
 * server, the accessibility bus). The watcher and the private bus are left out.
 */
export async function processRoles(sandbox, mainPid, skip = []) {
  const roles = {};
  for (const pid of await sandbox.processes()) {
    if (skip.includes(pid)) continue;
    const name = await processName(pid);
    if (!name || name === "dbus-daemon" || name === "paintwait") continue;
    let role;
    if (pid === mainPid) role = "main";
    else if (name === "WebKitWebProcess") role = "web";
    else if (name === "WebKitNetworkProcess") role = "network";
    else role = `other:${name}`;
    (roles[role] ??= []).push(pid);
  }
  return roles;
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

/**
 * A series in which null stands for a launch that missed its mark. Misses
 * rank above every time for the median and the percentiles, so a series that
 * misses half the time has no finite median; the mean and σ are of the
 * launches that made it, and `missed` says how many did not.
 */
export function describe(samples) {
  const made = samples.filter((v) => v !== null && Number.isFinite(v));
  const ranked = [...sorted(made), ...Array(samples.length - made.length).fill(Infinity)];
  return {
    n: samples.length,
    missed: samples.length - made.length,
    median: percentile(ranked, 50),
    p99: percentile(ranked, 99),
    min: ranked[0],
    max: ranked.at(-1),
    mean: made.length ? mean(made) : NaN,
    stddev: stddev(made),
  };
}

/** A figure for a table: a miss shows as "> cap" (or "miss" without one). */
export function figure(value, digits = 0, cap) {
  if (value === Infinity) return cap === undefined ? "miss" : `> ${cap}`;
  if (value === null || Number.isNaN(value)) return "-";
  return value.toFixed(digits);
}

/** A plain text table: rows of cells, the first row the header. */
export function table(rows) {
  const widths = rows[0].map((_, column) => Math.max(...rows.map((row) => String(row[column]).length)));
  return rows
    .map((row) => row.map((cell, column) => String(cell)[column === 0 ? "padEnd" : "padStart"](widths[column])).join("  "))
    .join("\n");
}

/** The order of the programs in round `round`: each takes each place in turn. */
export function rotation(items, round) {
  const shift = round % items.length;
  return [...items.slice(shift), ...items.slice(0, shift)];
}
