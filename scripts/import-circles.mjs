#!/usr/bin/env node
// Finds circles among the relative imports of the scripts under the given
// folders (static, re-exports and dynamic imports alike), prints each one and
// fails when there is any. Packages are left out: only our own modules can
// form a circle we could cut.
//
// Usage: node scripts/import-circles.mjs FOLDER...

import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";

const EXTENSIONS = [".ts", ".tsx", ".mjs", ".js"];
// `import … from "x"`, `export … from "x"`, `import "x"` and `import("x")`.
const IMPORT = /(?:\bfrom\s*|\bimport\s*\(?\s*)["'](\.{1,2}\/[^"']+)["']/g;

function scripts(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const file = path.join(folder, entry.name);
    if (entry.isDirectory()) return entry.name === "node_modules" ? [] : scripts(file);
    return EXTENSIONS.includes(path.extname(entry.name)) && !entry.name.endsWith(".d.ts") ? [file] : [];
  });
}

// The file an import names, as TypeScript and Node find it; null for anything
// else (a style sheet, a file that is not there).
function resolve(from, specifier) {
  const target = path.resolve(path.dirname(from), specifier);
  const candidates = [target, ...EXTENSIONS.map((ext) => target + ext), ...EXTENSIONS.map((ext) => path.join(target, `index${ext}`))];
  return candidates.find((file) => existsSync(file) && statSync(file).isFile() && EXTENSIONS.includes(path.extname(file))) ?? null;
}

export function importGraph(folders) {
  const graph = new Map();
  const pending = folders.flatMap((folder) => scripts(path.resolve(folder)));
  while (pending.length > 0) {
    const file = pending.pop();
    if (graph.has(file)) continue;
    const text = readFileSync(file, "utf8");
    const targets = [...text.matchAll(IMPORT)].map((match) => resolve(file, match[1])).filter((target) => target !== null);
    graph.set(file, [...new Set(targets)]);
    pending.push(...targets);
  }
  return graph;
}

/** Every circle once, each as the files around it, found by a depth-first walk. */
export function circles(graph) {
  const found = [];
  const state = new Map(); // file -> "open" while on the walk's path, "done" after
  const trail = [];
  const visit = (file) => {
    state.set(file, "open");
    trail.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === "open") found.push(trail.slice(trail.indexOf(next)));
      else if (!state.has(next)) visit(next);
    }
    trail.pop();
    state.set(file, "done");
  };
  for (const file of [...graph.keys()].sort()) if (!state.has(file)) visit(file);
  return found;
}

const folders = process.argv.slice(2);
if (folders.length === 0) {
  console.error("usage: node scripts/import-circles.mjs FOLDER...");
  process.exit(2);
}
const graph = importGraph(folders);
const found = circles(graph);
const shown = (file) => path.relative(process.cwd(), file);
for (const circle of found) console.error(`import circle: ${[...circle, circle[0]].map(shown).join(" -> ")}`);
console.log(`${graph.size} modules under ${folders.join(", ")}: ${found.length === 0 ? "no import circle" : `${found.length} ${found.length === 1 ? "circle" : "circles"}`}`);
process.exit(found.length === 0 ? 0 : 1);
