// Launch to what the user sees: the boot card, then the server's dashboard in
// the page's frame (the server the build carries, BENCH_SERVER). paintwait
// starts each program, watches the screen from outside and times every mark
// from its fork.
//
// Three programs, launched in turn (one launch of each per round, each taking
// every place in the order in turn), so a load spike on the shared machine
// lands on all of them rather than on one series:
//   corvanta-desktop       the shipped program: card, then dashboard (it
//                          starts the server itself);
//   baseline + server      the minimal WebKitGTK program showing the same boot
//                          page, with the server starting alongside, as
//                          the shell's own start has it: card;
//   server alone           as the shell starts it, from the spawn to its first
//                          200 health answer: what no shell can save.
// The figures users feel come from pairs within a round: the shell's dashboard
// minus the server alone, and the shell's card over the baseline's.
//
// BENCH_VS=<build folder> adds that build's program as a fourth, interleaved
// the same way: a change against the code before it, in one run.
//
// Where the shell's time goes: its launch is held once the dashboard shows,
// and read then: when the server was spawned (its start time against the
// program's), when it first answered healthy and served the dashboard (its own
// log, set against the fork's wall-clock time), and the CPU each process had
// used by then; the server alone's CPU is read at its first healthy answer.
//
// Two series: warm (each program keeps its folders from launch to launch, as a
// user's persist; one unmeasured launch first fills the caches) and cold (new
// folders every launch, as on the very first start). Every launch gets a new
// session bus and runtime folder, after whatever the previous one left has
// been killed; none of that is timed. A launch that misses its mark within
// BENCH_LAUNCH_TIMEOUT seconds is recorded as a miss and the series goes on.

import path from "node:path";

import {
  benchSandbox, config, describe, exportDir, figure, fileStem, prepareLaunch, processRoles, processStat, programs,
  resultFile, rotation, serverAlone, table, timeServerAlone, watchLaunch, writeResult,
} from "./lib/common.mjs";
import { TICKS_PER_SECOND, cpuTicks } from "./lib/cpu.mjs";
import { sidecarLog } from "../e2e/lib/servers.mjs";

const MODES = ["warm", "cold"];
const SERVER_ALONE = `${config.server} server alone`;

const cpuSeconds = (stat) => cpuTicks(stat) / TICKS_PER_SECOND;
// A process's start, in ticks since boot: the 22nd field of its stat line.
const startTicks = (stat) => Number(stat.fields[19]);

/**
 * CPU seconds by role of a held launch ("server" the node the program
 * started), and the server's spawn in ms from the program's start.
 */
async function heldLaunchCpu(sandbox, run) {
  const cpu = {};
  let serverSpawn = null;
  const program = await processStat(run.pid);
  for (const [role, pids] of Object.entries(await processRoles(sandbox, run.pid, [run.watcher.pid]))) {
    const name = role === "other:node" ? "server" : role.startsWith("other:") ? "other" : role;
    for (const pid of pids) {
      const stat = await processStat(pid);
      if (!stat) continue;
      cpu[name] = (cpu[name] ?? 0) + cpuSeconds(stat);
      if (name === "server" && program) serverSpawn = ((startTicks(stat) - startTicks(program)) * 1000) / TICKS_PER_SECOND;
    }
  }
  return { cpu, serverSpawn };
}

/**
 * From the server's log (each request logged at its end with an ISO time):
 * its first healthy answer and the dashboard served, in ms from the fork.
 */
async function serverLogTimes(sandbox, forked) {
  const log = await sidecarLog(sandbox);
  const at = (pattern) => {
    const match = log.match(pattern);
    return match && forked !== null ? Date.parse(match[1]) - forked : null;
  };
  return {
    serverHealthy: at(/^(\S+Z) GET \/api\/health 200 /m),
    dashboardServed: at(/^(\S+Z) GET \/dashboard 200 /m),
  };
}

/** A shell program watched to its card and dashboard, then held while its breakdown is read. */
const shellSubject = (name, exe) => ({
  name,
  marks: ["card", "dashboard"],
  async launch(sandbox, log, snapshot) {
    const run = await watchLaunch(sandbox, [exe], { marks: ["card", "dashboard"], hold: true, log, snapshot });
    if (run.outcome !== "ok") return { ...run.marks, outcome: run.outcome };
    const { cpu, serverSpawn } = await heldLaunchCpu(sandbox, run);
    return { ...run.marks, serverSpawn, ...(await serverLogTimes(sandbox, run.forked)), cpu, outcome: run.outcome };
  },
});

const shells = [shellSubject("corvanta-desktop", programs.shell)];
if (process.env.BENCH_VS) {
  shells.push(shellSubject(`vs ${path.basename(process.env.BENCH_VS)}`, path.join(path.resolve(process.env.BENCH_VS), "corvanta-desktop")));
}

const subjects = [
  ...shells,
  {
    name: "baseline + server",
    marks: ["card"],
    async launch(sandbox, log, snapshot) {
      // sh starts the server and then becomes the baseline, so both start at
      // paintwait's fork and both are killed with its process group.
      const server = await serverAlone(sandbox);
      const argv = ["sh", "-c", '(cd "$2" && shift 2 && exec "$@") & exec "$0" "$1"', programs.baseline, exportDir,
        server.cwd, server.command, ...server.args];
      const run = await watchLaunch(sandbox, argv, { log, snapshot, env: server.env });
      return { ...run.marks, outcome: run.outcome };
    },
  },
  {
    name: SERVER_ALONE,
    marks: ["health"],
    async launch(sandbox) {
      const run = await timeServerAlone(sandbox);
      const stat = run.outcome === "ok" ? await processStat(run.child.pid) : null;
      return { health: run.ms, cpu: stat && { server: cpuSeconds(stat) }, outcome: run.outcome };
    },
  },
];

const raw = [];
const summary = { runs: config.runs, server: config.server, launchTimeoutS: config.launchTimeoutS, modes: {} };
const cap = `${config.launchTimeoutS} s`;
const rows = [["launch to … (ms)", "median", "min", "max", "mean", "σ", "launches", "missed"]];
const addRow = (label, stats, digits = 0) =>
  rows.push([label, ...[stats.median, stats.min, stats.max, stats.mean, stats.stddev].map((v) => figure(v, digits, cap)),
    stats.n, stats.missed]);

const logFile = (subject) => resultFile(`startup-${fileStem(subject.name)}.log`);

/** One launch in a freshly reset sandbox; everything it started is gone when it returns. */
async function launchOnce(subject, { keepDirs, snapshot } = {}) {
  await prepareLaunch(subject.sandbox, { keepDirs });
  try {
    return await subject.launch(subject.sandbox, logFile(subject), snapshot);
  } finally {
    await subject.sandbox.killAll();
  }
}

const sandboxes = [];
try {
  for (const subject of subjects) sandboxes.push((subject.sandbox = await benchSandbox("startup")));

  for (const mode of MODES) {
    console.log(`-- ${mode}`);
    if (mode === "warm") {
      for (const subject of subjects) await launchOnce(subject, { keepDirs: false });
    }
    for (let round = 0; round < config.runs; round++) {
      const record = { mode, round };
      for (const subject of rotation(subjects, round)) {
        record[subject.name] = await launchOnce(subject, { keepDirs: mode === "warm" });
      }
      raw.push(record);
      console.log(subjects.map((s) => `${s.name}: ${s.marks.map((m) => figure(record[s.name][m] ?? Infinity)).join("/")}`)
        .join(", "));
    }

    const launches = raw.filter((r) => r.mode === mode);
    const series = (name, mark) => launches.map((r) => r[name][mark] ?? null);
    const pair = (a, b, op) => a.map((x, i) => (x === null || b[i] === null ? null : op(x, b[i])));
    const baselineCard = series("baseline + server", "card");
    const alone = series(SERVER_ALONE, "health");
    const cpu = (name, role) => launches.map((r) => r[name].cpu?.[role] ?? null);
    const stats = {
      "baseline + server, card": describe(baselineCard),
      [`${SERVER_ALONE}, health`]: describe(alone),
      [`CPU s to healthy: ${SERVER_ALONE}`]: describe(cpu(SERVER_ALONE, "server")),
    };
    for (const { name } of shells) {
      const card = series(name, "card");
      const dashboard = series(name, "dashboard");
      const healthy = series(name, "serverHealthy");
      Object.assign(stats, {
        [`${name}, card`]: describe(card),
        [`${name}, dashboard`]: describe(dashboard),
        [`${name}: dashboard − server alone (paired)`]: describe(pair(dashboard, alone, (a, b) => a - b)),
        [`${name}: card ÷ baseline card (paired ratio)`]: describe(pair(card, baselineCard, (a, b) => a / b)),
        [`${name}, server spawned`]: describe(series(name, "serverSpawn")),
        [`${name}, server's first healthy answer`]: describe(healthy),
        [`${name}, dashboard served`]: describe(series(name, "dashboardServed")),
        [`${name}: dashboard − server healthy`]: describe(pair(dashboard, healthy, (a, b) => a - b)),
        [`${name}: server healthy beside it − alone (paired)`]: describe(pair(healthy, alone, (a, b) => a - b)),
        [`${name}: CPU s to the dashboard, program`]: describe(cpu(name, "main")),
        [`${name}: CPU s to the dashboard, web process`]: describe(cpu(name, "web")),
        [`${name}: CPU s to the dashboard, network process`]: describe(cpu(name, "network")),
        [`${name}: CPU s to the dashboard, server`]: describe(cpu(name, "server")),
        [`${name}: CPU s to the dashboard, others (bwrap, proxy, bus)`]: describe(cpu(name, "other")),
      });
    }
    summary.modes[mode] = stats;
    for (const [label, s] of Object.entries(stats)) {
      addRow(`${mode}: ${label}`, s, label.includes("ratio") ? 3 : label.includes("CPU") ? 2 : 0);
    }
  }

  // One more warm launch of each watched program, outside the timing, keeps a
  // picture of what counted as the card and the dashboard.
  const baseline = subjects.find((subject) => subject.name === "baseline + server");
  for (const [subject, mark] of [[shells[0], "dashboard"], [baseline, "card"]]) {
    const snapshot = resultFile(`startup-${mark}-${fileStem(subject.name)}.ppm`);
    const shot = await launchOnce(subject, { keepDirs: true, snapshot });
    if (shot.outcome !== "ok") console.error(`bench: the picture launch of ${subject.name} ended in ${shot.outcome}`);
  }
} finally {
  for (const sandbox of sandboxes) await sandbox.cleanup();
}

await writeResult("startup-raw.json", raw);
await writeResult("startup.json", summary);
console.log(`\n${table(rows)}\n`);
console.log("Times in ms from the fork (paintwait's clock; the server alone: node's clock from its spawn).");
console.log(`A launch missing its mark within ${cap} counts as a miss; misses rank above every time.`);
console.log(`Pictures of what counted as the marks: ${path.basename(config.results)}/startup-*.ppm`);
