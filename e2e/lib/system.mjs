// Local processes and ports, as the end-to-end tests and the benchmarks both
// see them. No dependencies beyond Node itself, so the benchmarks can use it
// without the test client's packages.

import { readdir, readFile, readlink } from "node:fs/promises";
import net from "node:net";

/** The fixed address of the local server. */
export const SERVER_PORT = 15419;

// ---------------------------------------------------------------------------
// Waiting

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Polls `probe` until it returns something other than undefined, null or
 * false, and returns that. The limits only keep a broken run from hanging;
 * nothing here measures how fast the program is.
 */
export async function waitFor(probe, { timeout = 20_000, interval = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== null && value !== false) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      const detail = lastError ? ` (last error: ${lastError.message ?? lastError})` : "";
      throw new Error(`Timed out waiting for ${what}${detail}`);
    }
    await sleep(interval);
  }
}

/** Reads until `wanted` holds for what was read and returns it; a time-out names the last reading. */
export async function waitForReading(read, wanted, options) {
  let last;
  try {
    return await waitFor(async () => {
      last = await read();
      return wanted(last) && last;
    }, options);
  } catch (error) {
    error.message += `; last: ${JSON.stringify(last)}`;
    throw error;
  }
}

/** Races a promise against a limit, so a hung clean-up step cannot hang the suite. */
export function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not finish within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// ---------------------------------------------------------------------------
// Ports

/** True when something accepts connections on 127.0.0.1:port. */
export function isListening(port, host = "127.0.0.1") {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host });
    socket.setTimeout(1000);
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("timeout", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

/** A port the kernel just handed out and released; good enough for a local driver. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** GET /api/health on the server port; true for a 200 answer. */
export async function serverIsHealthy() {
  try {
    const response = await fetch(`http://127.0.0.1:${SERVER_PORT}/api/health`, {
      signal: AbortSignal.timeout(1500),
    });
    await response.arrayBuffer();
    return response.status === 200;
  } catch {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Processes

/** The process ids whose environment sets `variable` to `value`, other than our own. */
export async function processesWithEnvironment(variable, value) {
  const needle = Buffer.from(`\0${variable}=${value}\0`);
  const found = [];
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const environ = Buffer.concat([Buffer.from([0]), await readFile(`/proc/${name}/environ`)]);
      if (environ.includes(needle)) found.push(Number(name));
    } catch {
      // The process ended while we looked, or it is a zombie: nothing to do.
    }
  }
  return found;
}

/** The executable of a process, or null once it is gone. */
export async function processExecutable(pid) {
  try {
    return await readlink(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}

/** The argument list of a process, or null once it is gone. */
export async function processArguments(pid) {
  try {
    const text = await readFile(`/proc/${pid}/cmdline`, "latin1");
    return text.split("\0").slice(0, -1);
  } catch {
    return null;
  }
}

/**
 * A process's /proc/<pid>/stat: its name, and the fields after the name
 * (fields[0] is the state, the third field of the file); null once it is
 * gone. A name may hold spaces and parentheses, so the fields start after the
 * last ")".
 */
export async function processStat(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "latin1");
    const end = stat.lastIndexOf(")");
    return { name: stat.slice(stat.indexOf("(") + 1, end), fields: stat.slice(end + 2).split(" ") };
  } catch {
    return null;
  }
}

/** True while `pid` names a process that has not ended (zombies count as ended). */
export async function isAlive(pid) {
  const stat = await processStat(pid);
  return stat !== null && stat.fields[0] !== "Z";
}
