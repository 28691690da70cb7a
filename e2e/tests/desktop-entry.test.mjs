// The desktop entry that registers the corvanta:// scheme, as the user's files
// show it after the program has started. The program runs on its own here (no
// WebDriver), so its stderr and exit status are the program's own.

import test from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, realpath, writeFile } from "node:fs/promises";
import path from "node:path";

import { createSandbox, programs, waitFor } from "../lib/harness.mjs";
import { closeWindow, waitForWindow } from "../lib/x11.mjs";

const ENTRY_NAME = "corvanta-desktop-handler.desktop";
const SCHEME_TYPE = "x-scheme-handler/corvanta";

// The server does not matter here; one that fails at once keeps the port free.
const NO_SERVER = { CORVANTA_SAMPLE_SERVER_FAIL: "1" };

/**
 * Starts the shipped program, waits for its window, closes it and returns the
 * finished Child. The setup hook runs on the UI thread before the close is
 * handled, so whatever it writes is on disk by the time the program has ended.
 */
async function startAndClose(sandbox, { whileOpen } = {}) {
  const program = sandbox.spawn(programs.shipped);
  const id = await waitForWindow();
  if (whileOpen) await whileOpen(program);
  await closeWindow(id);
  const status = await program.wait();
  assert.deepEqual(status, { code: 0, signal: null }, `stderr: ${program.stderr}`);
  return program;
}

/** Key/value pairs per section of a desktop entry. */
function parseEntry(text) {
  const sections = {};
  let current;
  for (const line of text.split("\n")) {
    const header = line.match(/^\[(.+)\]$/);
    if (header) sections[(current = header[1])] = {};
    else if (current && /^[^#=]+=/.test(line)) {
      const at = line.indexOf("=");
      sections[current][line.slice(0, at).trim()] = line.slice(at + 1).trim();
    }
  }
  return sections;
}

test("the first start writes the scheme's desktop entry and a second start leaves it whole", async (t) => {
  const sandbox = await createSandbox(t, { env: NO_SERVER });
  const entryPath = path.join(sandbox.dirs.data, "applications", ENTRY_NAME);
  const exe = await realpath(programs.shipped);

  await startAndClose(sandbox);
  const first = await readFile(entryPath, "utf8");
  assert.equal(
    first,
    `[Desktop Entry]\nType=Application\nName=Corvanta Desktop\nExec="${exe}" %u\nTerminal=false\nMimeType=${SCHEME_TYPE}\nNoDisplay=true\n`,
  );
  // The desktop learns the entry as the scheme's default handler.
  const defaults = await readFile(path.join(sandbox.dirs.config, "mimeapps.list"), "utf8");
  assert.match(defaults, new RegExp(`^${SCHEME_TYPE}=${ENTRY_NAME}`, "m"));

  await startAndClose(sandbox);
  const second = await readFile(entryPath, "utf8");
  assert.equal(second.split(SCHEME_TYPE).length - 1, 1, `the type appears once:\n${second}`);
  assert.deepEqual(parseEntry(second), parseEntry(first));
});

test("an existing entry gains the scheme's type and the new launch line and keeps its other keys", async (t) => {
  const sandbox = await createSandbox(t, { env: NO_SERVER });
  const applications = path.join(sandbox.dirs.data, "applications");
  await mkdir(applications, { recursive: true });
  await writeFile(
    path.join(applications, ENTRY_NAME),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Notes Of Mine",
      'Exec="/opt/old/corvanta-desktop" %u',
      "MimeType=text/plain;",
      "X-Kept=yes",
      "",
      "[Desktop Action extra]",
      "Name=Extra",
      "",
    ].join("\n"),
  );
  const exe = await realpath(programs.shipped);

  await startAndClose(sandbox);
  const entry = parseEntry(await readFile(path.join(applications, ENTRY_NAME), "utf8"));
  assert.deepEqual(entry["Desktop Entry"], {
    Type: "Application",
    Name: "Notes Of Mine",
    Exec: `"${exe}" %u`,
    MimeType: `${SCHEME_TYPE};text/plain;`,
    "X-Kept": "yes",
  });
  assert.deepEqual(entry["Desktop Action extra"], { Name: "Extra" });
});

test("a data home that cannot be written is reported on stderr and the window still opens", async (t) => {
  const sandbox = await createSandbox(t, { env: NO_SERVER });
  // A regular file where a folder should be: no one, root included, can create below it.
  const blocker = path.join(sandbox.dirs.root, "not-a-folder");
  await writeFile(blocker, "");
  sandbox.env.XDG_DATA_HOME = path.join(blocker, "data");

  const line = /^\[corvanta-desktop\] Could not register corvanta:\/\/ scheme: \S.*$/m;
  const program = await startAndClose(sandbox, {
    whileOpen: (running) =>
      waitFor(() => line.test(running.stderr), { timeout: 10_000, what: "the registration failure on stderr" }),
  });
  assert.match(program.stderr, line);
});
