// `corvanta:` links from the desktop's own link clients. `gio open` is the
// road a web browser or a file manager takes: it asks the desktop for the
// scheme's handler (the entry the program registered itself at start) and
// runs that entry's launch line with the link; the copy it starts hands the
// link to the running one and ends. This file runs in both sessions: under
// X11 (run.sh) and under Wayland (run-wayland.sh).

import test from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { promisify } from "node:util";

import { findProgramProcesses, waitFor } from "../lib/harness.mjs";
import { cloudConnectStatus, launchForLinks } from "../lib/links.mjs";

const execFileAsync = promisify(execFile);

const SCHEME_TYPE = "x-scheme-handler/corvanta";
const OK_LINK = "corvanta://desktop/cloud-connect?status=ok";

/** The desktop entry GIO would run for `type` in the sandbox's session, or null. */
async function gioDefault(sandbox, type) {
  const { stdout } = await execFileAsync("gio", ["mime", type], { env: sandbox.env, timeout: 10_000 });
  return stdout.match(/^Default application for .*: (.+)$/m)?.[1] ?? null;
}

test("gio open of a corvanta link reaches the running copy's framed interface, and the copy it started ends", async (t) => {
  // A folder with a space: the quoted launch line of the program's own entry has to keep the path whole.
  const { driver, sandbox, frame, exe, program } = await launchForLinks(t, { folder: "Corvanta Desktop" });
  assert.match(exe, / /);

  // The program registers its handler in the background; the desktop knows it once xdg-mime has recorded it.
  const handler = `${path.basename(exe)}-handler.desktop`;
  await waitFor(async () => (await gioDefault(sandbox, SCHEME_TYPE)) === handler, {
    what: `GIO to name ${handler} as the scheme's handler`,
  });

  const gio = sandbox.spawn("gio", ["open", OK_LINK]);
  assert.deepEqual(await gio.wait(), { code: 0, signal: null }, gio.stderr);
  await waitFor(async () => (await cloudConnectStatus(driver, frame)) === "ok", {
    what: "the framed interface to show the link's status",
  });
  // The copy gio started handed over and ended; the running copy is the one left.
  await waitFor(async () => (await findProgramProcesses(sandbox.tag, exe)).join() === String(program), {
    what: "the started copy to end",
  });
});
