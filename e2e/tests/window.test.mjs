// The main window as the desktop sees it, and how the program starts and ends
// when it runs on its own (no WebDriver): status, stderr, windows.

import test from "node:test";
import assert from "node:assert/strict";

import { By } from "selenium-webdriver";

import {
  SERVER_PORT,
  WINDOW_TITLE,
  buildSetting,
  createSandbox,
  isAlive,
  isListening,
  launch,
  programs,
  serverIsHealthy,
  sleep,
  waitFor,
  waitForServerPortFree,
} from "../lib/harness.mjs";
import { sampleServerProcesses, slowServerEnv } from "../lib/servers.mjs";
import {
  closeWindow,
  findWindows,
  frameExtents,
  geometry,
  motifDecorations,
  property,
  requestSize,
  waitForWindow,
} from "../lib/x11.mjs";

/** Waits until the window's client area has the given size; returns the last geometry read. */
async function waitForSize(id, width, height, timeout = 5_000) {
  let last;
  try {
    await waitFor(
      async () => {
        last = await geometry(id);
        return last.width === width && last.height === height;
      },
      { timeout, what: `the window to be ${width}×${height}` },
    );
  } catch {
    // The caller asserts on the size it got; the message then shows both.
  }
  return last;
}

test("the main window opens at 1180×780 without system decorations and keeps its minimum size", async (t) => {
  // A server that is slow to listen keeps the boot panel in its starting state while we look.
  const { driver } = await launch(t, { env: slowServerEnv(30_000) });
  const id = await waitForWindow();

  const opened = await waitForSize(id, 1180, 780);
  assert.deepEqual([opened.width, opened.height], [1180, 780], "inner size at start");
  assert.deepEqual(await property(id, "_NET_WM_NAME"), [`"${WINDOW_TITLE}"`]);
  // Launchers match the window to the desktop entry by its class (StartupWMClass): the application identifier,
  // as the entry, its icon and the Wayland application id are named (wayland/session.test.mjs).
  const identifier = await buildSetting("CORVANTA_APP_IDENTIFIER");
  assert.deepEqual(await property(id, "WM_CLASS"), [`"${identifier}"`, `"${identifier}"`]);

  // The setup hook turns the decorations off after the window exists; the
  // window manager shows that as a frame of zero width on every side.
  await waitFor(async () => (await frameExtents(id))?.every((extent) => extent === 0), {
    timeout: 5_000,
    what: "the window manager to drop the frame",
  }).catch(() => {});
  assert.deepEqual(await frameExtents(id), [0, 0, 0, 0], "_NET_FRAME_EXTENTS");
  assert.equal(await motifDecorations(id), 0, "_MOTIF_WM_HINTS decorations");

  assert.equal(await driver.findElement(By.css(".boot-panel h2")).getText(), "Starting Corvanta");

  // The window manager does honour resize requests: a size above the minimum is applied.
  await requestSize(id, 1000, 700);
  const larger = await waitForSize(id, 1000, 700);
  assert.deepEqual([larger.width, larger.height], [1000, 700], "a permitted resize");

  // A request below the minimum is held at the minimum.
  await requestSize(id, 500, 400);
  const smallest = await waitForSize(id, 900, 620);
  assert.deepEqual([smallest.width, smallest.height], [900, 620], "size after asking for 500×400");
});

test("a start whose context creation fails prints one line and exits 101 without a window", async (t) => {
  const sandbox = await createSandbox(t);
  const program = sandbox.spawn(programs.failingContext);
  // Look for a window for as long as the program lives, not only afterwards.
  const seen = new Set();
  while (program.running) {
    for (const id of await findWindows()) seen.add(id);
    await sleep(20);
  }
  const { code, signal } = await program.wait();
  assert.deepEqual({ code, signal }, { code: 101, signal: null });
  const lines = program.stderr.split("\n").filter((line) => line.trim() !== "");
  assert.equal(lines.length, 1, `stderr: ${JSON.stringify(program.stderr)}`);
  // A fatal line stands bare: the prefix marks the failures the program survives.
  assert.equal(lines[0], "the generated context failed during creation");
  assert.deepEqual([...seen], [], "no window was shown");
});

test("closing the window ends the program with status 0 and stops the server it started", async (t) => {
  const sandbox = await createSandbox(t);
  await waitForServerPortFree();
  const program = sandbox.spawn(programs.shipped);
  const id = await waitForWindow();

  // The boot page starts the server on its own.
  await waitFor(serverIsHealthy, { timeout: 60_000, interval: 250, what: "the managed server" });
  const [server] = await sampleServerProcesses(sandbox);
  assert.ok(server, "the sample server runs as the program's child");

  await closeWindow(id);
  const { code, signal } = await program.wait();
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, `stderr: ${program.stderr}`);
  assert.equal(await isAlive(server), false, "the managed server was killed");
  assert.equal(await isListening(SERVER_PORT), false, "the server port is free");
});

test("a listener on the server port whose answer trickles or floods is not healthy, and the window still closes", async (t) => {
  for (const mode of ["trickle", "flood"]) {
    await t.test(mode, async (t) => {
      const sandbox = await createSandbox(t);
      await waitForServerPortFree();
      const listener = sandbox.spawn(process.execPath, [new URL("../fixtures/endless-health.mjs", import.meta.url).pathname], {
        env: { PORT: String(SERVER_PORT), MODE: mode, NODE_OPTIONS: "" },
      });
      await waitFor(() => listener.stdout.includes("listening"), { what: "the listener" });
      const program = sandbox.spawn(programs.shipped);
      const id = await waitForWindow();
      // Long enough for the page's start and a few status polls to probe it.
      await new Promise((resolve) => setTimeout(resolve, 6_000));
      assert.equal(program.running, true, `stderr: ${program.stderr}`);
      await closeWindow(id);
      const { code, signal } = await program.wait();
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, `stderr: ${program.stderr}`);
    });
  }
});
