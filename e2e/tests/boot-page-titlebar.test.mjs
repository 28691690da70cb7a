// The boot page's title bar under a real pointer: the window controls, the
// bar as the window's drag handle, and the launch-at-login switch. What
// happened to the window is read from the window manager, never from the page.

import test from "node:test";
import assert from "node:assert/strict";
import { access, readFile, realpath } from "node:fs/promises";
import path from "node:path";

import { By } from "selenium-webdriver";

import { isAlive, launch, programs, waitFor } from "../lib/harness.mjs";
import { settleRendering, waitForElement } from "../lib/boot-page.mjs";
import { elementCentre, elementRect, ownPoint, pointer, toScreen } from "../lib/input.mjs";
import { activateWindow, geometry, waitForWindow, windowState } from "../lib/x11.mjs";

// No server is needed for the bar; one that fails at once keeps the port free.
// The bar is the same over the failure panel and over the frame, so these
// tests do not mind which of the two the body shows.
const NO_SERVER = { CORVANTA_SAMPLE_SERVER_FAIL: "1" };

const MAXIMIZED = ["_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"];
const control = (label) => `.desktop-window-control-button[aria-label="${label}"]`;

/** _NET_WM_STATE without the empty value xprop shows for a window in no special state. */
async function states(id) {
  return (await windowState(id)).filter((atom) => atom !== "");
}

async function isMaximized(id) {
  const state = await states(id);
  return MAXIMIZED.every((atom) => state.includes(atom));
}

async function isHidden(id) {
  return (await states(id)).includes("_NET_WM_STATE_HIDDEN");
}

/** Waits until the title bar is fully drawn, with the round switch and the window controls; returns the window. */
async function barReady(driver) {
  await waitForElement(driver, ".desktop-autostart-button");
  await waitForElement(driver, control("Close window"));
  await settleRendering(driver);
  return waitForWindow();
}

test("the window controls minimize, maximize and restore, and close the window", async (t) => {
  const { driver, program } = await launch(t, { env: NO_SERVER });
  const id = await barReady(driver);

  const buttons = await driver.executeScript(`
    const bar = document.querySelector(".desktop-window-controls");
    return {
      role: bar.getAttribute("role"),
      label: bar.getAttribute("aria-label"),
      buttons: [...bar.querySelectorAll("button")].map((b) => [b.getAttribute("aria-label"), b.title, b.type]),
    };`);
  assert.deepEqual(buttons, {
    role: "toolbar",
    label: "Window controls",
    buttons: [
      ["Minimize window", "Minimize", "button"],
      ["Maximize window", "Maximize", "button"],
      ["Close window", "Close", "button"],
    ],
  });

  // The button moves with the window's right edge, so its place is read anew before each press.
  const press = async (label) => pointer.click(await elementCentre(driver, id, control(label)));

  await press("Maximize window");
  await waitFor(() => isMaximized(id), { what: "the window manager to maximize the window" });
  await settleRendering(driver);
  await press("Maximize window");
  await waitFor(async () => !(await isMaximized(id)), { what: "the window to be restored" });

  await press("Minimize window");
  await waitFor(() => isHidden(id), { what: "the window manager to hide the window" });
  await activateWindow(id);
  await waitFor(async () => !(await isHidden(id)), { what: "the window to come back" });
  await settleRendering(driver);

  // The close button takes the same path as the window manager's close;
  // window.test.mjs shows that this path also ends the managed server.
  await press("Close window");
  await waitFor(async () => !(await isAlive(program)), { what: "the program to exit" });
});

/**
 * Viewport points in the bar: its own empty space, the word "Corvanta" in the
 * brand (which lets presses through to the bar), and the action area's own
 * space, which is the corners of the round switch's box: hit testing follows
 * the button's round shape.
 */
async function titlebarPoints(driver) {
  const barSpace = await ownPoint(driver, ".desktop-titlebar-bar");
  const brandRect = await elementRect(driver, ".desktop-titlebar-brand");
  const brand = { x: brandRect.x + 30, y: brandRect.y + brandRect.height / 2 };
  const actionArea = await ownPoint(driver, ".desktop-titlebar-actions", {
    hits: [".desktop-titlebar-actions", ".desktop-autostart-control"],
  });
  assert.ok(barSpace && actionArea, `points found: ${JSON.stringify({ barSpace, actionArea })}`);
  return { barSpace, brand, actionArea };
}

test("pressing the bar or the brand and moving drags the window; the action area and the controls do not", async (t) => {
  const { driver } = await launch(t, { env: NO_SERVER });
  const id = await barReady(driver);

  const { barSpace, brand, actionArea } = await titlebarPoints(driver);
  const closeButton = control("Close window");
  const cases = [
    { where: "the bar's empty space", point: barSpace, moves: true },
    { where: "the brand", point: brand, moves: true },
    { where: "the action area around the switch", point: actionArea, moves: false },
    { where: "the launch-at-login button", point: await ownPoint(driver, ".desktop-autostart-button"), moves: false },
    {
      where: "the close button",
      point: await ownPoint(driver, closeButton, { hits: [closeButton, `${closeButton} *`] }),
      moves: false,
    },
  ];
  // Each move goes back the way the last one came, so the window stays on the screen.
  let direction = 1;
  for (const { where, point, moves } of cases) {
    await t.test(`a press on ${where} ${moves ? "moves" : "does not move"} the window`, async () => {
      const before = await geometry(id);
      const by = { x: 90 * direction, y: 60 * direction };
      await pointer.drag(await toScreen(id, point), by);
      await pointer.park();
      await settleRendering(driver);
      const after = await geometry(id);
      if (moves) {
        assert.deepEqual({ x: after.x - before.x, y: after.y - before.y }, by, "the window follows the pointer");
        direction = -direction;
      } else {
        assert.deepEqual([after.x, after.y], [before.x, before.y]);
      }
      // A press and a release on different elements make no click, so the
      // buttons did not act either.
      assert.deepEqual(await states(id), [], "neither maximized nor hidden");
    });
  }
});

test("a double press on the bar or the brand toggles maximize; one in the action area does not", async (t) => {
  const { driver } = await launch(t, { env: NO_SERVER });
  const id = await barReady(driver);
  const { barSpace, brand, actionArea } = await titlebarPoints(driver);

  // Had this maximized the window, the bar's double press after it would
  // restore it instead, and the wait below would fail: both requests reach
  // the window manager in the order they were made.
  await pointer.click(await toScreen(id, actionArea), { repeat: 2 });
  await pointer.click(await toScreen(id, barSpace), { repeat: 2 });
  await waitFor(() => isMaximized(id), { what: "a double press on the bar to maximize the window" });

  // The window now starts at another place on the screen; toScreen reads it anew.
  await pointer.park();
  await settleRendering(driver);
  await pointer.click(await toScreen(id, brand), { repeat: 2 });
  await waitFor(async () => !(await isMaximized(id)), { what: "a double press on the brand to restore the window" });
});

test("the launch-at-login switch writes the autostart entry and removes it again", async (t) => {
  const { driver, sandbox } = await launch(t, { env: NO_SERVER });
  await barReady(driver);
  const entry = path.join(sandbox.dirs.home, ".config", "autostart", "Corvanta Desktop.desktop");
  const exe = await realpath(programs.automation);
  const exists = (file) => access(file).then(() => true, () => false);

  const switchState = () =>
    driver.executeScript(`
      const control = document.querySelector(".desktop-autostart-control");
      const button = control.querySelector("button");
      return {
        enabled: control.dataset.autostartEnabled,
        role: control.getAttribute("role"),
        label: button.getAttribute("aria-label"),
        pressed: button.getAttribute("aria-pressed"),
        disabled: button.disabled,
        popover: [...control.querySelectorAll(".desktop-autostart-popover > *")].map((line) => line.textContent),
      };`);
  const shows = async (enabled) => {
    const state = await waitFor(
      async () => {
        const current = await switchState();
        return current.enabled === String(enabled) && !current.disabled && current;
      },
      { what: `the switch to report ${enabled}` },
    );
    return state;
  };

  assert.deepEqual(await shows(false), {
    enabled: "false",
    role: "status",
    label: "Launch at login: off",
    pressed: "false",
    disabled: false,
    popover: ["Launch at login", "Off \u2014 start Corvanta yourself"],
  });
  assert.equal(await exists(entry), false);

  await driver.findElement(By.css(".desktop-autostart-button")).click();
  assert.deepEqual(await shows(true), {
    enabled: "true",
    role: "status",
    label: "Launch at login: on",
    pressed: "true",
    disabled: false,
    popover: ["Launch at login", "Corvanta starts when you sign in"],
  });
  assert.equal(
    await readFile(entry, "utf8"),
    "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Corvanta Desktop\nComment=Corvanta Desktopstartup script\n" +
      `Exec=${exe} \nStartupNotify=false\nTerminal=false`,
  );

  await driver.findElement(By.css(".desktop-autostart-button")).click();
  assert.equal((await shows(false)).label, "Launch at login: off");
  assert.equal(await exists(entry), false, "the entry is removed");
});
