// Launch to first paint of the boot card: the shipped program beside the
// minimal WebKitGTK program, timed by hyperfine. paintwait starts the program,
// watches the screen for the card and kills the program the moment it shows.
//
// Two series, each with both programs:
//   warm: each program keeps one sandbox (home, XDG folders, data directory)
//         from launch to launch, as a user's folders persist; the warm-up
//         launch fills the caches (the software renderer's shader cache above
//         all) that every later launch then finds;
//   cold: a new, empty sandbox for every launch, as on the very first start.
// Every launch gets a new session bus and runtime folder, and the previous
// launch's processes are killed first; that is hyperfine's untimed --prepare.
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
const MODES = ["warm", "cold"];
const commonScript = fileURLToPath(new URL("./lib/common.mjs", import.meta.url));
const out = (name) => path.join(config.results, name);

const scratch = await mkdtemp(path.join(os.tmpdir(), "corvanta-bench-startup-"));
const subjects = [
  { name: "corvanta-desktop", argv: [programs.shell] },
  { name: "baseline", argv: [programs.baseline, exportDir] },
];
const sandboxes = [];

try {
  const summary = { runs: config.runs, warmup: WARMUP, modes: {} };
  const rows = [["launch to first paint (ms)", "mean", "σ", "min", "max", "runs"]];
  for (const mode of MODES) {
    const args = ["--runs", String(config.runs), "--warmup", String(WARMUP),
      "--export-json", out(`startup-${mode}-hyperfine.json`), "--style", "basic"];
    const series = [];
    for (const subject of subjects) {
      // One sandbox per program and series, so neither program finds caches the other filled.
      const sandbox = { root: path.join(scratch, `${mode}-${subject.name}`), tag: randomUUID() };
      sandboxes.push(sandbox);
      await resetSandbox(sandbox.root, sandbox.tag);
      const record = out(`startup-${mode}-paint-${subject.name}.txt`);
      await writeFile(record, "");
      const prepare = [process.execPath, commonScript, "reset", sandbox.root, sandbox.tag, "--free-server-port",
        ...(mode === "warm" ? ["--keep-dirs"] : [])].map(shellQuote).join(" ");
      const watcher = [programs.paintwait, "--timeout", "90", "--record", record,
        "--log", out(`startup-${mode}-${subject.name}.log`), "--", ...subject.argv];
      args.push("--prepare", prepare);
      args.push("--command-name", `${subject.name} (${mode})`, sandboxCommand(sandbox.root, sandbox.tag, watcher));
      series.push({ subject, sandbox, record });
    }
    console.log(`-- ${mode}`);
    const run = spawnSync("hyperfine", args, { stdio: "inherit" });
    if (run.status !== 0) throw new Error(`hyperfine failed (status ${run.status})`);

    const hyperfine = JSON.parse(await readFile(out(`startup-${mode}-hyperfine.json`), "utf8"));
    summary.modes[mode] = {};
    for (const [index, { subject, record }] of series.entries()) {
      const ms = hyperfine.results[index].times.map((s) => s * 1000);
      // paintwait appends one line per launch, the warm-up launches first.
      const own = (await readFile(record, "utf8")).trim().split("\n").map(Number).slice(WARMUP);
      summary.modes[mode][subject.name] = { hyperfine: describe(ms), paintwait: describe(own) };
      for (const [clock, stats] of [["hyperfine", describe(ms)], ["paintwait clock", describe(own)]]) {
        rows.push([`${subject.name}, ${mode} (${clock})`,
          ...[stats.mean, stats.stddev, stats.min, stats.max].map((v) => v.toFixed(1)), stats.n]);
      }
    }

    // One more launch of each, outside the timing, keeps a picture of what counted as the card.
    if (mode === "warm") {
      for (const { subject, sandbox } of series) {
        await resetSandbox(sandbox.root, sandbox.tag, { freeServerPort: true, keepDirs: true });
        const watcher = [programs.paintwait, "--timeout", "90", "--snapshot", out(`startup-card-${subject.name}.ppm`),
          "--", ...subject.argv];
        const shot = spawnSync("sh", ["-c", sandboxCommand(sandbox.root, sandbox.tag, watcher)],
          { stdio: ["ignore", "ignore", "inherit"] });
        if (shot.status !== 0) console.error(`bench: snapshot launch of ${subject.name} failed (status ${shot.status})`);
      }
    }
    for (const { sandbox } of series) await reap(sandbox.tag);
  }
  await writeFile(out("startup.json"), JSON.stringify(summary, null, 2) + "\n");
  console.log(`\n${table(rows)}\n`);
} finally {
  for (const sandbox of sandboxes) await reap(sandbox.tag);
  await rm(scratch, { recursive: true, force: true });
}
