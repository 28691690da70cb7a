// The windows as the Wayland compositor shows them. In a Wayland session no
// client can see another's windows; the compositor that lib/in-wayland.sh
// starts answers through its debug protocol instead (weston-debug): its scene
// graph lists every window it shows, with the client's process id, the title
// and the application id the desktop matches to a launcher entry.

import { execFile } from "node:child_process";
import { copyFile, mkdtemp, readdir, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";

const execFileAsync = promisify(execFile);

/** Whether this run is a Wayland session (in-wayland.sh) rather than an X11 one. */
export const inWayland = () => Boolean(process.env.WAYLAND_DISPLAY) && !process.env.DISPLAY;

// One line per view; a window ("top-level") names its title and application id.
//   View 0 (role xdg_toplevel, PID 1234, surface ID 7, top-level window 'Title' of app.id, 0x55d0):
//           position: (653, 525) -> (870, 814)
const VIEW = /^\s*View \d+ \(role xdg_toplevel, PID (\d+), surface ID \d+, top-level window '(.*)' of (.*), 0x[0-9a-f]+\):$/;
const POSITION = /^\s*position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)$/;

/**
 * The windows the compositor shows now: [{ pid, title, appId, x, y, width, height }],
 * the place including the client's own shadow. A minimized window is not shown, so not listed.
 */
export async function toplevels() {
  const { stdout } = await execFileAsync("weston-debug", ["scene-graph"], { timeout: 10_000 });
  const found = [];
  let current = null;
  for (const line of stdout.split("\n")) {
    const view = line.match(VIEW);
    if (view) {
      current = { pid: Number(view[1]), title: view[2], appId: view[3] };
      found.push(current);
      continue;
    }
    const position = current && line.match(POSITION);
    if (position) {
      const [x1, y1, x2, y2] = position.slice(1).map(Number);
      Object.assign(current, { x: x1, y: y1, width: x2 - x1, height: y2 - y1 });
      current = null;
    }
  }
  return found;
}

/** The shown windows of process `pid`. */
export async function toplevelsOf(pid) {
  return (await toplevels()).filter((window) => window.pid === pid);
}

/**
 * Saves what the compositor's output shows as a PNG file (weston-screenshooter,
 * which the debug protocol allows). It names its file by the time; it is
 * written in a folder of its own and copied to `file`.
 */
export async function savePicture(file) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "corvanta-shot-"));
  try {
    await execFileAsync("weston-screenshooter", [], { cwd: dir, timeout: 10_000 });
    const [shot] = (await readdir(dir)).filter((name) => name.endsWith(".png"));
    if (!shot) return null;
    await copyFile(path.join(dir, shot), file);
    return file;
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}
