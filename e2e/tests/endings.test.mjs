// However the program ends, the server it started ends with it. The signals a
// desktop or a terminal sends end it as closing its window does (exit status
// 0, the server stopped); for the endings it cannot handle (SIGKILL, or the
// toolkit's own exit when its display goes away) the kernel ends the server.
// The display cases run on a display of the test's own, killed under the
// program. That notes outlive such an ending is pglite-server.test.mjs's.

import test from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";

import {
  SERVER_PORT,
  createSandbox,
  isAlive,
  isListening,
  programs,
  serverIsHealthy,
  waitFor,
  waitForServerPortFree,
} from "../lib/harness.mjs";
import { sampleServerProcesses } from "../lib/servers.mjs";

/** Starts the shipped program and waits until the server it started answers: { program, server }. */
async function startWithServer(sandbox, env = {}) {
  await waitForServerPortFree();
  const program = sandbox.spawn(programs.shipped, [], { env });
  const server = await waitFor(
    async () => {
      if (!program.running) throw new Error(`the program ended: ${JSON.stringify(program.exitStatus)} ${program.stderr}`);
      const [pid] = await sampleServerProcesses(sandbox);
      return pid !== undefined && (await serverIsHealthy()) && pid;
    },
    { timeout: 60_000, what: "the program's server to answer" },
  );
  return { program, server };
}

/** Once the program has ended: its server is gone and the port free. */
async function assertServerEnded(t, sandbox, server) {
  const ended = performance.now();
  await waitFor(async () => !(await isAlive(server)) && !(await isListening(SERVER_PORT)), {
    what: `the server (pid ${server}) to end and port ${SERVER_PORT} to be free`,
  });
  // How soon is the bench's business; this only says what this run saw.
  t.diagnostic(`server gone and port free ${Math.round(performance.now() - ended)} ms after the program ended`);
  assert.deepEqual(await sampleServerProcesses(sandbox), [], "nothing of the server is left");
}

// SIGTERM comes from a session manager at logout, to the program. Ctrl+C in
// the terminal of `make run` and a closed terminal signal the terminal's
// foreground group: the program and the web engine's helpers, not the
// server, which runs in a group of its own.
const SIGNALS = [
  { signal: "SIGTERM", to: "the program" },
  { signal: "SIGINT", to: "its process group" },
  { signal: "SIGHUP", to: "its process group" },
];

for (const { signal, to } of SIGNALS) {
  test(`${signal} to ${to} ends the program as closing its window does, its server with it`, async (t) => {
    const sandbox = await createSandbox(t);
    const { program, server } = await startWithServer(sandbox);

    process.kill(to === "the program" ? program.pid : -program.pid, signal);
    assert.deepEqual(await program.wait(), { code: 0, signal: null }, program.stderr);
    await assertServerEnded(t, sandbox, server);
  });
}

test("SIGKILL ends the program at once, and the kernel ends its server", async (t) => {
  const sandbox = await createSandbox(t);
  const { program, server } = await startWithServer(sandbox);

  process.kill(program.pid, "SIGKILL");
  assert.deepEqual(await program.wait(), { code: null, signal: "SIGKILL" });
  await assertServerEnded(t, sandbox, server);
});

// The displays the program runs on here, each of the test's own: the suite's
// must outlive the test.
const DISPLAYS = [
  {
    name: "the X server",
    async start(sandbox) {
      // -displayfd: the server picks a free display and writes its number.
      const server = sandbox.spawn("Xvfb", ["-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"]);
      const display = await waitFor(
        () => {
          if (!server.running) throw new Error(`Xvfb ended: ${server.stderr}`);
          return server.stdout.match(/^(\d+)\n/)?.[1];
        },
        { timeout: 10_000, what: "Xvfb's display number" },
      );
      return { server, env: { DISPLAY: `:${display}`, GDK_BACKEND: "x11", WAYLAND_DISPLAY: undefined } };
    },
  },
  {
    name: "the Wayland compositor",
    async start(sandbox) {
      const socket = path.join(sandbox.dirs.runtime, "wayland-endings");
      const server = sandbox.spawn("weston", [
        "--backend=headless-backend.so",
        "--use-pixman",
        `--socket=${path.basename(socket)}`,
        "--idle-time=0",
      ]);
      await waitFor(
        () => {
          if (!server.running) throw new Error(`weston ended: ${server.stderr}`);
          return existsSync(socket);
        },
        { timeout: 10_000, what: "weston's socket" },
      );
      return {
        server,
        env: { WAYLAND_DISPLAY: socket, GDK_BACKEND: "wayland", DISPLAY: undefined, XAUTHORITY: undefined },
      };
    },
  },
];

for (const { name, start } of DISPLAYS) {
  test(`${name} killed under the program ends it, and the kernel ends its server`, async (t) => {
    const sandbox = await createSandbox(t);
    const display = await start(sandbox);
    const { program, server } = await startWithServer(sandbox, display.env);

    display.server.kill("SIGKILL");
    // The toolkit ends the process itself (with _exit), so no exit hook runs.
    t.diagnostic(`the program ended with ${JSON.stringify(await program.wait())}`);
    await assertServerEnded(t, sandbox, server);
  });
}
