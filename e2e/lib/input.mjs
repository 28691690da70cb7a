// A real pointer and keyboard (xdotool through XTEST, the way a user's input
// arrives), aimed at the page's elements where the screen shows them.

import { execFile } from "node:child_process";
import { promisify } from "node:util";

import { sleep } from "./system.mjs";
import { geometry } from "./x11.mjs";

const execFileAsync = promisify(execFile);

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
