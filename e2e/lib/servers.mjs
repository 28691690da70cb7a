// Servers the tests put around the program: a stand-in for a server the
// program did not start (this user's or another's), a page of another
// origin, a way to make the sample server slow to come up, and the log of the
// server the program started. The benchmarks use them as well, so nothing
// here needs the test client's packages.

import { execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { repoRoot } from "./build.mjs";
import { taggedProcesses } from "./sandbox.mjs";
import { SERVER_PORT, processArguments, processExecutable, processStat, serverIsHealthy, waitFor } from "./system.mjs";

export const fixturesDir = fileURLToPath(new URL("../fixtures/", import.meta.url));

/** Where the program writes the output of the server it started: its data directory's "sidecar.log". */
export const sidecarLogPath = (sandbox) => path.join(sandbox.dirs.corvantaData, "sidecar.log");

/** That log's text; empty before any server has written one. */
export const sidecarLog = (sandbox) => readFile(sidecarLogPath(sandbox), "utf8").catch(() => "");

/**
 * Starts a health-answering server on the server port inside the sandbox
 * (so the clean-up kills it) and waits until it listens.
 */
export function startExternalServer(sandbox) {
  return untilListening(spawnHealthServer(sandbox, process.execPath, []));
}

/**
 * The same server run by another user: a system user made for the test with
 * useradd and removed again at clean-up, once its server has ended. Needs
 * root. Answers { child, user }.
 */
export async function startOtherUsersServer(sandbox) {
  const run = promisify(execFile);
  const user = `corvanta-e2e-${randomBytes(4).toString("hex")}`;
  await run("useradd", ["--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user]);
  // runuser starts the command itself, without the user's shell; the working
  // folder must be one the user may enter.
  const child = spawnHealthServer(sandbox, "runuser", ["-u", user, "--", process.execPath], { cwd: "/" });
  // userdel refuses a user whose processes still run.
  sandbox.defer(async () => {
    child.kill();
    await child.wait().catch(() => {});
    await run("userdel", [user]);
  });
  return { child: await untilListening(child), user };
}

function spawnHealthServer(sandbox, command, args, { cwd } = {}) {
  return sandbox.spawn(command, [...args, path.join(fixturesDir, "health-server.mjs")], {
    env: { PORT: String(SERVER_PORT), NODE_OPTIONS: "" },
    cwd,
  });
}

async function untilListening(child) {
  await waitFor(
    () => {
      if (!child.running) throw new Error(`the external server exited: ${child.stderr}`);
      return child.stdout.includes("listening");
    },
    { timeout: 10_000, what: "the external server to listen" },
  );
  return child;
}

/**
 * Starts the sample server as an earlier copy of the program would have left
 * it running: in a process group of its own (as every sandbox process is),
 * with its record in the data directory ("sidecar.pid": the process id, its
 * start time from /proc/<pid>/stat and the boot's id). Returns the child once
 * the server answers.
 */
export async function startRecordedServer(sandbox) {
  const data = sandbox.dirs.corvantaData;
  await mkdir(data, { recursive: true, mode: 0o700 });
  const child = sandbox.spawn(process.execPath, [path.join(repoRoot, "examples", "sample-server", "server", "index.mjs")], {
    env: {
      PORT: String(SERVER_PORT),
      NODE_OPTIONS: "",
      PG_DATABASE_URL: `pglite://${data}/pgdata`,
      STORAGE_URL: `local:${data}/storage`,
    },
  });
  await waitFor(
    async () => {
      if (!child.running) throw new Error(`the recorded server exited: ${child.stderr}`);
      return serverIsHealthy();
    },
    { timeout: 10_000, what: "the recorded server to answer" },
  );
  const startTime = (await processStat(child.pid)).fields[19];
  const bootId = (await readFile("/proc/sys/kernel/random/boot_id", "utf8")).trim();
  await writeFile(path.join(data, "sidecar.pid"), `${child.pid} ${startTime} ${bootId}\n`, { mode: 0o600 });
  return child;
}

/**
 * Environment that makes the sample server wait `ms` before it listens. The
 * program passes its environment on to the server, and node reads
 * NODE_OPTIONS; nothing else the program starts is a node process.
 */
export function slowServerEnv(ms) {
  return {
    NODE_OPTIONS: `--require=${path.join(fixturesDir, "slow-listen.cjs")}`,
    CORVANTA_E2E_LISTEN_DELAY_MS: String(ms),
  };
}

/**
 * Environment for a program that should keep still: the sample server fails
 * at once, so the failure panel stays as it is, and an update check from the
 * page goes to a proxy that is not there, so nothing leaves this machine.
 */
export const QUIET_ENV = {
  CORVANTA_SAMPLE_SERVER_FAIL: "1",
  https_proxy: "http://127.0.0.1:9",
  HTTPS_PROXY: "http://127.0.0.1:9",
};

/** The sample server processes the program started in this sandbox. */
export async function sampleServerProcesses(sandbox) {
  const pids = [];
  for (const pid of await taggedProcesses(sandbox.tag)) {
    const args = await processArguments(pid);
    if (!args) continue;
    const exe = await processExecutable(pid);
    if (exe === process.execPath && args.some((arg) => arg.endsWith("index.mjs"))) pids.push(pid);
  }
  return pids;
}

/**
 * Serves a small page from 127.0.0.1 on a free port: another origin than the
 * boot page. Closed at the sandbox's clean-up. Returns its origin.
 */
export async function serveForeignPage(sandbox, html = "<!doctype html><title>foreign</title><p>foreign page</p>") {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", Connection: "close" });
    response.end(html);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  sandbox.defer(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}`;
}
