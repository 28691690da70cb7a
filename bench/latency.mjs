// Round trip of shell commands, page to shell to page, measured inside the
// page: performance.now() around each awaited invoke, one call after the
// other. WebKitWebDriver starts the automation build and runs the loop as one
// asynchronous script, so WebDriver itself is outside every timed call.
//
// Beside the commands, in the same page and the same way:
//   - "await (no call)": the loop's own cost, the floor of the measurement;
//   - "fetch asset": a fetch of the boot document from the shell's asset
//     scheme, the request machinery the command bridge also rides on.
// "corvanta_sidecar_status" probes the server port, so it is measured with
// the sample server up (after the page's own start) and again after
// "stop_corvanta_sidecar", with nothing listening.
//
// WebDriver is spoken over plain HTTP (W3C protocol); no client library.

import {
  benchSandbox, describe, prepareLaunch, programs, serverIsHealthy, sleep, table, waitFor, writeResult,
} from "./lib/common.mjs";
import { INVOKE_CAPPED, openSession } from "./lib/webdriver.mjs";

const CALLS = Number(process.env.BENCH_LATENCY_CALLS ?? 1000);
const WARMUP_CALLS = 20;

// Runs in the page. Every call is awaited before the next starts; the warm-up
// calls are made the same way and dropped.
const LOOP = `
const [kind, command, args, warmup, count, done] = arguments;
const shell = window.__CORVANTA_SHELL__;
const once = {
  floor: () => null,
  fetch: () => fetch(location.origin + "/index.html", { cache: "no-store" }).then((r) => r.arrayBuffer()),
  invoke: () => shell.invoke(command, args),
}[kind];
(async () => {
  for (let i = 0; i < warmup; i++) await once();
  const samples = new Array(count);
  const loopStart = performance.now();
  for (let i = 0; i < count; i++) {
    const start = performance.now();
    await once();
    samples[i] = performance.now() - start;
  }
  done({ ok: true, samples, totalMs: performance.now() - loopStart });
})().catch((error) => done({ ok: false, error: String(error && error.message || error) }));
`;

// The smallest step of the page's clock bounds what the figures can resolve.
const CLOCK_STEP = `
let step = Infinity, last = performance.now();
for (let i = 0; i < 200000 && step > 0.0005; i++) {
  const now = performance.now();
  if (now > last) { step = Math.min(step, now - last); last = now; }
}
return step;`;

const sandbox = await benchSandbox("latency");
const results = { calls: CALLS, warmupCalls: WARMUP_CALLS, series: [] };
try {
  await prepareLaunch(sandbox);
  const session = await openSession(sandbox, programs.automation);
  // The page starts the server itself; measure once it is up and framed.
  await waitFor(serverIsHealthy, { timeout: 90_000, interval: 200, what: "the sample server" });
  await sleep(2000);
  results.clockStepMs = await session.execute(CLOCK_STEP);

  const measure = async (label, kind, command, note) => {
    const answer = await session.executeAsync(LOOP, [kind, command ?? null, {}, WARMUP_CALLS, CALLS]);
    if (!answer.ok) throw new Error(`${label}: ${answer.error}`);
    results.series.push({
      label, kind, command, note, totalMs: answer.totalMs, samples: answer.samples, stats: describe(answer.samples),
    });
  };
  const once = (command) => session.executeAsync(INVOKE_CAPPED, [command, {}, 60_000]);

  await measure("await (no call)", "floor");
  await measure("fetch asset", "fetch");
  await measure("plugin:app|version", "invoke", "plugin:app|version");
  const status = await once("corvanta_sidecar_status");
  await measure("corvanta_sidecar_status (server up)", "invoke", "corvanta_sidecar_status",
    `status before the loop: ${JSON.stringify(status.value ?? status.error)}`);
  const stopped = await once("stop_corvanta_sidecar");
  if (!stopped.ok) throw new Error(`stop_corvanta_sidecar: ${stopped.error ?? "no answer"}`);
  await measure("corvanta_sidecar_status (server stopped)", "invoke", "corvanta_sidecar_status",
    `status before the loop: ${JSON.stringify(stopped.value)}`);
  await session.close().catch(() => {});
} finally {
  await sandbox.cleanup();
}

await writeResult("latency.json", results);
const ms = (value) => value.toFixed(3);
const rows = [["round trip (ms)", "median", "p99", "mean", "loop mean", "min", "max", "calls"]];
for (const series of results.series) {
  const s = series.stats;
  rows.push([series.label, ms(s.median), ms(s.p99), ms(s.mean), ms(series.totalMs / s.n), ms(s.min), ms(s.max), s.n]);
}
console.log(table(rows));
console.log(`\npage clock step: ${results.clockStepMs.toFixed(3)} ms, so single calls are timed in steps of that size;`);
console.log("'loop mean' is the whole loop's time divided by the calls, which that step does not limit.");
console.log(`${WARMUP_CALLS} warm-up calls before each series are not counted.`);
for (const series of results.series) if (series.note) console.log(`${series.label}: ${series.note}`);
