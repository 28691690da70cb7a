// CPU time and wake-ups of a launch's processes by role, read from /proc:
// what cpu.mjs and render.mjs measure over a quiet or a busy window.
//
// CPU time is utime + stime of /proc/<pid>/stat, which counts every thread,
// ended ones included. Wake-ups are the voluntary context switches of all
// threads (/proc/<pid>/task/*/status): a thread that sleeps and is woken
// again; involuntary ones (preemptions) are listed beside them. A thread that
// ends inside the window takes its switches with it, so those two are lower
// bounds.

import { cp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";

import { TICKS_PER_SECOND, config, exportDir, processRoles, processStat, sleep } from "./common.mjs";

export { TICKS_PER_SECOND };
export const ROLES = ["main", "web", "network"];

/** CPU ticks (utime + stime, the 14th and 15th fields) of a processStat; fields[0] is the 3rd field. */
export const cpuTicks = ({ fields }) => Number(fields[11]) + Number(fields[12]);

/** CPU ticks of the process, and the context switches of each of its threads; null once it is gone. */
async function counters(pid) {
  const stat = await processStat(pid);
  if (!stat) return null;
  const threads = {};
  for (const tid of await readdir(`/proc/${pid}/task`).catch(() => [])) {
    try {
      const status = await readFile(`/proc/${pid}/task/${tid}/status`, "latin1");
      threads[tid] = {
        voluntary: Number(status.match(/^voluntary_ctxt_switches:\s+(\d+)/m)[1]),
        involuntary: Number(status.match(/^nonvoluntary_ctxt_switches:\s+(\d+)/m)[1]),
      };
    } catch {
      // The thread ended while we looked.
    }
  }
  return { ticks: cpuTicks(stat), threads };
}

export async function sampleRoles(roles) {
  const sample = {};
  for (const role of ROLES) {
    sample[role] = {};
    for (const pid of roles[role] ?? []) sample[role][pid] = await counters(pid).catch(() => null);
  }
  return sample;
}

/**
 * The processes of a watched launch by role, and their rates over a quiet
 * window of `seconds` that starts `settleMs` after the launch showed its mark.
 */
export async function quietRates(sandbox, launch, { settleMs, seconds }) {
  await sleep(settleMs);
  const roles = await processRoles(sandbox, launch.pid, [launch.watcher.pid]);
  const before = await sampleRoles(roles);
  await sleep(seconds * 1000);
  return { roles, rates: rates(before, await sampleRoles(roles), seconds) };
}

/** Per role over the window: CPU in % of one core, wake-ups and preemptions per second. */
export function rates(before, after, seconds) {
  const result = {};
  for (const role of ROLES) {
    let ticks = 0, voluntary = 0, involuntary = 0, processes = 0;
    for (const [pid, end] of Object.entries(after[role])) {
      const start = before[role][pid];
      if (!start || !end) continue;
      processes++;
      ticks += end.ticks - start.ticks;
      for (const [tid, thread] of Object.entries(end.threads)) {
        const was = start.threads[tid] ?? { voluntary: 0, involuntary: 0 };
        voluntary += thread.voluntary - was.voluntary;
        involuntary += thread.involuntary - was.involuntary;
      }
    }
    result[role] = {
      processes,
      cpuPercent: (100 * ticks) / TICKS_PER_SECOND / seconds,
      wakeupsPerSecond: voluntary / seconds,
      preemptionsPerSecond: involuntary / seconds,
    };
  }
  result.all = Object.fromEntries(["cpuPercent", "wakeupsPerSecond", "preemptionsPerSecond"].map((key) =>
    [key, ROLES.reduce((sum, role) => sum + result[role][key], 0)]));
  return result;
}

/**
 * The boot page as its static markup alone, for the minimal program: the
 * starting panel, spinning, with no script to move it on. Written into the
 * run's results folder; the caller removes it.
 */
export async function staticBootPage() {
  const dir = path.join(config.results, "static-boot-page");
  await rm(dir, { recursive: true, force: true });
  await cp(exportDir, dir, { recursive: true });
  const index = path.join(dir, "index.html");
  await writeFile(index, (await readFile(index, "utf8")).replaceAll(/<script\b[^>]*>[\s\S]*?<\/script>/g, ""));
  return dir;
}
