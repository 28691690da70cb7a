// Helpers for the boot page tests: a copy of the program with a server
// package of the test's own making, the boot page's elements as the page
// reports them, and a real pointer (xdotool) aimed at those elements on the
// screen.
//
// The program looks for its server package beside its real executable, so a
// test that wants another package runs a copy of the program from a folder of
// its own. The copy lives in the sandbox and goes away with it.

import { execFile } from "node:child_process";
import { copyFile, cp, mkdir, symlink, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

import { By, until } from "selenium-webdriver";

import {
  SERVER_PORT,
  findProgramProcesses,
  isAlive,
  launch,
  programs,
  repoRoot,
  saveWindowPicture,
  sleep,
  waitFor,
} from "./harness.mjs";
import { geometry } from "./x11.mjs";

const execFileAsync = promisify(execFile);

export const SAMPLE_SERVER_DIR = path.join(repoRoot, "examples", "sample-server", "server");
export const PGLITE_SERVER_PACKAGE = path.join(repoRoot, "examples", "pglite-server");
export const DASHBOARD_URL = `http://localhost:${SERVER_PORT}/dashboard`;

// ---------------------------------------------------------------------------
// A program copy with its own server package

/**
 * Copies the automation build (or `options.source`) into `<sandbox root>/app/`
 * (or the folder `options.folder`) and lays out a server package beside it:
 * entry.json naming "server/entry.mjs" and "bin/node" (a
 * link to the node that runs the tests), the sample server's files under
 * server/, and `entryScript` as server/entry.mjs.
 *
 * Returns { exe, packageDir, setEntryScript(text) }; setEntryScript rewrites
 * the entry script, for example to repair the package while the program runs.
 */
export async function programWithServerPackage(sandbox, entryScript, { source = programs.automation, folder = "app" } = {}) {
  const appDir = path.join(sandbox.dirs.root, folder);
  const packageDir = path.join(appDir, "corvanta-server");
  await mkdir(path.join(packageDir, "bin"), { recursive: true });
  const exe = path.join(appDir, path.basename(source));
  await copyFile(source, exe);
  await symlink(process.execPath, path.join(packageDir, "bin", "node"));
  await writeFile(
    path.join(packageDir, "entry.json"),
    JSON.stringify({ server: "server/entry.mjs", node: "bin/node", launcher: null }),
  );
  await cp(SAMPLE_SERVER_DIR, path.join(packageDir, "server"), { recursive: true });

  const setEntryScript = (text) => writeFile(path.join(packageDir, "server", "entry.mjs"), text);
  await setEntryScript(entryScript);
  return { exe, packageDir, setEntryScript };
}

/**
 * Copies the automation build (or `options.source`) into `<sandbox root>/app/`
 * with `packageDir` linked beside it as its server package, the way a build
 * that chose that package lays it out. Returns the copy's path.
 */
export async function programBesidePackage(sandbox, packageDir, { source = programs.automation } = {}) {
  const appDir = path.join(sandbox.dirs.root, "app");
  await mkdir(appDir, { recursive: true });
  const exe = path.join(appDir, path.basename(source));
  await copyFile(source, exe);
  await symlink(packageDir, path.join(appDir, "corvanta-server"));
  return exe;
}

/** Entry scripts for programWithServerPackage. */
export const entryScripts = {
  /** The sample server itself. */
  sample: 'import "./index.mjs";\n',
  /** Writes `line` to stderr and exits with status 1 before it ever listens. */
  failing: (line) => `process.stderr.write(${JSON.stringify(`${line}\n`)});\nprocess.exit(1);\n`,
  /**
   * Runs, but starts the sample server only once the file `gate` exists: the
   * test, not a delay, decides how long the start stays pending.
   */
  gated: (gate) =>
    [
      'import { existsSync } from "node:fs";',
      `while (!existsSync(${JSON.stringify(gate)})) await new Promise((resolve) => setTimeout(resolve, 100));`,
      'await import("./index.mjs");',
      "",
    ].join("\n"),
};

// ---------------------------------------------------------------------------
// The boot page

/** What the boot panel shows: { heading, message, failed, retry } or null when there is no panel. */
export async function bootPanel(driver) {
  return driver.executeScript(`
    const panel = document.querySelector(".boot-panel");
    if (!panel) return null;
    const retry = panel.querySelector(".boot-actions button");
    return {
      heading: panel.querySelector("h2")?.textContent ?? null,
      message: panel.querySelector("p")?.textContent ?? null,
      spinner: panel.querySelector("svg.spin") !== null,
      retry: retry ? retry.textContent.trim() : null,
    };`);
}

/** Waits until the boot panel shows `heading`; returns the panel. */
export function waitForPanel(driver, heading, { timeout = 60_000 } = {}) {
  return waitForReading(() => bootPanel(driver), (panel) => panel?.heading === heading, {
    timeout,
    interval: 200,
    what: `the boot panel to show "${heading}"`,
  });
}

/** Reads until `wanted` holds for what was read and returns it; a time-out names the last reading. */
async function waitForReading(read, wanted, options) {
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

/** Waits for an element that the page's script adds once it runs or once the shell has answered. */
export function waitForElement(driver, selector, { timeout = 20_000 } = {}) {
  return driver.wait(until.elementLocated(By.css(selector)), timeout, `waiting for ${selector}`);
}

/** Waits for the frame and returns it with its attributes. */
export async function waitForFrame(driver, { timeout = 60_000 } = {}) {
  const frame = await waitForElement(driver, "iframe.corvanta-frame", { timeout });
  const attributes = await driver.executeScript(
    `const frame = arguments[0];
     return { title: frame.getAttribute("title"), src: frame.getAttribute("src"), sandbox: frame.getAttribute("sandbox") };`,
    frame,
  );
  return { frame, attributes };
}

/**
 * Switches into the frame, waits until it has loaded the dashboard, and
 * returns { href, title, heading } as the framed document reports them. The
 * driver is back on the boot page afterwards.
 */
export async function framedDocument(driver, frame) {
  await driver.switchTo().frame(frame);
  try {
    return await waitFor(
      async () => {
        const state = await driver.executeScript(
          `return document.readyState === "complete" && {
             href: location.href, title: document.title, heading: document.querySelector("h1")?.textContent ?? null };`,
        );
        return state && state.href !== "about:blank" && state;
      },
      { timeout: 20_000, what: "the framed document to load" },
    );
  } finally {
    await driver.switchTo().defaultContent();
  }
}

// ---------------------------------------------------------------------------
// Links at the framed interface

/**
 * Records, in the boot page, the name of each command call once the shell
 * has answered it (window.__e2eCalls). The page's calls are requests through
 * the global fetch.
 */
export async function recordCommandCalls(driver) {
  await driver.executeScript(
    `window.__e2eCalls = [];
     const original = window.fetch;
     window.fetch = async function (input, init) {
       const response = await original.call(this, input, init);
       const url = String(input);
       if (url.startsWith("corvanta-ipc:")) window.__e2eCalls.push(decodeURIComponent(url.split("/").pop()));
       return response;
     };`,
  );
}

/**
 * Waits until the boot page listens for link events. Its bridge reads the
 * current links once the frame has loaded and subscribes after that; a link
 * announced in between would reach nobody, which is the page's rule and not
 * what the link tests are about. Needs recordCommandCalls from before the frame.
 */
export async function waitForLinkSubscription(driver) {
  await waitFor(
    () =>
      driver.executeScript(
        `const calls = window.__e2eCalls;
         const read = calls.indexOf("plugin:deep-link|get_current");
         return read >= 0 && calls.indexOf("plugin:event|listen", read) > read;`,
      ),
    { what: "the boot page to subscribe to link events" },
  );
}

/**
 * Launches (harness `launch`) a copy of the program whose server starts only
 * once the page's calls are watched, and waits for the framed dashboard and
 * for the page to listen for links. `options.folder` names the copy's folder
 * in the sandbox (see programWithServerPackage); the other options go to
 * launch. Returns launch's fixture with `frame`.
 */
export async function launchForLinks(t, { folder, ...options } = {}) {
  let gate;
  const fixture = await launch(t, {
    ...options,
    program: async (box) => {
      gate = path.join(box.dirs.root, "start-server");
      return (await programWithServerPackage(box, entryScripts.gated(gate), { folder })).exe;
    },
  });
  const { driver } = fixture;
  // The boot document's own markup: from here on the page is the boot page.
  await waitForElement(driver, ".desktop-titlebar-bar");
  await recordCommandCalls(driver);
  await writeFile(gate, "");
  const { frame } = await waitForFrame(driver);
  await framedDocument(driver, frame);
  await waitForLinkSubscription(driver);
  return { ...fixture, frame };
}

/** The outcome of a cloud connection as the framed sample dashboard shows it ("ok", "error", or none yet). */
export async function cloudConnectStatus(driver, frame) {
  await driver.switchTo().frame(frame);
  try {
    return await driver.executeScript('return document.getElementById("cloud-connect-status").dataset.status');
  } finally {
    await driver.switchTo().defaultContent();
  }
}

/**
 * Waits until the page has been through two rendering updates, so that what
 * the DOM says has also been painted. Right after start-up the first paints
 * lag well behind the DOM, and a picture taken then shows an older state.
 */
export async function settleRendering(driver) {
  await driver.executeAsyncScript(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
  );
}

/** Saves the window as e2e/artifacts/boot-page-<state>.png, once it shows the current state. */
export async function saveStateScreenshot(driver, state) {
  await settleRendering(driver);
  return saveWindowPicture(`boot-page-${state}`);
}

/** Computed style properties of the first element matching `selector` (null when absent). */
export async function computedStyle(driver, selector, properties, pseudo = null) {
  return driver.executeScript(
    `const [selector, properties, pseudo] = arguments;
     const element = document.querySelector(selector);
     if (!element) return null;
     const style = getComputedStyle(element, pseudo);
     return Object.fromEntries(properties.map((name) => [name, style.getPropertyValue(name)]));`,
    selector,
    properties,
    pseudo,
  );
}

// ---------------------------------------------------------------------------
// A real pointer

async function xdotool(...args) {
  await execFileAsync("xdotool", args.map(String), { timeout: 10_000 });
}

// Points and rectangles below are in the window's client area, not the
// page's viewport: the menu bar sits above the web view, and its height is
// what the window has beyond the viewport (outerHeight - innerHeight).

/** The rectangle of the first element matching `selector`, in the window's client area. */
export async function elementRect(driver, selector) {
  const rect = await driver.executeScript(
    `const element = document.querySelector(arguments[0]);
     if (!element) return null;
     const { x, y, width, height } = element.getBoundingClientRect();
     return { x, y: y + window.outerHeight - window.innerHeight, width, height, scale: window.devicePixelRatio };`,
    selector,
  );
  if (!rect) throw new Error(`no element matches ${selector}`);
  return rect;
}

/**
 * A point inside the element matching `selector` where the hit test finds one
 * of the elements matching `hits` (default: the element itself, not one of its
 * children), as near the element's centre as possible, in the window's client
 * area. Null when there is none.
 * Hit testing follows rounded corners, so the corners of a round button's box
 * belong to whatever holds the button.
 */
export async function ownPoint(driver, selector, { hits = [selector] } = {}) {
  return driver.executeScript(
    `const [selector, hits] = arguments;
     const element = document.querySelector(selector);
     const wanted = new Set(hits.flatMap((hit) => [...document.querySelectorAll(hit)]));
     if (!element) return null;
     const r = element.getBoundingClientRect();
     const cx = r.x + r.width / 2, cy = r.y + r.height / 2;
     const points = [];
     for (let x = Math.ceil(r.x) + 1; x < r.right - 1; x++) {
       for (let y = Math.ceil(r.y) + 1; y < r.bottom - 1; y++) points.push([x, y]);
     }
     points.sort((a, b) => Math.hypot(a[0] - cx, a[1] - cy) - Math.hypot(b[0] - cx, b[1] - cy));
     const found = points.find(([x, y]) => wanted.has(document.elementFromPoint(x, y)));
     return found ? { x: found[0], y: found[1] + window.outerHeight - window.innerHeight } : null;`,
    selector,
    hits,
  );
}

/** Turns a point of the window's client area into a screen point. */
export async function toScreen(windowId, point) {
  const origin = await geometry(windowId);
  return { x: origin.x + Math.round(point.x), y: origin.y + Math.round(point.y) };
}

/** The screen point at the centre of the element matching `selector`. */
export async function elementCentre(driver, windowId, selector) {
  const rect = await elementRect(driver, selector);
  return toScreen(windowId, { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 });
}

// Gaps between pointer steps. The page hands a press to the shell
// asynchronously; these only give that hand-over room to happen, and no
// assertion depends on how long anything takes.
const PRESS_SETTLE_MS = 300;
const STEP_MS = 30;
// A press is held about as long as a person holds one. With no hold at all
// (xdotool's own click) the shell's move grab on the title bar starts only
// after the release, and the window manager then takes the second press of a
// double press for itself.
const HOLD_MS = 120;
const DOUBLE_PRESS_GAP_MS = 100;

// xdotool's --sync waits for a motion event, and there is none when the
// pointer is already in place; such a move would wait forever.
async function moveTo(x, y) {
  const { stdout } = await execFileAsync("xdotool", ["getmouselocation", "--shell"], { timeout: 10_000 });
  const at = Object.fromEntries(stdout.trim().split("\n").map((line) => line.split("=")));
  if (Number(at.X) === x && Number(at.Y) === y) return;
  await xdotool("mousemove", "--sync", x, y);
}

/** Real pointer input through XTEST, the way a user's mouse arrives. */
export const pointer = {
  /** `holding` names keys held down around the click, such as ["ctrl"]. */
  async click({ x, y }, { repeat = 1, holding = [] } = {}) {
    await moveTo(x, y);
    for (const key of holding) await xdotool("keydown", key);
    try {
      for (let i = 0; i < repeat; i++) {
        if (i > 0) await sleep(DOUBLE_PRESS_GAP_MS);
        await xdotool("mousedown", 1);
        await sleep(HOLD_MS);
        await xdotool("mouseup", 1);
      }
    } finally {
      for (const key of [...holding].reverse()) await xdotool("keyup", key);
    }
  },

  /** Presses at `from`, moves by `by` in small steps, releases. */
  async drag(from, by, { steps = 12 } = {}) {
    await moveTo(from.x, from.y);
    await xdotool("mousedown", 1);
    await sleep(PRESS_SETTLE_MS);
    for (let i = 1; i <= steps; i++) {
      await xdotool("mousemove", Math.round(from.x + (by.x * i) / steps), Math.round(from.y + (by.y * i) / steps));
      await sleep(STEP_MS);
    }
    await sleep(PRESS_SETTLE_MS);
    await xdotool("mouseup", 1);
  },

  /** Moves the pointer away from the window, so no hover state lingers. */
  async park() {
    await moveTo(5, 995);
  },
};

/** Real key presses through XTEST, into whatever has the keyboard focus. */
export const keyboard = {
  async type(text) {
    await xdotool("type", "--delay", 20, "--", text);
  },
};

/** Asks the window manager to bring the window back and activate it, as a task bar would. */
export async function activateWindow(id) {
  await execFileAsync("wmctrl", ["-i", "-a", String(id)], { timeout: 10_000 });
}

// ---------------------------------------------------------------------------
// The update control in the title bar

/** The update control as the page shows it, or null while it is hidden. */
export function updateControl(driver) {
  return driver.executeScript(`
    const control = document.querySelector(".desktop-update-control");
    if (!control) return null;
    const button = control.querySelector(".desktop-update-button");
    return {
      status: control.getAttribute("data-update-status"),
      title: control.querySelector(".desktop-update-popover-title")?.textContent ?? null,
      meta: control.querySelector(".desktop-update-popover-meta")?.textContent ?? null,
      label: button.getAttribute("aria-label"),
      enabled: !button.disabled,
    };`);
}

/** Waits until the control shows `status` and returns what it shows; a time-out names the last state seen. */
export function waitForControl(driver, status, { timeout = 30_000 } = {}) {
  return waitForReading(() => updateControl(driver), (control) => control?.status === status, {
    timeout,
    what: `the update control in "${status}"`,
  });
}

/**
 * Presses the update control's button of the window `windowId` and waits until the copy `pid` of `exe` has made way
 * for a new one, which it returns.
 */
export async function installOfferedUpdate(driver, windowId, { sandbox, exe, pid, timeout = 60_000 }) {
  await waitForElement(driver, ".desktop-update-button");
  await pointer.click(await elementCentre(driver, windowId, ".desktop-update-button"));
  const restarted = await waitFor(
    async () => (await findProgramProcesses(sandbox.tag, exe)).find((other) => other !== pid),
    { timeout, what: "a new copy of the program" },
  );
  await waitFor(async () => !(await isAlive(pid)), { what: "the old copy to end" });
  return restarted;
}
