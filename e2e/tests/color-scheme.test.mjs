// The desktop's light or dark preference, as desktops publish it: the
// appearance setting of the settings portal on the session bus, served here
// on the sandbox's bus by a portal of the test's own
// (fixtures/settings-portal.py). The window passes it on as GTK's dark
// preference, which the web view's prefers-color-scheme follows: that is what
// these tests read, in the page and in the not-found document, which turns
// white on black. The boot page keeps its one light look. This file runs in
// both sessions: under X11 (run.sh) and under Wayland (run-wayland.sh).

import test from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

import { fixturesDir, launch, waitFor } from "../lib/harness.mjs";
import { computedStyle, waitForPanel } from "../lib/boot-page.mjs";

const execFileAsync = promisify(execFile);

// No server: the failure panel keeps the page still.
const NO_SERVER = { CORVANTA_SAMPLE_SERVER_FAIL: "1" };
const NO_PREFERENCE = 0;
const DARK = 1;
const LIGHT = 2;

/**
 * Starts the test's settings portal in the sandbox with `scheme` (or "absent")
 * and waits until it owns its name. Returns { set(scheme), flood(count, last), stop() }.
 */
async function startPortal(sandbox, scheme, version = 2) {
  const portal = sandbox.spawn("/usr/bin/python3", [
    path.join(fixturesDir, "settings-portal.py"),
    String(scheme),
    String(version),
  ]);
  await waitFor(
    () => {
      if (!portal.running) throw new Error(`the settings portal exited: ${portal.stderr}`);
      return portal.stdout.includes("ready");
    },
    { what: "the settings portal to own its name" },
  );
  const control = (method, args, timeout = 10_000) =>
    execFileAsync(
      "gdbus",
      ["call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
        "/org/freedesktop/portal/desktop", "--method", `org.corvanta.e2e.Appearance.${method}`, ...args.map(String)],
      { env: sandbox.env, timeout },
    );
  return {
    set: (value) => control("SetColorScheme", [value]),
    // Answers once the portal has sent every change.
    flood: (count, last) => control("Flood", [count, last], 120_000),
    stop: async () => {
      portal.kill();
      await portal.wait();
    },
  };
}

/** GTK's own settings file in the sandbox, preferring the dark variant as a user may set it. */
async function gtkPrefersDark(sandbox) {
  const dir = path.join(sandbox.dirs.config, "gtk-3.0");
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, "settings.ini"), "[Settings]\ngtk-application-prefer-dark-theme=1\n");
}

const prefersDark = (driver) => driver.executeScript("return matchMedia('(prefers-color-scheme: dark)').matches");

/** Waits until the web view's prefers-color-scheme says `dark` (true or false). */
function waitForPreference(driver, dark, what) {
  return waitFor(async () => (await prefersDark(driver)) === dark, {
    what: `the web view to prefer ${dark ? "dark" : "light"} ${what}`,
  });
}

/**
 * A bridge call that the page itself gives up on after `ms`, by its own clock:
 * { ok: true, value } or { ok: false, error }.
 */
function invokeWithin(driver, command, ms) {
  return driver.executeAsyncScript(
    `const [command, ms, done] = arguments;
     const timer = setTimeout(() => done({ ok: false, error: \`no answer within \${ms} ms\` }), ms);
     window.__CORVANTA_SHELL__.invoke(command).then(
       (value) => { clearTimeout(timer); done({ ok: true, value }); },
       (error) => { clearTimeout(timer); done({ ok: false, error: String(error) }); },
     );`,
    command,
    ms,
  );
}

const pageLook = (driver) => computedStyle(driver, "body", ["background-color", "color"]);
// The boot page's style sheet: --background and --foreground of its one theme.
const BOOT_PAGE_LOOK = { "background-color": "rgb(249, 248, 245)", color: "rgb(30, 38, 41)" };

test("a portal that prefers dark at start: the web view prefers dark, the boot page stays light", async (t) => {
  // Portals before version 2 have Read alone, as Debian 12's does; later ones add ReadOne.
  for (const version of [2, 1]) {
    await t.test(`portal version ${version}`, async (t) => {
      const { driver } = await launch(t, {
        env: NO_SERVER,
        before: (sandbox) => startPortal(sandbox, DARK, version),
      });
      await waitForPanel(driver, "Corvanta is not ready");
      await waitForPreference(driver, true, "from the start");
      assert.deepEqual(await pageLook(driver), BOOT_PAGE_LOOK, "the boot page keeps its light look");

      await driver.get("corvanta-app://localhost/404");
      assert.deepEqual(await pageLook(driver), { "background-color": "rgb(0, 0, 0)", color: "rgb(255, 255, 255)" });
    });
  }
});

test("changes while the program runs are followed; no preference, or no portal, leaves GTK's own", async (t) => {
  let portal;
  const { driver } = await launch(t, {
    env: NO_SERVER,
    before: async (sandbox) => {
      // GTK's own preference here is dark, so that "GTK's own" and "light" look different.
      await gtkPrefersDark(sandbox);
      portal = await startPortal(sandbox, LIGHT);
    },
  });
  await waitForPanel(driver, "Corvanta is not ready");
  await waitForPreference(driver, false, "as the portal says at start");

  for (const [scheme, dark, what] of [
    [DARK, true, "once the desktop turns dark"],
    [NO_PREFERENCE, true, "(GTK's own) once the desktop has no preference"],
    [LIGHT, false, "once the desktop turns light again"],
  ]) {
    await portal.set(scheme);
    await waitForPreference(driver, dark, what);
  }
  await portal.stop();
  await waitForPreference(driver, true, "(GTK's own) once the portal is gone");
});

test("without a settings portal GTK's own preference holds, and a portal that comes later is followed", async (t) => {
  for (const [gtkOwn, dark] of [
    ["GTK's default", false],
    ["GTK's settings file preferring dark", true],
  ]) {
    await t.test(gtkOwn, async (t) => {
      let box;
      const { driver } = await launch(t, {
        env: NO_SERVER,
        before: async (sandbox) => {
          box = sandbox;
          if (dark) await gtkPrefersDark(sandbox);
        },
      });
      await waitForPanel(driver, "Corvanta is not ready");
      await waitForPreference(driver, dark, "with no portal");

      const portal = await startPortal(box, dark ? LIGHT : DARK);
      await waitForPreference(driver, !dark, "once a portal appears");
      await portal.stop();
    });
  }
});

test("a flood of changes leaves the bridge answering, and the last change wins", async (t) => {
  let portal;
  const { driver } = await launch(t, {
    env: NO_SERVER,
    before: async (sandbox) => {
      portal = await startPortal(sandbox, LIGHT);
    },
  });
  await waitForPanel(driver, "Corvanta is not ready");
  await waitForPreference(driver, false, "as the portal says at start");

  // Light and dark in turn, from light to dark: a window that kept the first
  // change, or none, stays light.
  await portal.flood(20_000, DARK);
  for (let call = 0; call < 5; call++) {
    assert.deepEqual(await invokeWithin(driver, "plugin:app|name", 1000), { ok: true, value: "Corvanta Desktop" });
  }
  await waitForPreference(driver, true, "once the flood has passed");
});
