// One running copy per session bus: a later start hands its command line over
// and ends, the running window comes forward, and `corvanta` links reach the
// framed interface, whether they come with a later start or with the first.

import test from "node:test";
import assert from "node:assert/strict";

import { createSandbox, launch, programs, waitFor } from "../lib/harness.mjs";
import { framedDocument, waitForFrame } from "../lib/boot-page.mjs";
import { pointer, toScreen } from "../lib/input.mjs";
import { cloudConnectStatus, launchForLinks } from "../lib/links.mjs";
import { invoke } from "../lib/page.mjs";
import { secondStart } from "../lib/second-start.mjs";
import {
  activateWindow,
  activeWindow,
  closeWindow,
  findWindows,
  minimizeWindow,
  waitForWindow,
  windowState,
} from "../lib/x11.mjs";

// The names the default application identifier gives the service.
const BUS_NAME = "app.corvanta.desktop.SingleInstance";
const OBJECT_PATH = "/app/corvanta/desktop/SingleInstance";
const METHOD = "org.SingleInstance.DBus.ExecuteCallback";

const OK_LINK = "corvanta://desktop/cloud-connect?status=ok";
const ERROR_LINK = "corvanta://desktop/cloud-connect?status=error";

/** Waits until the window is no longer minimized and is the one the window manager holds active. */
async function waitUntilForward(id) {
  let last;
  try {
    await waitFor(
      async () => {
        last = { active: await activeWindow(), state: await windowState(id) };
        return last.active === id && !last.state.includes("_NET_WM_STATE_HIDDEN");
      },
      { timeout: 10_000, what: `window ${id} to come forward` },
    );
  } catch (error) {
    error.message += `; last seen: ${JSON.stringify(last)}`;
    throw error;
  }
}

/**
 * Puts another application in front: a window the user has just clicked
 * into, so that its input is newer than anything our window received. A
 * window manager that prevents focus stealing weighs our request against it.
 */
async function userWorksElsewhere(other) {
  await activateWindow(other);
  await pointer.click(await toScreen(other, { x: 20, y: 20 }));
  await waitFor(async () => (await activeWindow()) === other, { timeout: 10_000, what: "the other window to be active" });
}

test("a second start hands over without a window or web process and brings the minimized window forward", async (t) => {
  const sandbox = await createSandbox(t, { env: { CORVANTA_SAMPLE_SERVER_FAIL: "1" } });
  const first = sandbox.spawn(programs.shipped);
  const id = await waitForWindow();
  sandbox.spawn("xmessage", ["-title", "Another application", "-geometry", "400x200+600+500", "Another application"]);
  const other = await waitForWindow("Another application");

  await t.test("from minimized", async () => {
    await minimizeWindow(id);
    await userWorksElsewhere(other);
    const second = await secondStart(sandbox);
    t.diagnostic(`the second start ended after ${second.ms} ms`);
    assert.deepEqual({ code: second.code, signal: second.signal }, { code: 0, signal: null }, second.stderr);
    assert.deepEqual(second.windows, [], "windows mapped by the second start");
    assert.deepEqual(second.children, [], "processes started by the second start (a web process would be one)");
    await waitUntilForward(id);
  });

  // Not minimized, only behind the window the user clicked into last: what
  // brings it forward now is the activation request alone.
  await t.test("from behind another application's window", async () => {
    // The user worked in our window before going elsewhere.
    await activateWindow(id);
    await pointer.click(await toScreen(id, { x: 600, y: 500 }));
    await userWorksElsewhere(other);
    const second = await secondStart(sandbox);
    assert.equal(second.code, 0, second.stderr);
    await waitUntilForward(id);
  });

  assert.ok(first.running, "the first copy still runs");
  assert.deepEqual(await findWindows(), [id], "still one window of ours");

  await t.test("while the window closes, handovers neither crash nor hold up the running copy", async () => {
    // Callers that hand over again and again, straight to the bus, until the
    // name is gone: some of their calls arrive while the window goes.
    const call = `gdbus call --session --dest ${BUS_NAME} --object-path ${OBJECT_PATH} --method ${METHOD} "['x']" "''"`;
    const callers = Array.from({ length: 3 }, () =>
      sandbox.spawn("sh", ["-c", `while ${call} > /dev/null 2>&1; do echo answered; done`]),
    );
    await waitFor(() => callers.every((caller) => caller.stdout !== ""), { what: "the callers to be answered" });
    await closeWindow(id);
    const { code, signal } = await first.wait();
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, first.stderr);
    await Promise.all(callers.map((caller) => caller.wait()));
  });
});

test("links from a later start reach the framed interface; other command lines only bring the window forward", async (t) => {
  const { driver, sandbox, frame } = await launchForLinks(t);
  const id = await waitForWindow();
  // Every link event the page hears, to tell "not forwarded" from "not yet".
  await driver.executeAsyncScript(
    `const done = arguments[0];
     window.__e2eLinks = [];
     window.__CORVANTA_SHELL__.listen("deep-link://new-url", (urls) => window.__e2eLinks.push(urls)).then(() => done());`,
  );
  const cloudStatus = () => cloudConnectStatus(driver, frame);

  for (const [link, status] of [
    [OK_LINK, "ok"],
    [ERROR_LINK, "error"],
  ]) {
    await t.test(`${link} shows "${status}"`, async () => {
      await minimizeWindow(id);
      const second = await secondStart(sandbox, [link]);
      assert.equal(second.code, 0, second.stderr);
      await waitFor(async () => (await cloudStatus()) === status, { what: `the dashboard to show "${status}"` });
      await waitUntilForward(id);
    });
  }

  for (const [what, args] of [
    ["the link plus another argument", [OK_LINK, "--verbose"]],
    ["a link of another scheme", ["https://example.com/desktop/cloud-connect?status=ok"]],
    // Longer than any link the program takes in, though a command line carries it.
    ["a link longer than 64 KiB", [`${OK_LINK}&pad=${"x".repeat(64 * 1024)}`]],
  ]) {
    await t.test(`${what} forwards nothing and still brings the window forward`, async () => {
      await minimizeWindow(id);
      const second = await secondStart(sandbox, args);
      assert.equal(second.code, 0, second.stderr);
      await waitUntilForward(id);
    });
  }

  await t.test("nothing but the two links was announced or recorded", async () => {
    // A link of ours that is no cloud-connect return: announced, never forwarded.
    const marker = "corvanta://desktop/marker";
    await secondStart(sandbox, [marker]);
    await waitFor(async () => (await driver.executeScript("return window.__e2eLinks.length")) >= 3, {
      what: "the marker's announcement",
    });
    assert.deepEqual(await driver.executeScript("return window.__e2eLinks"), [[OK_LINK], [ERROR_LINK], [marker]]);
    assert.deepEqual((await invoke(driver, "plugin:deep-link|get_current")).value, [marker]);
    assert.equal(await cloudStatus(), "error");
  });
});

test("a first start with a link as its only argument forwards it once the frame has loaded", async (t) => {
  const { driver } = await launch(t, { args: [ERROR_LINK] });
  assert.deepEqual((await invoke(driver, "plugin:deep-link|get_current")).value, [ERROR_LINK]);
  const { frame } = await waitForFrame(driver);
  await framedDocument(driver, frame);
  await driver.switchTo().frame(frame);
  await waitFor(
    async () => (await driver.executeScript('return document.getElementById("cloud-connect-status").dataset.status')) === "error",
    { what: "the dashboard to show the start link's status" },
  );
});

test("with no session bus at all the program still starts and shows its window", async (t) => {
  const sandbox = await createSandbox(t, { env: { CORVANTA_SAMPLE_SERVER_FAIL: "1" } });
  const unreachable = `unix:path=${sandbox.dirs.root}/no-bus`;
  const first = sandbox.spawn(programs.shipped, [], { env: { DBUS_SESSION_BUS_ADDRESS: unreachable } });
  await waitForWindow();
  assert.ok(first.running);
  assert.match(first.stderr, /\[corvanta-desktop\] Running without the single-instance service: /);
});
