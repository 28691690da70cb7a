// How the web view's drawing mode weighs on this machine: the program under
// each hardware-acceleration policy of WebKitGTK 2.50 (always, on-demand,
// never; CORVANTA_HARDWARE_ACCELERATION picks one) and with WebKit's DMA-BUF
// renderer switched off (WEBKIT_DISABLE_DMABUF_RENDERER=1), beside the
// program left to choose for itself. "always" is the engine's default, so it
// is also the program as it was before it chose.
//
//   starting panel: the shipped program with the sample server held back, so
//       the spinning panel shows throughout. paintwait times the launch to
//       the first paint of the card, then holds the program; SETTLE_MS later
//       CPU time and wake-ups of the program and WebKit's helpers are counted
//       over BENCH_RENDER_SECONDS. Beside them the minimal WebKitGTK program
//       (the engine's default policy) showing the boot page's static markup,
//       which is that panel, spinner included.
//   dashboard scroll: the automation build under WebDriver, its page framing
//       the sample server's dashboard with NOTES notes in it. Real wheel
//       input (xdotool, 40 notches down then 40 up, one every 50 ms) over the
//       frame; over the scroll and one second after it, the CPU of the
//       program and WebKit's helpers, and in the framed page the scroll events
//       (at most one per frame drawn with the page moved) and the distance
//       they covered. More events for the same distance is a smoother scroll.
//
// Every variant keeps one sandbox per part for the whole run (warm caches,
// as a user's folders) and the round before the measured ones warms them.
// Variants take turns within each round, in a rotating order.

import { execFile } from "node:child_process";
import { mkdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

import { slowServerEnv } from "../e2e/lib/servers.mjs";
import {
  benchSandbox, describe, figure, fileStem, mean, prepareLaunch, processName, processRoles, programs, resultFile,
  rotation, serverIsHealthy, sleep, table, waitFor, watchLaunch, writeResult,
} from "./lib/common.mjs";
import { quietRates, rates, sampleRoles, staticBootPage } from "./lib/cpu.mjs";
import { openSession } from "./lib/webdriver.mjs";

const run = promisify(execFile);

const SECONDS = Number(process.env.BENCH_RENDER_SECONDS ?? 8);
const ROUNDS = Number(process.env.BENCH_RENDER_ROUNDS ?? 3);
const SETTLE_MS = 2000;
const NOTES = 300;
const NOTCHES = 40;
const NOTCH_DELAY_MS = 50;
const TAIL_MS = 1000;

const POLICY = "CORVANTA_HARDWARE_ACCELERATION";
const NO_DMABUF = { WEBKIT_DISABLE_DMABUF_RENDERER: "1" };
const variants = [
  { name: "program's choice", env: {} },
  { name: "always (engine default)", env: { [POLICY]: "always" } },
  { name: "always, no DMA-BUF renderer", env: { [POLICY]: "always", ...NO_DMABUF } },
  { name: "on-demand", env: { [POLICY]: "on-demand" } },
  { name: "never", env: { [POLICY]: "never" } },
  { name: "never, no DMA-BUF renderer", env: { [POLICY]: "never", ...NO_DMABUF } },
];

/** Notes in the server's storage folder, as the sample server writes them. */
async function seedNotes(sandbox) {
  const dir = path.join(sandbox.dirs.corvantaData, "storage", "notes");
  await mkdir(dir, { recursive: true });
  const start = Date.UTC(2026, 0, 1);
  for (let i = 0; i < NOTES; i++) {
    const createdAt = new Date(start + i * 60_000);
    const id = `${createdAt.getTime()}-${i.toString(16).padStart(8, "0")}`;
    const text = `Note ${i + 1}: ${"a few words on a subject worth keeping, ".repeat(1 + (i % 4))}`;
    await writeFile(path.join(dir, `${id}.json`), JSON.stringify({ id, text, createdAt: createdAt.toISOString() }));
  }
}

// Runs in the framed dashboard: counts what the page sees of the scroll.
const WATCH_SCROLL = `
const watch = window.__renderBench = { events: 0, distance: 0, lastY: scrollY };
addEventListener("scroll", () => {
  watch.events++;
  watch.distance += Math.abs(scrollY - watch.lastY);
  watch.lastY = scrollY;
}, { passive: true });
return { items: document.querySelectorAll("#notes li").length, room: document.documentElement.scrollHeight - innerHeight };`;
const NOTES_SHOWN = "return document.readyState === 'complete' ? document.querySelectorAll('#notes li').length : 0;";
const READ_SCROLL = "const w = window.__renderBench; return { events: w.events, distance: w.distance, y: scrollY };";

async function programPid(sandbox) {
  for (const pid of await sandbox.processes()) {
    if ((await processName(pid)) === path.basename(programs.automation)) return pid;
  }
  return null;
}

async function measureScroll(sandbox) {
  await seedNotes(sandbox);
  const session = await openSession(sandbox, programs.automation, { scriptTimeoutMs: 60_000 });
  await waitFor(serverIsHealthy, { timeout: 90_000, interval: 200, what: "the sample server" });
  const frame = await waitFor(async () => {
    const found = await session.request("POST", `/session/${session.id}/element`,
      { using: "css selector", value: "iframe" }).catch(() => null);
    return found ?? false;
  }, { timeout: 30_000, interval: 200, what: "the dashboard frame" });
  await session.request("POST", `/session/${session.id}/frame`, { id: frame });
  await waitFor(async () => (await session.execute(NOTES_SHOWN)) >= NOTES,
    { timeout: 30_000, interval: 250, what: "the dashboard with its notes" });
  const page = await session.execute(WATCH_SCROLL);

  const pid = await programPid(sandbox);
  const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--pid", String(pid)]);
  const window = stdout.trim().split("\n").at(-1);
  await run("xdotool", ["mousemove", "--window", window, "590", "450"]);
  await sleep(SETTLE_MS);
  const idle = await session.execute(READ_SCROLL);
  const roles = await processRoles(sandbox, pid);
  const started = performance.now();
  const before = await sampleRoles(roles);
  for (const button of ["5", "4"]) {
    await run("xdotool", ["click", "--repeat", String(NOTCHES), "--delay", String(NOTCH_DELAY_MS), button]);
  }
  await sleep(TAIL_MS);
  const seconds = (performance.now() - started) / 1000;
  const usage = rates(before, await sampleRoles(roles), seconds);
  const after = await session.execute(READ_SCROLL);
  await session.close().catch(() => {});
  const scrolled = { events: after.events - idle.events, distance: after.distance - idle.distance, endY: after.y };
  return { seconds, rates: usage, scrolled, room: page.room, items: page.items, processes: roles };
}

const staticPage = await staticBootPage();
const PENDING = slowServerEnv(3_600_000);
const panelSubjects = [
  ...variants.map((v) => ({ name: v.name, env: { ...PENDING, ...v.env }, argv: () => [programs.shell] })),
  { name: "baseline (minimal program, static panel)", env: {}, argv: () => [programs.baseline, staticPage] },
];

const raw = [];
const sandboxes = [];
try {
  for (const subject of panelSubjects) sandboxes.push((subject.sandbox = await benchSandbox("render", subject.env)));
  for (const variant of variants) sandboxes.push((variant.scrollSandbox = await benchSandbox("render", variant.env)));

  for (let round = -1; round < ROUNDS; round++) {
    for (const subject of rotation(panelSubjects, Math.max(round, 0))) {
      const { sandbox } = subject;
      await prepareLaunch(sandbox, { keepDirs: true });
      const launch = await watchLaunch(sandbox, subject.argv(), {
        marks: ["card"], hold: true, log: resultFile(`render-${fileStem(subject.name)}.log`),
      });
      const record = { round, part: "panel", program: subject.name, outcome: launch.outcome, card: launch.marks.card };
      if (launch.outcome === "ok" && round >= 0) {
        record.rates = (await quietRates(sandbox, launch, { settleMs: SETTLE_MS, seconds: SECONDS })).rates;
      }
      if (round >= 0) raw.push(record);
      await sandbox.killAll();
    }
    for (const variant of rotation(variants, Math.max(round, 0))) {
      const sandbox = variant.scrollSandbox;
      await prepareLaunch(sandbox, { keepDirs: true });
      const record = { round, part: "scroll", program: variant.name };
      try {
        Object.assign(record, await measureScroll(sandbox), { outcome: "ok" });
      } catch (error) {
        record.outcome = `failed: ${error.message}`;
      }
      if (round >= 0) raw.push(record);
      await sandbox.killAll();
    }
    console.log(`round ${round} done (load average ${(await run("cat", ["/proc/loadavg"])).stdout.trim()})`);
  }
} finally {
  for (const sandbox of sandboxes) await sandbox.cleanup();
  await rm(staticPage, { recursive: true, force: true });
}
await writeResult("render-raw.json", raw);

const summary = { seconds: SECONDS, rounds: ROUNDS, notes: NOTES, panel: {}, scroll: {} };
const panelRows = [["starting panel", "first paint ms (mean ± σ)", "CPU % of a core", "web", "main", "wake-ups/s", "rounds"]];
for (const subject of panelSubjects) {
  const records = raw.filter((r) => r.part === "panel" && r.program === subject.name);
  const card = describe(records.map((r) => r.card ?? null));
  const measured = records.filter((r) => r.rates);
  const avg = (pick) => (measured.length ? mean(measured.map(pick)) : NaN);
  const entry = summary.panel[subject.name] = {
    card, cpuPercent: avg((r) => r.rates.all.cpuPercent), webCpuPercent: avg((r) => r.rates.web.cpuPercent),
    mainCpuPercent: avg((r) => r.rates.main.cpuPercent), wakeupsPerSecond: avg((r) => r.rates.all.wakeupsPerSecond),
    measured: measured.length, rounds: records.length,
  };
  panelRows.push([subject.name, `${figure(card.mean)} ± ${figure(card.stddev)}`, figure(entry.cpuPercent, 1),
    figure(entry.webCpuPercent, 1), figure(entry.mainCpuPercent, 1), figure(entry.wakeupsPerSecond, 0),
    `${measured.length}/${records.length}`]);
}
const scrollRows = [["dashboard scroll", "CPU % of a core", "web", "scroll events/s", "px scrolled", "rounds"]];
for (const variant of variants) {
  const records = raw.filter((r) => r.part === "scroll" && r.program === variant.name);
  const measured = records.filter((r) => r.outcome === "ok");
  const avg = (pick) => (measured.length ? mean(measured.map(pick)) : NaN);
  const entry = summary.scroll[variant.name] = {
    cpuPercent: avg((r) => r.rates.all.cpuPercent), webCpuPercent: avg((r) => r.rates.web.cpuPercent),
    eventsPerSecond: avg((r) => r.scrolled.events / r.seconds), distance: avg((r) => r.scrolled.distance),
    seconds: avg((r) => r.seconds), measured: measured.length, rounds: records.length,
    failures: records.filter((r) => r.outcome !== "ok").map((r) => r.outcome),
  };
  scrollRows.push([variant.name, figure(entry.cpuPercent, 1), figure(entry.webCpuPercent, 1),
    figure(entry.eventsPerSecond, 1), figure(entry.distance), `${measured.length}/${records.length}`]);
}
await writeResult("render.json", summary);
console.log(table(panelRows));
console.log(`\nFirst paint: launch to the card on screen. CPU over ${SECONDS} s from ${SETTLE_MS / 1000} s after it.`);
console.log();
console.log(table(scrollRows));
console.log(`\n${NOTCHES} wheel notches down and ${NOTCHES} up, one every ${NOTCH_DELAY_MS} ms, and ${TAIL_MS} ms after.`);
for (const [name, entry] of Object.entries(summary.scroll)) {
  for (const failure of entry.failures) console.log(`${name}: ${failure}`);
}
