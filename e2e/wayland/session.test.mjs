// The program as a Wayland client: under a real compositor (weston, headless,
// software rendering; lib/in-wayland.sh) with no X display at all. What the
// desktop sees of the window is read from the compositor itself
// (lib/wayland.mjs): the windows it shows, their application ids and places.
// The native menus and dialogs are used through the accessibility bus, and
// the title bar's controls through the page.
//
// What this compositor cannot show, and the X11 test that shows it instead
// (tests/, under Xvfb and openbox):
// - Pointer drags and double presses on the title bar, and the keyboard
//   (F10 to the menu bar, the editing shortcuts): the headless compositor has
//   no input seat, so nothing can move a pointer or press a key in it.
//   boot-page-titlebar.test.mjs ("pressing the bar or the brand and moving
//   drags the window…", "a double press on the bar or the brand toggles
//   maximize…") and menu.test.mjs (the keyboard's road to "Check for
//   Updates...", "the editing shortcuts reach the page first…").
// - A window brought forward by a second start (un-minimized, raised,
//   focused): under Wayland a client may only ask, and what is granted
//   depends on the compositor's activation rules; this one brings back no
//   minimized window on a client's request, and no input makes one window
//   newer than another. single-instance.test.mjs ("a second start hands over
//   without a window or web process and brings the minimized window
//   forward").
// - Restoring a minimized window: only the user can, through the desktop's
//   own controls. boot-page-titlebar.test.mjs ("the window controls
//   minimize, maximize and restore, and close the window").

import test from "node:test";
import assert from "node:assert/strict";

import { WINDOW_TITLE, buildSetting, isAlive, launch, programs, sleep, waitFor, waitForReading } from "../lib/harness.mjs";
import {
  accessibleWindows,
  activateMenuItem,
  describedMenus,
  enableAccessibility,
  menuBar,
  menuLayout,
  pressButton,
} from "../lib/a11y.mjs";
import { DASHBOARD_URL, framedDocument, waitForElement, waitForPanel } from "../lib/boot-page.mjs";
import { cloudConnectStatus, launchForLinks } from "../lib/links.mjs";
import { listenForMenuActions, menuEvents } from "../lib/page.mjs";
import { QUIET_ENV } from "../lib/servers.mjs";
import { toplevelsOf } from "../lib/wayland.mjs";

const OK_LINK = "corvanta://desktop/cloud-connect?status=ok";
const ABOUT_TITLE = "About Corvanta Desktop";
// The compositor's one output (lib/in-wayland.sh).
const OUTPUT_WIDTH = 1600;

/** Waits until the compositor shows `count` windows of process `pid` and returns them. */
function waitForToplevels(pid, count, what) {
  return waitFor(
    async () => {
      const windows = await toplevelsOf(pid);
      return windows.length === count && windows;
    },
    { what },
  );
}

test("the window bears the application identifier, frames the dashboard, and takes a link from a second start", async (t) => {
  const { driver, sandbox, frame, program } = await launchForLinks(t);
  const identifier = await buildSetting("CORVANTA_APP_IDENTIFIER");

  await t.test("the compositor shows one window, matched to the desktop entry by the application identifier", async () => {
    const [window] = await waitForToplevels(program, 1, "the program's window");
    assert.deepEqual({ title: window.title, appId: window.appId }, { title: WINDOW_TITLE, appId: identifier });
  });

  await t.test("the boot page frames the server's dashboard", async () => {
    const framed = await framedDocument(driver, frame);
    assert.deepEqual(framed, { href: DASHBOARD_URL, title: "Corvanta notes", heading: "Notes" });
  });

  await t.test("a second start with a link hands it over without a window and ends with status 0", async () => {
    const copy = sandbox.spawn(programs.shipped, [OK_LINK]);
    const windows = new Set();
    while (copy.running) {
      for (const window of await toplevelsOf(copy.pid)) windows.add(window.title);
      await sleep(20);
    }
    assert.deepEqual(await copy.wait(), { code: 0, signal: null }, copy.stderr);
    assert.deepEqual([...windows], [], "windows the second start showed");
    await waitFor(async () => (await cloudConnectStatus(driver, frame)) === "ok", {
      what: "the framed interface to show the link's status",
    });
    assert.equal((await toplevelsOf(program)).length, 1, "still the one window");
  });
});

test("the menu bar, Check for Updates... and the About box through the accessibility bus", async (t) => {
  const { driver, sandbox, program } = await launch(t, { env: QUIET_ENV, before: enableAccessibility });
  await waitForPanel(driver, "Corvanta is not ready");
  const identifier = await buildSetting("CORVANTA_APP_IDENTIFIER");

  const menus = await menuBar(sandbox, program);
  assert.deepEqual(menuLayout(menus), (await describedMenus()).layout);

  await listenForMenuActions(driver);
  await activateMenuItem(sandbox, program, "Help", "Check for Updates...");
  const events = await waitFor(
    async () => {
      const heard = await menuEvents(driver);
      return heard.length > 0 && heard;
    },
    { what: "the menu action event" },
  );
  assert.deepEqual(events, [{ action: "check_for_updates" }]);

  await activateMenuItem(sandbox, program, "Help", "About");
  const about = await waitFor(
    async () => (await accessibleWindows(sandbox, program)).find((window) => window.name === ABOUT_TITLE),
    { what: "the About box" },
  );
  assert.ok(about.texts.includes("Corvanta Desktop"), JSON.stringify(about));
  assert.ok(about.texts.includes("0.72.0(202609230626)"), JSON.stringify(about));
  // The compositor shows the box as a window of the same application.
  const shown = await waitForToplevels(program, 2, "the About box on the screen");
  assert.deepEqual(
    shown.map((window) => [window.title, window.appId]).sort(),
    [[ABOUT_TITLE, identifier], [WINDOW_TITLE, identifier]],
  );

  await pressButton(sandbox, program, ABOUT_TITLE, "Close");
  const [left] = await waitForToplevels(program, 1, "the About box to close");
  assert.equal(left.title, WINDOW_TITLE);
});

test("the title bar's controls maximize and restore, minimize, and close the window", async (t) => {
  const { driver, program } = await launch(t, { env: QUIET_ENV });
  const control = (label) => `.desktop-window-control-button[aria-label="${label}"]`;
  await waitForElement(driver, control("Close window"));
  // WebDriver's pointer goes through the compositor's input seat, which this one lacks; a click event on the
  // button is what a press delivers to the page.
  const press = (label) => driver.executeScript("document.querySelector(arguments[0]).click()", control(label));
  const sizes = async () => ({
    window: (await toplevelsOf(program))[0]?.width,
    viewport: await driver.executeScript("return innerWidth"),
  });
  await waitForToplevels(program, 1, "the program's window");

  await press("Maximize window");
  await waitForReading(sizes, ({ window, viewport }) => window === OUTPUT_WIDTH && viewport === OUTPUT_WIDTH, {
    what: "the compositor to maximize the window over the output's width",
  });
  await press("Maximize window");
  await waitForReading(sizes, ({ window, viewport }) => viewport === 1180 && window < OUTPUT_WIDTH, {
    what: "the window to be restored to its size",
  });

  await press("Minimize window");
  await waitForToplevels(program, 0, "the compositor to stop showing the minimized window");
  assert.ok(await isAlive(program), "the program still runs");

  // The page still runs while its window is minimized; its close control ends the program, which may take the
  // script's answer with it: what counts is the exit.
  await press("Close window").catch(() => {});
  await waitFor(async () => !(await isAlive(program)), { what: "the program to exit" });
});
