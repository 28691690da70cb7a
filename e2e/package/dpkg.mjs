// The system's package database, as the installed-package tests use it:
// programs run to their end, dpkg waiting out other package tools, and an
// install that registers its own removal.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";

export const PACKAGE = "corvanta-desktop";

/** Runs a program to its end: { code, stdout, stderr }, never a rejection for a failure status. */
export function run(command, args, options = {}) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { maxBuffer: 64 << 20, timeout: 300_000, ...options }, (error, stdout, stderr) => {
      if (error && typeof error.code !== "number") reject(error);
      else resolve({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

export async function runOk(command, args, options) {
  const result = await run(command, args, options);
  assert.equal(result.code, 0, `${command} ${args.join(" ")}:\n${result.stdout}${result.stderr}`);
  return result.stdout;
}

/**
 * dpkg, waiting while another package tool holds its lock (other test runs
 * on this machine install packages too).
 */
export async function dpkg(args) {
  for (let tries = 0; ; tries++) {
    const result = await run("dpkg", args);
    if (result.code === 0 || tries === 60 || !/lock/i.test(result.stderr)) return result;
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

/** The package's status and version as `dpkg -s` reports them, or null when dpkg knows nothing of it. */
export async function packageStatus() {
  const result = await run("dpkg", ["-s", PACKAGE]);
  if (result.code !== 0) return null;
  const field = (label) => result.stdout.match(new RegExp(`^${label}: (.*)$`, "m"))?.[1] ?? null;
  return { status: field("Status"), version: field("Version") };
}

export async function packageInstalled() {
  const status = await run("dpkg-query", ["--show", "--showformat=${db:Status-Status}", PACKAGE]);
  return status.code === 0 && status.stdout === "installed";
}

async function installedPackages() {
  const out = await runOk("dpkg-query", ["--show", "--showformat=${Package}:${Architecture} ${db:Status-Status}\n"]);
  return new Set(out.split("\n").filter((line) => line.endsWith(" installed")).map((line) => line.split(" ")[0]));
}

const aptEnv = { ...process.env, DEBIAN_FRONTEND: "noninteractive" };

/**
 * Installs `deb` (and what it depends on, if anything is missing) and
 * registers the removal of everything that this installed, whatever the test
 * did in between. Returns the paths that dpkg lists for the package.
 */
export async function installDeb(t, deb) {
  const pulledIn = [];
  t.after(async () => {
    await dpkg(["--purge", PACKAGE]);
    if (pulledIn.length) await run("apt-get", ["purge", "-y", "-qq", ...pulledIn], { env: aptEnv });
  });
  const installed = await dpkg(["--install", deb]);
  if (installed.code !== 0) {
    // Dependencies that are not on the machine yet: apt brings them and configures the package.
    const before = await installedPackages();
    const args = ["install", "-f", "-y", "-qq", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=60"];
    await runOk("apt-get", args, { env: aptEnv });
    for (const name of await installedPackages()) {
      if (!before.has(name) && !name.startsWith(`${PACKAGE}:`)) pulledIn.push(name);
    }
  }
  assert.ok(await packageInstalled(), `dpkg -i:\n${installed.stdout}${installed.stderr}`);
  return (await runOk("dpkg-query", ["--listfiles", PACKAGE])).split("\n").filter(Boolean);
}
