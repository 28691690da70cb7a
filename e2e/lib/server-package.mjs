// A copy of the program with a server package of the test's own making.
//
// The program looks for its server package beside its real executable, so a
// test that wants another package runs a copy of the program from a folder of
// its own. The copy lives in the sandbox and goes away with it. No
// dependencies beyond Node itself.

import { copyFile, cp, mkdir, symlink, writeFile } from "node:fs/promises";
import path from "node:path";

import { programs, repoRoot } from "./build.mjs";

export const SAMPLE_SERVER_DIR = path.join(repoRoot, "examples", "sample-server", "server");
export const PGLITE_SERVER_PACKAGE = path.join(repoRoot, "examples", "pglite-server");

/**
 * Copies the automation build (or `options.source`) into `<sandbox root>/app/`
 * (or the folder `options.folder`) and lays out a server package beside it:
 * entry.json naming "server/entry.mjs" and "bin/node" (a
 * link to the node that runs the tests), the sample server's files under
 * server/, and `entryScript` as server/entry.mjs.
 *
 * Returns { exe, packageDir, setEntryScript(text) }; setEntryScript rewrites
 * the entry script, for example to repair the package while the program runs.
 */
export async function programWithServerPackage(sandbox, entryScript, { source = programs.automation, folder = "app" } = {}) {
  const appDir = path.join(sandbox.dirs.root, folder);
  const packageDir = path.join(appDir, "corvanta-server");
  await mkdir(path.join(packageDir, "bin"), { recursive: true });
  const exe = path.join(appDir, path.basename(source));
  await copyFile(source, exe);
  await symlink(process.execPath, path.join(packageDir, "bin", "node"));
  await writeFile(
    path.join(packageDir, "entry.json"),
    JSON.stringify({ server: "server/entry.mjs", node: "bin/node", launcher: null }),
  );
  await cp(SAMPLE_SERVER_DIR, path.join(packageDir, "server"), { recursive: true });

  const setEntryScript = (text) => writeFile(path.join(packageDir, "server", "entry.mjs"), text);
  await setEntryScript(entryScript);
  return { exe, packageDir, setEntryScript };
}

/**
 * Copies the automation build (or `options.source`) into `<sandbox root>/app/`
 * with `packageDir` linked beside it as its server package, the way a build
 * that chose that package lays it out. Returns the copy's path.
 */
export async function programBesidePackage(sandbox, packageDir, { source = programs.automation } = {}) {
  const appDir = path.join(sandbox.dirs.root, "app");
  await mkdir(appDir, { recursive: true });
  const exe = path.join(appDir, path.basename(source));
  await copyFile(source, exe);
  await symlink(packageDir, path.join(appDir, "corvanta-server"));
  return exe;
}

/** Entry scripts for programWithServerPackage. */
export const entryScripts = {
  /** The sample server itself. */
  sample: 'import "./index.mjs";\n',
  /** Writes `line` to stderr and exits with status 1 before it ever listens. */
  failing: (line) => `process.stderr.write(${JSON.stringify(`${line}\n`)});\nprocess.exit(1);\n`,
  /**
   * Runs, but starts the sample server only once the file `gate` exists: the
   * test, not a delay, decides how long the start stays pending.
   */
  gated: (gate) =>
    [
      'import { existsSync } from "node:fs";',
      `while (!existsSync(${JSON.stringify(gate)})) await new Promise((resolve) => setTimeout(resolve, 100));`,
      'await import("./index.mjs");',
      "",
    ].join("\n"),
};
