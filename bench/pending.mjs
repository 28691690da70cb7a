// How long the page waits for "corvanta_sidecar_status" while a server start
// is pending: the page polls it every 1.5 s during a start, and a status that
// waits for the start leaves the user's panel without news.
//
// The automation build runs under WebKitWebDriver with the sample server held
// back (a preload delays its listen() far past the run), so the start its page
// requests stays pending until the shell's own deadline. Once the server
// process has run for PENDING_AFTER_MS, calls are made from the page, each
// awaited before the next and timed with performance.now():
//   "plugin:app|version" first, the yardstick: a cheap command through the
//   same bridge at the same moment;
//   then "corvanta_sidecar_status".
// Every call is raced against a cap (BENCH_PENDING_CAP_MS). A call that hits
// it is recorded as capped and ends its series in that launch, since every
// later one would queue behind it; a launch never runs into the shell's
// deadline.

import { sampleServerProcesses, slowServerEnv } from "../e2e/lib/servers.mjs";
import {
  benchSandbox, describe, figure, prepareLaunch, programs, sleep, table, waitFor, writeResult,
} from "./lib/common.mjs";
import { INVOKE_CAPPED, openSession } from "./lib/webdriver.mjs";

const LAUNCHES = Number(process.env.BENCH_PENDING_RUNS ?? 3);
const CALLS = Number(process.env.BENCH_PENDING_CALLS ?? 20);
const CAP_MS = Number(process.env.BENCH_PENDING_CAP_MS ?? 10_000);
const PENDING_AFTER_MS = 3000;

const sandbox = await benchSandbox("pending", slowServerEnv(3_600_000));
const raw = [];
const failed = [];

async function measureLaunch(launch) {
  const session = await openSession(sandbox, programs.automation, { scriptTimeoutMs: CAP_MS + 30_000 });
  await waitFor(async () => (await sampleServerProcesses(sandbox)).length > 0,
    { timeout: 30_000, interval: 20, what: "the server process of the page's start" });
  await sleep(PENDING_AFTER_MS);

  const record = { launch, version: [], status: [], capped: false };
  for (let i = 0; i < CALLS; i++) {
    const answer = await session.executeAsync(INVOKE_CAPPED, ["plugin:app|version", {}, CAP_MS]);
    record.version.push(answer.capped ? null : answer.ms);
    if (answer.capped) break;
  }
  for (let i = 0; i < CALLS && !record.capped; i++) {
    const answer = await session.executeAsync(INVOKE_CAPPED, ["corvanta_sidecar_status", {}, CAP_MS]);
    record.capped = answer.capped === true;
    record.status.push(record.capped ? null : answer.ms);
    // What the page got: a managed server that is not healthy yet is the right answer here.
    record.firstAnswer ??= answer.capped ? "capped" : answer.ok ? answer.value : { error: answer.error };
  }
  record.serverStillPending = (await sampleServerProcesses(sandbox)).length > 0;
  return record;
}

try {
  for (let launch = 0; launch < LAUNCHES; launch++) {
    await prepareLaunch(sandbox);
    try {
      const record = await measureLaunch(launch);
      raw.push(record);
      console.log(`launch ${launch + 1}: status ${record.status.map((v) => figure(v ?? Infinity, 1, `${CAP_MS} ms`)).join(", ")}`);
    } catch (error) {
      // A launch that never got as far as a pending start says nothing about the status; the next one may.
      failed.push({ launch, error: String(error.message ?? error) });
      console.log(`launch ${launch + 1}: ${error.message ?? error}`);
    } finally {
      await sandbox.killAll();
    }
  }
} finally {
  await sandbox.cleanup();
}

const capLabel = `${CAP_MS} ms`;
const stats = {
  "plugin:app|version (yardstick)": describe(raw.flatMap((r) => r.version)),
  "corvanta_sidecar_status, first call": describe(raw.map((r) => r.status[0] ?? null)),
  "corvanta_sidecar_status, every call": describe(raw.flatMap((r) => r.status)),
};
await writeResult("pending.json", {
  launches: LAUNCHES, callsPerLaunch: CALLS, capMs: CAP_MS, pendingAfterMs: PENDING_AFTER_MS, stats, raw, failed,
});

const rows = [["during a pending start (ms)", "median", "p99", "max", "calls", "capped"]];
for (const [label, s] of Object.entries(stats)) {
  rows.push([label, ...[s.median, s.p99, s.max].map((v) => figure(v, 1, capLabel)), s.n, s.missed]);
}
console.log(table(rows));
console.log(`\nCalls from ${PENDING_AFTER_MS / 1000} s into the start; each capped at ${capLabel}.`);
console.log(`First status answers: ${raw.map((r) => JSON.stringify(r.firstAnswer)).join("; ")}`);
if (failed.length) console.log(`${failed.length} of ${LAUNCHES} launches failed before the calls (see pending.json)`);
if (raw.some((r) => !r.serverStillPending)) console.log("note: in some launches the start was no longer pending at the end");
