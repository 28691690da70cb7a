// Resident memory once the boot page is on screen: the program's own process
// and the WebKit helper processes it starts, beside the minimal WebKitGTK
// program. paintwait holds each program until the card shows; one second
// later every process of the run is read from /proc. Each program keeps its
// sandbox from launch to launch, after one launch that is not measured.
//
// VmRSS and VmHWM (peak) come from /proc/<pid>/status; Pss from
// /proc/<pid>/smaps_rollup shares each shared page among the processes that
// map it, so the Pss column adds up honestly where the RSS column counts the
// shared libraries once per process.
//
// The shell's page starts the local server as soon as it runs, so the shell
// is sampled a second time three seconds after the server answers its health
// check, with the dashboard framed. The server itself, and the accessibility
// bus that WebKit starts on the session bus, are listed on lines of their own
// and left out of the total.

import { readFile } from "node:fs/promises";

import {
  benchSandbox, exportDir, mean, prepareLaunch, processName, processRoles, programs, resultFile, serverIsHealthy,
  sleep, table, waitFor, watchLaunch, writeResult,
} from "./lib/common.mjs";

const ROUNDS = Number(process.env.BENCH_MEMORY_ROUNDS ?? 5);
const BOOT_SETTLE_MS = 1000;
const DASHBOARD_SETTLE_MS = 3000;

async function statusFields(pid) {
  const text = await readFile(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m"))?.[1] ?? NaN);
  let pss = NaN;
  try {
    pss = Number((await readFile(`/proc/${pid}/smaps_rollup`, "utf8")).match(/^Pss:\s+(\d+) kB/m)?.[1] ?? NaN);
  } catch {
    // Not readable for this process; the column stays empty.
  }
  return { rssKiB: field("VmRSS"), hwmKiB: field("VmHWM"), pssKiB: pss };
}

/** Every process of the run but the watcher and the private bus, by role, with its memory. */
async function sample(sandbox, run) {
  const roles = await processRoles(sandbox, run.pid, [run.watcher.pid]);
  const result = {};
  for (const [role, pids] of Object.entries(roles)) {
    for (const pid of pids) {
      try {
        (result[role] ??= []).push({ pid, name: await processName(pid), ...(await statusFields(pid)) });
      } catch {
        // Ended between the listing and the read.
      }
    }
  }
  return result;
}

const subjects = [
  { name: "corvanta-desktop", argv: [programs.shell], server: true },
  { name: "baseline", argv: [programs.baseline, exportDir], server: false },
];

async function launch(subject, round) {
  const { sandbox } = subject;
  await prepareLaunch(sandbox, { keepDirs: round >= 0 });
  try {
    const run = await watchLaunch(sandbox, subject.argv, { hold: true, log: resultFile(`memory-${subject.name}.log`) });
    if (run.outcome !== "ok") return { program: subject.name, round, outcome: run.outcome };
    const painted = Date.now();
    await sleep(BOOT_SETTLE_MS);
    const record = { program: subject.name, round, outcome: run.outcome, paintMs: run.marks.card };
    record.bootPage = await sample(sandbox, run);
    if (subject.server) {
      await waitFor(serverIsHealthy, { timeout: 90_000, interval: 50, what: "the server to answer" });
      record.healthyAfterPaintMs = Date.now() - painted;
      await sleep(DASHBOARD_SETTLE_MS);
      record.dashboard = await sample(sandbox, run);
    }
    return record;
  } finally {
    await sandbox.killAll();
  }
}

// Each program keeps its own sandbox across its launches, as a user's folders
// persist; one unmeasured launch first fills the caches that later ones find.
const raw = [];
try {
  for (const subject of subjects) subject.sandbox = await benchSandbox("memory");
  for (const subject of subjects) await launch(subject, -1);
  for (let round = 0; round < ROUNDS; round++) {
    // Alternate the order, so neither program always runs on a machine the other just warmed.
    for (const subject of round % 2 ? [...subjects].reverse() : subjects) raw.push(await launch(subject, round));
  }
} finally {
  for (const subject of subjects) await subject.sandbox?.cleanup();
}
await writeResult("memory-raw.json", raw);

// Means over the rounds, in MiB.
const mib = (kib) => (kib / 1024).toFixed(1);
const sum = (list, key) => list.reduce((total, p) => total + p[key], 0);
const summary = {};
const rows = [["process (mean of " + ROUNDS + " rounds, MiB)", "VmRSS", "VmHWM", "Pss", "count"]];
const missed = raw.filter((r) => r.outcome !== "ok");
for (const subject of subjects) {
  for (const point of ["bootPage", "dashboard"]) {
    const samples = raw.filter((r) => r.program === subject.name && r[point]).map((r) => r[point]);
    if (samples.length === 0) continue;
    const seen = new Set(samples.flatMap((s) => Object.keys(s)));
    const roles = [...["main", "web", "network"].filter((role) => seen.has(role)),
      ...[...seen].filter((role) => role.startsWith("other:")).sort()];
    const key = `${subject.name} / ${point === "bootPage" ? "card + 1 s" : "server healthy + 3 s"}`;
    summary[key] = {};
    for (const role of roles) {
      const perRound = samples.map((s) => s[role] ?? []);
      const entry = {
        rssKiB: mean(perRound.map((list) => sum(list, "rssKiB"))),
        hwmKiB: mean(perRound.map((list) => sum(list, "hwmKiB"))),
        pssKiB: mean(perRound.map((list) => sum(list, "pssKiB"))),
        count: mean(perRound.map((list) => list.length)),
      };
      summary[key][role] = entry;
    }
    const app = roles.filter((role) => !role.startsWith("other:"));
    summary[key].total = Object.fromEntries(["rssKiB", "hwmKiB", "pssKiB"].map((k) =>
      [k, app.reduce((total, role) => total + summary[key][role][k], 0)]));
    rows.push([key, "", "", "", ""]);
    for (const role of [...roles, "total"]) {
      const e = summary[key][role];
      const label = role === "total" ? "  program + WebKit helpers" : `  ${role}`;
      rows.push([label, mib(e.rssKiB), mib(e.hwmKiB), mib(e.pssKiB), e.count === undefined ? "" : e.count.toFixed(1)]);
    }
  }
}
const healthy = raw.filter((r) => r.healthyAfterPaintMs !== undefined).map((r) => r.healthyAfterPaintMs);
await writeResult("memory.json", { rounds: ROUNDS, bootSettleMs: BOOT_SETTLE_MS, dashboardSettleMs: DASHBOARD_SETTLE_MS, summary });
console.log(table(rows));
console.log("\n'other:…' rows (the local server, the accessibility bus) are not part of the total.");
for (const r of missed) console.log(`${r.program}, round ${r.round + 1}: no card (${r.outcome}), not sampled`);
if (healthy.length) console.log(`the shell's server answered its health check ${mean(healthy).toFixed(0)} ms after the card (mean)`);
