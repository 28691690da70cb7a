// A later start of the program while a copy already runs, watched from the
// outside: what it maps, what it starts and how it ends. And a stand-in for
// the user's web browser that records what it was asked to open.

import { execFile } from "node:child_process";
import { mkdir, readFile, readdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

import { programs } from "./build.mjs";
import { processStat, sleep, waitFor } from "./system.mjs";
import { mappedWindowsOf } from "./x11.mjs";

const execFileAsync = promisify(execFile);

/** The processes whose parent is `pid`, as { pid, name } (name from /proc/<pid>/comm). */
async function childrenOf(pid) {
  const found = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await processStat(entry);
    if (stat && Number(stat.fields[1]) === pid) found.push({ pid: Number(entry), name: stat.name });
  }
  return found;
}

/**
 * Starts the shipped program with `args` in the sandbox and watches it until
 * it ends: every window it maps and every process it starts, looked for for
 * as long as it lives. Returns { code, signal, windows, children, stderr, ms }.
 */
export async function secondStart(sandbox, args = [], { env } = {}) {
  const started = Date.now();
  const copy = sandbox.spawn(programs.shipped, args, { env });
  const windows = new Set();
  const children = new Map();
  while (copy.running) {
    for (const id of await mappedWindowsOf(copy.pid)) windows.add(id);
    for (const child of await childrenOf(copy.pid)) children.set(child.pid, child.name);
    await sleep(10);
  }
  const { code, signal } = await copy.wait();
  return {
    code,
    signal,
    windows: [...windows],
    children: [...children.values()],
    stderr: copy.stderr,
    ms: Date.now() - started,
  };
}

/**
 * Makes a recorder the user's default web browser in the sandbox: a desktop
 * entry in the XDG data home, registered with xdg-mime as the default for
 * http and https, whose program appends the address it is given to a file.
 * Call before the program starts (the desktop's defaults are read once).
 *
 * Returns { opened(): the addresses so far, waitForOpened(url) }.
 */
export async function installRecordingBrowser(sandbox) {
  const record = path.join(sandbox.dirs.root, "browser-opened.txt");
  const script = path.join(sandbox.dirs.root, "recording-browser.sh");
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  const applications = path.join(sandbox.dirs.data, "applications");
  await mkdir(applications, { recursive: true });
  await writeFile(
    path.join(applications, "e2e-browser.desktop"),
    "[Desktop Entry]\nType=Application\nName=Recording browser\n" +
      `Exec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  await execFileAsync("xdg-mime", ["default", "e2e-browser.desktop", "x-scheme-handler/http", "x-scheme-handler/https"], {
    env: sandbox.env,
    timeout: 10_000,
  });

  const opened = async () => {
    try {
      return (await readFile(record, "utf8")).split("\n").filter(Boolean);
    } catch {
      return [];
    }
  };
  return {
    opened,
    waitForOpened: (url) =>
      waitFor(async () => (await opened()).includes(url), { timeout: 20_000, what: `the browser to be asked for ${url}` }),
  };
}
