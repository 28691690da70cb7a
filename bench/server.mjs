// The server alone, from its spawn to its first healthy answer, and the CPU it
// used by then: as the shell starts it, and once more for each environment of
// BENCH_VS_ENV ("A=1 B=2; C=3"), taking turns within each round. This is what
// a server's authors can change themselves (runtime flags, caches), measured
// without the program; the program passes none of them.
//
// Two series, as in startup: warm (each variant keeps its data folder, so the
// database and any cache written on the first launch are there) and cold (a
// new data folder every launch, so the server creates its database).
// bench/tools/v8-flags.cjs lets a variant set V8 flags that NODE_OPTIONS does
// not accept: BENCH_VS_ENV="NODE_OPTIONS=--require=<it> BENCH_V8_FLAGS=--liftoff-only".

import {
  benchSandbox, comparedEnvs, config, describe, figure, prepareLaunch, processStat, rotation, table,
  timeServerAlone, TICKS_PER_SECOND, writeResult,
} from "./lib/common.mjs";
import { cpuTicks } from "./lib/cpu.mjs";

const MODES = ["warm", "cold"];
const variants = [{ name: config.server, env: {} },
  ...comparedEnvs().map(({ text, env }) => ({ name: `${config.server} + ${text}`, env }))];

/** One launch of the server alone in its freshly reset sandbox: { ms, cpu } (null for a miss). */
async function launchOnce(variant, keepDirs) {
  await prepareLaunch(variant.sandbox, { keepDirs });
  try {
    const run = await timeServerAlone(variant.sandbox);
    const stat = run.outcome === "ok" ? await processStat(run.child.pid) : null;
    return { ms: run.ms, cpu: stat && cpuTicks(stat) / TICKS_PER_SECOND, outcome: run.outcome };
  } finally {
    await variant.sandbox.killAll();
  }
}

const raw = [];
const summary = { runs: config.runs, server: config.server, modes: {} };
const rows = [["server alone (ms, CPU s)", "median", "min", "max", "mean", "σ", "launches", "missed"]];
try {
  for (const variant of variants) variant.sandbox = await benchSandbox("server", variant.env);
  for (const mode of MODES) {
    console.log(`-- ${mode}`);
    if (mode === "warm") for (const variant of variants) await launchOnce(variant, false);
    for (let round = 0; round < config.runs; round++) {
      const record = { mode, round };
      for (const variant of rotation(variants, round)) record[variant.name] = await launchOnce(variant, mode === "warm");
      raw.push(record);
      console.log(variants.map((v) => `${v.name}: ${figure(record[v.name].ms ?? Infinity)}`).join(", "));
    }
    const launches = raw.filter((r) => r.mode === mode);
    summary.modes[mode] = {};
    for (const { name } of variants) {
      const healthy = describe(launches.map((r) => r[name].ms));
      const cpu = describe(launches.map((r) => r[name].cpu));
      summary.modes[mode][name] = { healthy, cpu };
      rows.push([`${mode}: ${name}, spawn to healthy`, ...[healthy.median, healthy.min, healthy.max, healthy.mean,
        healthy.stddev].map((v) => figure(v)), healthy.n, healthy.missed]);
      rows.push([`${mode}: ${name}, CPU s`, ...[cpu.median, cpu.min, cpu.max, cpu.mean, cpu.stddev]
        .map((v) => figure(v, 2)), cpu.n, cpu.missed]);
    }
  }
} finally {
  for (const variant of variants) await variant.sandbox?.cleanup();
}

await writeResult("server-raw.json", raw);
await writeResult("server.json", summary);
console.log(`\n${table(rows)}\n`);
