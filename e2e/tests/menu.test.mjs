// The native menu bar, used the way a person or a screen reader uses it:
// through the accessibility bus (lib/a11y.mjs) and the keyboard. What the
// items did is read from where it shows: the page's own listener, the
// clipboard (xclip), the window manager's state of the window, the program's
// windows and its exit.

import test from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";

import { createSandbox, isAlive, launch, programs, serverIsHealthy, waitFor, waitForServerPortFree } from "../lib/harness.mjs";
import {
  accessibleWindows,
  activateMenuItem,
  describedMenus,
  enableAccessibility,
  menuBar,
  menuLayout,
  pressButton,
} from "../lib/a11y.mjs";
import { settleRendering, waitForPanel } from "../lib/boot-page.mjs";
import { listenForMenuActions, menuEvents } from "../lib/page.mjs";
import { QUIET_ENV, sampleServerProcesses } from "../lib/servers.mjs";
import { activateWindow, findWindows, waitForWindow, windowState } from "../lib/x11.mjs";

const execFileAsync = promisify(execFile);

const ABOUT_TITLE = "About Corvanta Desktop";
const MAXIMIZED = ["_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"];

const launchWithMenus = (t) => launch(t, { env: QUIET_ENV, before: enableAccessibility });

async function clipboardText() {
  const { stdout } = await execFileAsync("xclip", ["-o", "-selection", "clipboard"], { timeout: 10_000 });
  return stdout;
}

const squeezed = (text) => text.replace(/\s+/g, " ").trim();

async function states(id) {
  return (await windowState(id)).filter((atom) => atom !== "");
}

test("the menu bar shows the menus the program describes, with their mnemonics; Check for Updates... reaches the page each time", async (t) => {
  const { driver, sandbox, program } = await launchWithMenus(t);
  const id = await waitForWindow();
  await waitForPanel(driver, "Corvanta is not ready");

  // The menus on the screen are the ones the program describes, each item
  // with the mnemonic letter its label marks, as the toolkit announces it.
  const menus = await menuBar(sandbox, program);
  const described = await describedMenus();
  assert.deepEqual(menuLayout(menus), described.layout);
  const mnemonics = menus.map(({ items }) =>
    items.filter((item) => item.role !== "separator").map((item) => (item.keys ?? "").split(";")[0]),
  );
  assert.deepEqual(mnemonics, described.mnemonics);

  await listenForMenuActions(driver);
  // Once through the accessibility bus, once with the keyboard: F10 opens the
  // first menu, Left wraps around to Help, Down selects its first item.
  await activateMenuItem(sandbox, program, "Help", "Check for Updates...");
  await waitFor(async () => (await menuEvents(driver)).length === 1, { what: "the first menu action event" });
  await activateWindow(id);
  await execFileAsync("xdotool", ["key", "--delay", "150", "F10", "Left", "Down", "Return"], { timeout: 10_000 });
  await waitFor(async () => (await menuEvents(driver)).length === 2, { what: "the second menu action event" });
  assert.deepEqual(await menuEvents(driver), [{ action: "check_for_updates" }, { action: "check_for_updates" }]);

  // Select All and Copy act on the focused page: its text lands on the clipboard.
  await activateMenuItem(sandbox, program, "Edit", "Select All");
  const selected = await waitFor(
    async () => {
      const text = await driver.executeScript("return getSelection().toString()");
      return text.includes("Corvanta is not ready") && text;
    },
    { what: "the page's text to be selected" },
  );
  await activateMenuItem(sandbox, program, "Edit", "Copy");
  const copied = await waitFor(
    async () => {
      const text = await clipboardText().catch(() => "");
      return text.includes("Corvanta is not ready") && text;
    },
    { what: "the copied text on the clipboard" },
  );
  assert.equal(squeezed(copied), squeezed(selected));

  // Standard items are the shell's own business: the page heard nothing more.
  assert.equal((await menuEvents(driver)).length, 2);
});

test("Minimize and Maximize change the window's state, and About opens the About box", async (t) => {
  const { driver, sandbox, program } = await launchWithMenus(t);
  const id = await waitForWindow();
  await waitForPanel(driver, "Corvanta is not ready");
  await listenForMenuActions(driver);

  await activateMenuItem(sandbox, program, "Window", "Maximize");
  const maximized = async () => {
    const state = await states(id);
    return MAXIMIZED.every((atom) => state.includes(atom));
  };
  await waitFor(maximized, { what: "the window manager to maximize the window" });
  await activateMenuItem(sandbox, program, "Window", "Maximize");
  await waitFor(async () => !(await maximized()), { what: "the second Maximize to restore the window" });

  await activateMenuItem(sandbox, program, "Window", "Minimize");
  await waitFor(async () => (await states(id)).includes("_NET_WM_STATE_HIDDEN"), {
    what: "the window manager to hide the window",
  });
  await activateWindow(id);
  await waitFor(async () => !(await states(id)).includes("_NET_WM_STATE_HIDDEN"), { what: "the window to come back" });
  await settleRendering(driver);

  await activateMenuItem(sandbox, program, "Help", "About");
  const about = await waitFor(
    async () => (await accessibleWindows(sandbox, program)).find((window) => window.name === ABOUT_TITLE),
    { what: "the About box" },
  );
  assert.equal((await findWindows(ABOUT_TITLE)).length, 1, "the window manager shows it");
  assert.ok(about.texts.includes("Corvanta Desktop"), JSON.stringify(about));
  assert.ok(about.texts.includes("0.72.0(202609230626)"), JSON.stringify(about));
  // The publisher is the one author, behind the Credits page; no copyright is configured.
  assert.ok(about.buttons.includes("Credits"), JSON.stringify(about));
  assert.ok(!about.texts.some((text) => /copyright|©/i.test(text)), JSON.stringify(about));
  await pressButton(sandbox, program, ABOUT_TITLE, "Credits");
  const credits = await waitFor(
    async () => {
      const window = (await accessibleWindows(sandbox, program)).find((w) => w.name === ABOUT_TITLE);
      return window?.texts.includes("Corvanta") && window;
    },
    { what: "the publisher among the credits" },
  );
  assert.ok(credits.texts.includes("Corvanta"));

  await pressButton(sandbox, program, ABOUT_TITLE, "Close");
  await waitFor(async () => (await findWindows(ABOUT_TITLE)).length === 0, { what: "the About box to close" });
  assert.deepEqual(await menuEvents(driver), [], "no standard item sends a menu action");
});

test("the editing shortcuts reach the page first, and those it leaves alone run the menu's items", async (t) => {
  const { driver } = await launch(t, { env: QUIET_ENV });
  const id = await waitForWindow();
  await waitForPanel(driver, "Corvanta is not ready");
  await activateWindow(id);
  // A text field of the test's own, focused, that logs the keys it sees and
  // takes Ctrl+Z for itself once asked to (as an editor with its own undo would).
  await driver.executeScript(`
    const field = document.createElement("textarea");
    field.id = "e2e-field";
    document.body.prepend(field);
    field.focus();
    window.__e2eKeys = [];
    window.__e2eTakeUndo = false;
    field.addEventListener("keydown", (event) => {
      if (!event.ctrlKey || event.key === "Control" || event.key === "Shift") return;
      window.__e2eKeys.push((event.shiftKey ? "ctrl+shift+" : "ctrl+") + event.key.toLowerCase());
      if (window.__e2eTakeUndo && event.key === "z" && !event.shiftKey) event.preventDefault();
    });`);
  const value = () => driver.executeScript('return document.getElementById("e2e-field").value');
  const keys = () => driver.executeScript("return window.__e2eKeys");
  const press = (...combos) => execFileAsync("xdotool", ["key", "--delay", "100", ...combos], { timeout: 10_000 });

  await execFileAsync("xdotool", ["type", "--delay", "50", "hello"], { timeout: 10_000 });
  await waitFor(async () => (await value()) === "hello", { what: "the typed text" });

  // The engine has no key for undo and redo: those two come back from the
  // page unhandled and run the menu's items. Cut, Paste and Select All are
  // the engine's own keys, and each acts once.
  const steps = [
    { combos: ["ctrl+z"], expected: "" },
    { combos: ["ctrl+shift+z"], expected: "hello" },
    { combos: ["ctrl+a", "ctrl+x"], expected: "" },
    { combos: ["ctrl+v", "ctrl+v"], expected: "hellohello" },
  ];
  for (const { combos, expected } of steps) {
    await press(...combos);
    await waitFor(async () => (await value()) === expected, { what: `${combos.join(" ")} to leave "${expected}"` });
  }
  assert.deepEqual(await keys(), ["ctrl+z", "ctrl+shift+z", "ctrl+a", "ctrl+x", "ctrl+v", "ctrl+v"], "the page saw every key");

  // A key the page takes goes no further. The engine answers for a key before
  // it answers a later script, so once the page has logged it, a hand-back
  // to the menu would already have reached the field.
  await driver.executeScript("window.__e2eTakeUndo = true");
  await press("ctrl+z");
  await waitFor(async () => (await keys()).length === 7, { what: "the page to see Ctrl+Z" });
  assert.equal(await value(), "hellohello", "the page's own Ctrl+Z undid nothing");
});

test("Close Window from the menu closes the window the normal way: the program ends and stops its server", async (t) => {
  const sandbox = await createSandbox(t);
  await waitForServerPortFree();
  await enableAccessibility(sandbox);
  const program = sandbox.spawn(programs.shipped);
  await waitForWindow();
  await waitFor(serverIsHealthy, { timeout: 60_000, what: "the managed server" });
  const servers = await sampleServerProcesses(sandbox);
  assert.equal(servers.length, 1);

  await activateMenuItem(sandbox, program.pid, "Window", "Close Window");
  assert.deepEqual(await program.wait(30_000), { code: 0, signal: null });
  for (const pid of servers) assert.equal(await isAlive(pid), false, `server ${pid} was stopped`);
});
