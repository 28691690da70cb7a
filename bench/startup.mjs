// Launch to what the user sees: the first screen (the boot card, or the
// server's dashboard when the server is ready before the card paints), then
// the dashboard in the page's frame (the server package the build carries,
// BENCH_SERVER). paintwait starts each program, watches the screen from
// outside and times every mark from its fork.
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
// minus the server alone, and the shell's first screen over the baseline's
// card.
//
// BENCH_VS=<build folder> adds that build's program, and BENCH_VS_ENV="A=1
// B=2; C=3" this build's program once for each environment given, interleaved
// the same way: a change against the code before it, or one setting against
// another, in one run.
//
// Where the shell's time goes: paintwait reads the CPU that the program and
// everything it started had used at each mark, by role; the launch is held
// once the dashboard shows and read then: when the server was spawned (its
// start time against the program's) and when it first answered healthy and
// served the dashboard (its own log, set against the fork's wall-clock time).
// The server alone's CPU is read at its first healthy answer.
//
// Two series: warm (each program keeps its folders from launch to launch, as a
// user's persist; one unmeasured launch first fills the caches) and cold (new
// folders every launch, as on the very first start). Every launch gets a new
// session bus and runtime folder, after whatever the previous one left has
// been killed; none of that is timed. A launch that misses its mark within
// BENCH_LAUNCH_TIMEOUT seconds is recorded as a miss and the series goes on.

import path from "node:path";

import {
  TICKS_PER_SECOND, benchSandbox, comparedEnvs, config, describe, exportDir, figure, fileStem, prepareLaunch,
  processRoles, processStat, programs, resultFile, rotation, serverAlone, table, timeServerAlone, watchLaunch,
  writeResult,
} from "./lib/common.mjs";
import { cpuTicks } from "./lib/cpu.mjs";
import { sidecarLog } from "../e2e/lib/servers.mjs";

const MODES = ["warm", "cold"];
const SERVER_ALONE = `${config.server} alone`;
const CPU_ROLES = ["main", "web", "network", "server", "other"];

const cpuSeconds = (stat) => cpuTicks(stat) / TICKS_PER_SECOND;
// A process's start, in ticks since boot: the 22nd field of its stat line.
const startTicks = (stat) => Number(stat.fields[19]);

/** The spawn of the server (the node the program started) in ms from the program's start. */
async function serverSpawn(sandbox, run) {
  const program = await processStat(run.pid);
  const roles = await processRoles(sandbox, run.pid, [run.watcher.pid]);
  const server = roles["other:node"]?.[0];
  const stat = server && (await processStat(server));
  return program && stat ? ((startTicks(stat) - startTicks(program)) * 1000) / TICKS_PER_SECOND : null;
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

/**
 * A shell program watched to its card and dashboard, then held while its
 * breakdown is read. The first screen is the card, or the dashboard when that
 * showed first (the card then has no time, and that is no miss).
 */
const shellSubject = (name, exe, env = {}) => ({
  name,
  env,
  marks: ["card", "dashboard"],
  async launch(sandbox, log, snapshot) {
    const run = await watchLaunch(sandbox, [exe], { marks: ["card", "dashboard"], hold: true, log, snapshot });
    const firstScreen = run.marks.card ?? run.marks.dashboard;
    const result = { ...run.marks, firstScreen, dashboardFirst: run.marks.card === undefined && firstScreen !== undefined,
      cpu: { firstScreen: run.cpu.card ?? run.cpu.dashboard, dashboard: run.cpu.dashboard }, outcome: run.outcome };
    if (run.outcome !== "ok") return result;
    return { ...result, serverSpawn: await serverSpawn(sandbox, run), ...(await serverLogTimes(sandbox, run.forked)) };
  },
});

const shells = [shellSubject("corvanta-desktop", programs.shell)];
if (process.env.BENCH_VS) {
  shells.push(shellSubject(`vs ${path.basename(process.env.BENCH_VS)}`, path.join(path.resolve(process.env.BENCH_VS), "corvanta-desktop")));
}
for (const { text, env } of comparedEnvs()) shells.push(shellSubject(`corvanta-desktop + ${text}`, programs.shell, env));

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
      return { ...run.marks, cpu: { card: run.cpu.card }, outcome: run.outcome };
    },
  },
  {
    name: SERVER_ALONE,
    marks: ["health"],
    async launch(sandbox) {
      const run = await timeServerAlone(sandbox);
      const stat = run.outcome === "ok" ? await processStat(run.child.pid) : null;
      return { health: run.ms, cpu: { health: stat && { server: cpuSeconds(stat) } }, outcome: run.outcome };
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

/** What one round printed: each program's marks, "-" for a card passed over by the dashboard. */
const roundLine = (record) => subjects.map((subject) => {
  const launch = record[subject.name];
  const shown = subject.marks.map((mark) =>
    launch[mark] === undefined && mark === "card" && launch.dashboardFirst ? "-" : figure(launch[mark] ?? Infinity));
  return `${subject.name}: ${shown.join("/")}`;
}).join(", ");

const sandboxes = [];
try {
  for (const subject of subjects) sandboxes.push((subject.sandbox = await benchSandbox("startup", subject.env)));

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
      console.log(roundLine(record));
    }

    const launches = raw.filter((r) => r.mode === mode);
    const series = (name, mark) => launches.map((r) => r[name][mark] ?? null);
    const pair = (a, b, op) => a.map((x, i) => (x === null || b[i] === null ? null : op(x, b[i])));
    const baselineCard = series("baseline + server", "card");
    const alone = series(SERVER_ALONE, "health");
    // CPU seconds by role at a mark; "all" is the sum of the roles.
    const cpu = (name, mark, role) => launches.map((r) => {
      const roles = r[name].cpu?.[mark];
      if (!roles) return null;
      return role === "all" ? CPU_ROLES.reduce((sum, each) => sum + (roles[each] ?? 0), 0) : (roles[role] ?? 0);
    });
    const cpuStats = (name, mark, label) => Object.fromEntries(["all", ...CPU_ROLES].map((role) =>
      [`${name}: CPU s to ${label}, ${role}`, describe(cpu(name, mark, role))]));
    const stats = {
      "baseline + server, card": describe(baselineCard),
      ...cpuStats("baseline + server", "card", "the card"),
      [`${SERVER_ALONE}, health`]: describe(alone),
      [`CPU s to healthy: ${SERVER_ALONE}`]: describe(cpu(SERVER_ALONE, "health", "server")),
    };
    summary.modes[mode] = { dashboardFirst: {} };
    for (const { name } of shells) {
      const firstScreen = series(name, "firstScreen");
      // A launch whose first screen was the dashboard has no card, and no miss either.
      const card = launches.filter((r) => !r[name].dashboardFirst).map((r) => r[name].card ?? null);
      const dashboard = series(name, "dashboard");
      const healthy = series(name, "serverHealthy");
      summary.modes[mode].dashboardFirst[name] = launches.filter((r) => r[name].dashboardFirst).length;
      Object.assign(stats, {
        [`${name}, first screen (card, or the dashboard if first)`]: describe(firstScreen),
        [`${name}, card (launches that showed it)`]: describe(card),
        [`${name}, dashboard`]: describe(dashboard),
        [`${name}: dashboard − server alone (paired)`]: describe(pair(dashboard, alone, (a, b) => a - b)),
        [`${name}: first screen ÷ baseline card (paired ratio)`]:
          describe(pair(firstScreen, baselineCard, (a, b) => a / b)),
        [`${name}, server spawned`]: describe(series(name, "serverSpawn")),
        [`${name}, server's first healthy answer`]: describe(healthy),
        [`${name}, dashboard served`]: describe(series(name, "dashboardServed")),
        [`${name}: dashboard − server healthy`]: describe(pair(dashboard, healthy, (a, b) => a - b)),
        [`${name}: server healthy beside it − alone (paired)`]: describe(pair(healthy, alone, (a, b) => a - b)),
        ...cpuStats(name, "firstScreen", "the first screen"),
        ...cpuStats(name, "dashboard", "the dashboard"),
      });
    }
    summary.modes[mode].stats = stats;
    for (const [label, s] of Object.entries(stats)) {
      addRow(`${mode}: ${label}`, s, label.includes("ratio") ? 3 : label.includes("CPU") ? 2 : 0);
    }
    for (const [name, count] of Object.entries(summary.modes[mode].dashboardFirst)) {
      rows.push([`${mode}: ${name}, launches whose first screen was the dashboard`, count, "", "", "", "", config.runs, ""]);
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
