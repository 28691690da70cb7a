// The build under test: where its programs are, what its window is called,
// and the settings it was built with. Nothing here starts anything, so the
// display helpers (x11.mjs) and the fixture (harness.mjs) can both build on it.

import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const e2eDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const repoRoot = path.dirname(e2eDir);
export const buildDir = path.resolve(repoRoot, process.env.CORVANTA_E2E_BUILD ?? "build");

export const programs = {
  shipped: path.join(buildDir, "corvanta-desktop"),
  automation: path.join(buildDir, "corvanta-desktop-automation"),
  failingContext: path.join(buildDir, "corvanta-desktop-failing-context"),
  // Prints the menu bar as the program describes it (lib/a11y.mjs reads it).
  menuLayout: path.join(buildDir, "corvanta-desktop-menu-layout"),
  // The automation build with the update-road tests' feed and key; run.sh builds it.
  updateRoad: path.join(
    path.resolve(repoRoot, process.env.CORVANTA_E2E_UPDATE_BUILD ?? `${buildDir}-update-road`),
    "corvanta-desktop-automation",
  ),
};

export const WINDOW_TITLE = "Corvanta Desktop";

/** A build setting of the build under test as CMake's cache holds it, such as CORVANTA_APP_IDENTIFIER. */
export async function buildSetting(name) {
  const cache = await readFile(path.join(buildDir, "CMakeCache.txt"), "utf8");
  const value = cache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, "m"))?.[1];
  if (value === undefined) throw new Error(`${name} is not in ${buildDir}/CMakeCache.txt`);
  return value;
}
