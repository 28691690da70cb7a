// What the window manager and the X server say about our window. The program's
// own view of itself is not evidence here: these helpers ask xdotool, xwininfo,
// xprop and wmctrl, the way a desktop sees the window.

import { execFile } from "node:child_process";
import { promisify } from "node:util";

import { WINDOW_TITLE } from "./build.mjs";
import { waitFor } from "./system.mjs";

const execFileAsync = promisify(execFile);

async function tool(command, args) {
  const { stdout } = await execFileAsync(command, args, { timeout: 10_000 });
  return stdout;
}

/** The ids of mapped windows whose name is exactly `name` (none: an empty list). */
export async function findWindows(name = WINDOW_TITLE) {
  const pattern = `^${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`;
  try {
    const out = await tool("xdotool", ["search", "--onlyvisible", "--name", pattern]);
    return out.split("\n").filter(Boolean).map(Number);
  } catch (error) {
    // xdotool reports "nothing found" as exit status 1.
    if (error.code === 1) return [];
    throw error;
  }
}

// A rectangle of the X screen as it is shown, read by Debian's python3 through
// GDK (the accessibility helpers need the same python): saved as PNG when a
// file is named, else its digest.
const GRAB = `
import hashlib, sys, gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y, w, h = map(int, sys.argv[1:5])
shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
if len(sys.argv) > 5: shot.savev(sys.argv[5], "png", [], [])
else: print(hashlib.sha1(shot.get_pixels()).hexdigest())`;

async function grab({ x, y, width, height }, file = null) {
  const size = [x, y, width, height].map((n) => String(Math.round(n)));
  return (await tool("/usr/bin/python3", ["-c", GRAB, ...size, ...(file ? [file] : [])])).trim();
}

/** A digest of what the screen shows in `rect`. */
export const screenDigest = (rect) => grab(rect);

/** Saves what the screen shows in `rect` as a PNG file. */
export async function savePicture(rect, file) {
  await grab(rect, file);
  return file;
}

/** Waits for exactly one mapped window called `name` and returns its id. */
export async function waitForWindow(name = WINDOW_TITLE, timeout = 20_000) {
  return waitFor(async () => (await findWindows(name))[0], { timeout, what: `a window named "${name}"` });
}

/** The client area of a window: { x, y, width, height } in screen pixels. */
export async function geometry(id) {
  const out = await tool("xwininfo", ["-id", String(id)]);
  const field = (label) => Number(out.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    x: field("Absolute upper-left X"),
    y: field("Absolute upper-left Y"),
    width: field("Width"),
    height: field("Height"),
  };
}

/**
 * One property of a window as xprop prints it, split into its values;
 * null when the window does not have it.
 */
export async function property(id, name) {
  const out = await tool("xprop", ["-id", String(id), name]);
  const match = out.match(/=\s*(.*)$/m);
  if (!match || /not found|no such atom/.test(out)) return null;
  return match[1].split(",").map((value) => value.trim());
}

/** _NET_FRAME_EXTENTS as [left, right, top, bottom], or null. */
export async function frameExtents(id) {
  const values = await property(id, "_NET_FRAME_EXTENTS");
  return values && values.map(Number);
}

/** The decorations field of _MOTIF_WM_HINTS (null when the hints say nothing about them). */
export async function motifDecorations(id) {
  const values = await property(id, "_MOTIF_WM_HINTS");
  if (!values || values.length < 3) return null;
  const [flags, , decorations] = values.map(Number);
  // Bit 2 of the flags says whether the decorations field counts at all.
  return flags & 2 ? decorations : null;
}

/** The atoms of _NET_WM_STATE, such as "_NET_WM_STATE_MAXIMIZED_VERT". */
export async function windowState(id) {
  return (await property(id, "_NET_WM_STATE")) ?? [];
}

/** Asks the window manager to resize the window, the way a user's drag would. */
export async function requestSize(id, width, height) {
  await tool("wmctrl", ["-i", "-r", String(id), "-e", `0,-1,-1,${width},${height}`]);
}

/** Asks the window manager to close the window (the close button of a frame). */
export async function closeWindow(id) {
  await tool("wmctrl", ["-i", "-c", String(id)]);
}

/** Asks the window manager to bring the window back and activate it, as a task bar would. */
export async function activateWindow(id) {
  await tool("wmctrl", ["-i", "-a", String(id)]);
}

/** The window manager's name, or null when none runs. */
export async function windowManagerName() {
  try {
    const out = await tool("wmctrl", ["-m"]);
    return out.match(/^Name:\s*(.*)$/m)?.[1] ?? null;
  } catch {
    return null;
  }
}

/** The window the window manager holds active (_NET_ACTIVE_WINDOW on the root), or null. */
export async function activeWindow() {
  const out = await tool("xprop", ["-root", "_NET_ACTIVE_WINDOW"]);
  const match = out.match(/window id # (0x[0-9a-f]+)/i);
  const id = match ? Number(match[1]) : 0;
  return id === 0 ? null : id;
}

/** Asks the window manager to minimize the window, as its minimize button would, and waits until it is. */
export async function minimizeWindow(id) {
  await tool("xdotool", ["windowminimize", "--sync", String(id)]);
}

/** The mapped windows whose _NET_WM_PID is `pid`. */
export async function mappedWindowsOf(pid) {
  try {
    const out = await tool("xdotool", ["search", "--onlyvisible", "--pid", String(pid)]);
    return out.split("\n").filter(Boolean).map(Number);
  } catch (error) {
    if (error.code === 1) return [];
    throw error;
  }
}
