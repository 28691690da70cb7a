// Size on disk of the program beside the minimal WebKitGTK program, each as
// built and as a stripped copy. Both link the system's GTK and WebKitGTK
// dynamically, so the difference is the shell's own code, its static
// dependencies and the boot page it embeds; the export's size is listed for
// that reason.

import { execFileSync } from "node:child_process";
import { copyFile, mkdir, readdir, stat } from "node:fs/promises";
import path from "node:path";

import { config, exportDir, programs, table, writeResult } from "./lib/common.mjs";

async function treeSize(dir) {
  let total = 0;
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) total += (await stat(path.join(entry.parentPath ?? entry.path, entry.name))).size;
  }
  return total;
}

function neededLibraries(file) {
  const dynamic = execFileSync("readelf", ["-d", file], { encoding: "utf8" });
  return [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
}

const strippedDir = path.join(config.results, "stripped");
await mkdir(strippedDir, { recursive: true });

const subjects = { "corvanta-desktop": programs.shell, baseline: programs.baseline };
const summary = { exportBytes: await treeSize(exportDir), subjects: {} };
const kib = (bytes) => (bytes / 1024).toFixed(1);
const rows = [["program", "as built (KiB)", "stripped (KiB)", "NEEDED libraries"]];
for (const [name, file] of Object.entries(subjects)) {
  const copy = path.join(strippedDir, name);
  await copyFile(file, copy);
  execFileSync("strip", ["--strip-all", copy]);
  const entry = {
    file,
    bytes: (await stat(file)).size,
    strippedBytes: (await stat(copy)).size,
    needed: neededLibraries(copy),
  };
  summary.subjects[name] = entry;
  rows.push([name, kib(entry.bytes), kib(entry.strippedBytes), entry.needed.length]);
}
await writeResult("size.json", summary);
console.log(table(rows));
console.log(`\nboot page export (out/, embedded Brotli-compressed in the program): ${kib(summary.exportBytes)} KiB`);
