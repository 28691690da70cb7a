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
// Two series: warm (each program keeps its folders from launch to launch, as a
// user's persist; one unmeasured launch first fills the caches) and cold (new
// folders every launch, as on the very first start). Every launch gets a new
// session bus and runtime folder, after whatever the previous one left has
// been killed; none of that is timed. A launch that misses its mark within
// BENCH_LAUNCH_TIMEOUT seconds is recorded as a miss and the series goes on.

import path from "node:path";

import {
  benchSandbox, config, describe, exportDir, figure, fileStem, prepareLaunch, programs, resultFile, rotation,
  serverAlone, table, timeServerAlone, watchLaunch, writeResult,
} from "./lib/common.mjs";

const MODES = ["warm", "cold"];
const SERVER_ALONE = `${config.server} server alone`;

const subjects = [
  {
    name: "corvanta-desktop",
    marks: ["card", "dashboard"],
    async launch(sandbox, log, snapshot) {
      const run = await watchLaunch(sandbox, [programs.shell], { marks: ["card", "dashboard"], log, snapshot });
      return { ...run.marks, outcome: run.outcome };
    },
  },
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
      return { health: run.ms, outcome: run.outcome };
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
    const shellCard = series("corvanta-desktop", "card");
    const shellDashboard = series("corvanta-desktop", "dashboard");
    const baselineCard = series("baseline + server", "card");
    const alone = series(SERVER_ALONE, "health");
    const stats = {
      "corvanta-desktop, card": describe(shellCard),
      "corvanta-desktop, dashboard": describe(shellDashboard),
      "baseline + server, card": describe(baselineCard),
      [`${SERVER_ALONE}, health`]: describe(alone),
      "dashboard − server alone (paired)": describe(pair(shellDashboard, alone, (a, b) => a - b)),
      "card ÷ baseline card (paired ratio)": describe(pair(shellCard, baselineCard, (a, b) => a / b)),
    };
    summary.modes[mode] = stats;
    for (const [label, s] of Object.entries(stats)) addRow(`${mode}: ${label}`, s, label.includes("ratio") ? 3 : 0);
  }

  // One more warm launch of each watched program, outside the timing, keeps a
  // picture of what counted as the card and the dashboard.
  for (const [subject, mark] of [[subjects[0], "dashboard"], [subjects[1], "card"]]) {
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
