// Launch to first paint of the boot card: the shipped program beside the
// minimal WebKitGTK program, timed by hyperfine. Each run starts in a fresh
// sandbox with its own session bus; paintwait starts the program, watches the
// screen for the card and kills the program the moment it shows.
//
// hyperfine times the whole command (sandbox env, paintwait, program start up
// to the card, kill); paintwait also records its own clock from fork to the
// first screen grab that shows the card, which leaves out the runner's part.

import { spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
  config, describe, exportDir, programs, reap, resetSandbox, sandboxCommand, shellQuote, table,
} from "./lib/common.mjs";

const WARMUP = 1;
const commonScript = fileURLToPath(new URL("./lib/common.mjs", import.meta.url));
const out = (name) => path.join(config.results, name);

const root = await mkdtemp(path.join(os.tmpdir(), "corvanta-bench-startup-"));
const tag = randomUUID();
const subjects = [
  { name: "corvanta-desktop", argv: [programs.shell] },
  { name: "baseline", argv: [programs.baseline, exportDir] },
];

try {
  const prepare = [process.execPath, commonScript, "reset", root, tag, "--free-server-port"].map(shellQuote).join(" ");
  const args = ["--runs", String(config.runs), "--warmup", String(WARMUP), "--prepare", prepare,
    "--export-json", out("startup-hyperfine.json"), "--style", "basic"];
  for (const subject of subjects) {
    subject.record = out(`startup-paint-${subject.name}.txt`);
    await writeFile(subject.record, "");
    const watcher = [programs.paintwait, "--timeout", "90", "--record", subject.record,
      "--log", out(`startup-${subject.name}.log`), "--", ...subject.argv];
    args.push("--command-name", subject.name, sandboxCommand(root, tag, watcher));
  }
  const run = spawnSync("hyperfine", args, { stdio: "inherit" });
  if (run.status !== 0) throw new Error(`hyperfine failed (status ${run.status})`);

  // One more run of each, outside the timing, keeps a picture of what counted as the card.
  for (const subject of subjects) {
    await resetSandbox(root, tag, { freeServerPort: true });
    const snapshot = out(`startup-card-${subject.name}.ppm`);
    const watcher = [programs.paintwait, "--timeout", "90", "--snapshot", snapshot, "--", ...subject.argv];
    const shot = spawnSync("sh", ["-c", sandboxCommand(root, tag, watcher)], { stdio: ["ignore", "ignore", "inherit"] });
    if (shot.status !== 0) console.error(`bench: snapshot run of ${subject.name} failed (status ${shot.status})`);
  }

  const hyperfine = JSON.parse(await readFile(out("startup-hyperfine.json"), "utf8"));
  const summary = { runs: config.runs, warmup: WARMUP, subjects: {} };
  const rows = [["launch to first paint (ms)", "mean", "σ", "min", "max", "runs"]];
  for (const [index, subject] of subjects.entries()) {
    const timed = hyperfine.results[index];
    const ms = timed.times.map((s) => s * 1000);
    // paintwait appends one line per run, the warm-up runs first.
    const own = (await readFile(subject.record, "utf8")).trim().split("\n").map(Number).slice(WARMUP);
    summary.subjects[subject.name] = { hyperfine: describe(ms), paintwait: describe(own) };
    for (const [label, stats] of [[`${subject.name} (hyperfine)`, describe(ms)], [`${subject.name} (paintwait clock)`, describe(own)]]) {
      rows.push([label, ...[stats.mean, stats.stddev, stats.min, stats.max].map((v) => v.toFixed(1)), stats.n]);
    }
  }
  await writeFile(out("startup.json"), JSON.stringify(summary, null, 2) + "\n");
  console.log(`\n${table(rows)}\n`);
} finally {
  await reap(tag);
  await rm(root, { recursive: true, force: true });
}
