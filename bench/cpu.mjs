// What waiting costs: CPU time and wake-ups of the program's own process and
// of WebKit's helpers over a quiet window of BENCH_CPU_SECONDS, in two states.
//
//   starting panel:   the shipped program with the sample server held back
//                     (its listen() delayed past the run), so the start stays
//                     pending and the spinning panel shows throughout;
//                     beside it the minimal WebKitGTK program showing the same
//                     boot page without its scripts: the page's static markup
//                     is that very panel, spinner included.
//   idle after Ready: the shipped program with its dashboard framed; beside it
//                     the minimal program showing the dashboard of a sample
//                     server started alone.
//
// paintwait holds each program once the panel (or the dashboard) is on screen;
// SETTLE_MS later the counters are read, and again at the end of the window
// (lib/cpu.mjs says what they count). The sample server and the
// accessibility bus are left out.
// Programs alternate within each round, as in the other benchmarks.

import { rm } from "node:fs/promises";

import { slowServerEnv } from "../e2e/lib/servers.mjs";
import {
  benchSandbox, figure, fileStem, mean, prepareLaunch, programs, resultFile,
  rotation, table, timeServerAlone, watchLaunch, writeResult,
} from "./lib/common.mjs";
import { ROLES, quietRates, staticBootPage } from "./lib/cpu.mjs";

const SECONDS = Number(process.env.BENCH_CPU_SECONDS ?? 10);
const ROUNDS = Number(process.env.BENCH_CPU_ROUNDS ?? 3);
const SETTLE_MS = 2000;
const staticPage = await staticBootPage();

const PENDING = slowServerEnv(3_600_000);
const states = [
  {
    name: "starting panel",
    subjects: [
      { name: "corvanta-desktop", env: PENDING, argv: () => [programs.shell], marks: ["card"] },
      { name: "baseline (static panel)", argv: () => [programs.baseline, staticPage], marks: ["card"] },
    ],
  },
  {
    name: "idle after Ready",
    subjects: [
      { name: "corvanta-desktop", argv: () => [programs.shell], marks: ["card", "dashboard"] },
      {
        name: "baseline (dashboard)",
        argv: () => [programs.baseline, "http://127.0.0.1:15419/dashboard"],
        marks: ["dashboard"],
        // What the dashboard needs; an outcome other than "ok" is recorded instead of a launch.
        before: async (sandbox) => `sample server alone: ${(await timeServerAlone(sandbox)).outcome}`,
      },
    ],
  },
];

const raw = [];
const sandboxes = [];
try {
  for (const state of states) {
    for (const subject of state.subjects) {
      sandboxes.push((subject.sandbox = await benchSandbox("cpu", subject.env)));
    }
  }
  for (let round = -1; round < ROUNDS; round++) {
    for (const state of states) {
      for (const subject of rotation(state.subjects, Math.max(round, 0))) {
        const { sandbox } = subject;
        await prepareLaunch(sandbox, { keepDirs: round >= 0 });
        const prepared = (await subject.before?.(sandbox)) ?? "ok";
        const run = prepared.endsWith("ok")
          ? await watchLaunch(sandbox, subject.argv(), {
            marks: subject.marks, hold: true, log: resultFile(`cpu-${fileStem(subject.name)}.log`),
          })
          : { outcome: prepared, marks: {} };
        const record = { round, state: state.name, program: subject.name, outcome: run.outcome, marks: run.marks };
        if (run.outcome === "ok" && round >= 0) {
          const quiet = await quietRates(sandbox, run, { settleMs: SETTLE_MS, seconds: SECONDS });
          record.rates = quiet.rates;
          record.processes = quiet.roles;
        }
        if (round >= 0) raw.push(record);
        await sandbox.killAll();
      }
    }
  }
} finally {
  for (const sandbox of sandboxes) await sandbox.cleanup();
  await rm(staticPage, { recursive: true, force: true });
}
await writeResult("cpu-raw.json", raw);

const summary = {};
const rows = [[`${SECONDS} s window, mean of ${ROUNDS} rounds`, "CPU % of a core", "wake-ups/s", "preemptions/s", "rounds"]];
for (const state of states) {
  for (const subject of state.subjects) {
    const records = raw.filter((r) => r.state === state.name && r.program === subject.name);
    const measured = records.filter((r) => r.rates);
    const key = `${state.name}, ${subject.name}`;
    summary[key] = { rounds: records.length, missed: records.length - measured.length };
    rows.push([key, "", "", "", `${measured.length}/${records.length}`]);
    for (const role of [...ROLES, "all"]) {
      const values = (k) => measured.map((r) => r.rates[role][k]);
      const entry = Object.fromEntries(["cpuPercent", "wakeupsPerSecond", "preemptionsPerSecond"].map((k) =>
        [k, measured.length ? mean(values(k)) : NaN]));
      summary[key][role] = entry;
      rows.push([role === "all" ? "  program + WebKit helpers" : `  ${role}`,
        figure(entry.cpuPercent, 1), figure(entry.wakeupsPerSecond, 0), figure(entry.preemptionsPerSecond, 0), ""]);
    }
  }
}
await writeResult("cpu.json", { seconds: SECONDS, rounds: ROUNDS, settleMs: SETTLE_MS, summary });
console.log(table(rows));
console.log(`\nWindow from ${SETTLE_MS / 1000} s after the panel or dashboard showed; the sample server is not counted.`);
