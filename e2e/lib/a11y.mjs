// The program's native menus and dialogs through the accessibility bus
// (AT-SPI), the way a screen reader sees and uses them. The sandbox's session
// bus starts the accessibility bus on demand (at-spi2-core); lib/atspi.py
// talks to it with Debian's own python3 and its AT-SPI bindings.

import { execFile } from "node:child_process";
import path from "node:path";
import { promisify } from "node:util";

import { e2eDir, programs } from "./build.mjs";

const execFileAsync = promisify(execFile);

// Debian's interpreter, not whichever python3 comes first on PATH: the
// bindings (python3-gi, gir1.2-atspi-2.0) are installed for it alone.
const PYTHON = "/usr/bin/python3";
const SCRIPT = path.join(e2eDir, "lib", "atspi.py");

/**
 * Turns accessibility on for what the sandbox starts from now on: a launch
 * option `before`. The bus address is handed over explicitly: a launcher of
 * an earlier test may have left its address on the X server's root window.
 */
export async function enableAccessibility(sandbox) {
  delete sandbox.env.NO_AT_BRIDGE;
  const { stdout } = await execFileAsync(
    "dbus-send",
    ["--session", "--print-reply=literal", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
    { env: sandbox.env, timeout: 10_000 },
  );
  sandbox.env.AT_SPI_BUS_ADDRESS = stdout.trim();
}

async function atspi(sandbox, ...args) {
  try {
    const { stdout } = await execFileAsync(PYTHON, [SCRIPT, ...args.map(String)], {
      env: sandbox.env,
      timeout: 30_000,
    });
    return JSON.parse(stdout);
  } catch (error) {
    throw new Error(`atspi.py ${args.join(" ")} failed: ${error.stderr || error.message}`);
  }
}

/** The menu bar of the program `pid`: [{ name, keys, items: [{ role, name, keys }] }]. */
export const menuBar = (sandbox, pid) => atspi(sandbox, "menus", pid);

/** A menu bar (menuBar's answer) as [menu, [item names]] pairs, a separator as "-". */
export const menuLayout = (menus) =>
  menus.map(({ name, items }) => [name, items.map((item) => (item.role === "separator" ? "-" : item.name))]);

// A label of the program's menu description as the toolkit shows it: "&"
// marks the mnemonic letter and "&&" is a literal ampersand.
function shownLabel(label) {
  let text = "";
  let mnemonic = "";
  for (let i = 0; i < label.length; i += 1) {
    if (label[i] === "&" && i + 1 < label.length) {
      i += 1;
      if (label[i] !== "&" && mnemonic === "") mnemonic = label[i].toLowerCase();
    }
    text += label[i];
  }
  return { text, mnemonic };
}

/**
 * The menu bar as the program itself describes it, from the build's
 * corvanta-desktop-menu-layout: `layout` in menuLayout's shape, and the
 * `mnemonics` of each menu's items, separators left out ("" for an item
 * without one).
 */
export async function describedMenus() {
  const { stdout } = await execFileAsync(programs.menuLayout, [], { timeout: 10_000 });
  const described = JSON.parse(stdout);
  return {
    layout: described.map(([menu, items]) => [
      shownLabel(menu).text,
      items.map((item) => (item === "-" ? "-" : shownLabel(item).text)),
    ]),
    mnemonics: described.map(([, items]) => items.filter((item) => item !== "-").map((item) => shownLabel(item).mnemonic)),
  };
}

/** Runs the item's own action, as a screen reader user picking it would. */
export const activateMenuItem = (sandbox, pid, menu, item) => atspi(sandbox, "activate", pid, menu, item);

/** The program's showing windows: [{ role, name, texts, buttons }]. */
export const accessibleWindows = (sandbox, pid) => atspi(sandbox, "windows", pid);

/** Presses a button of one of the program's windows. */
export const pressButton = (sandbox, pid, window, button) => atspi(sandbox, "press", pid, window, button);

/** The texts of the program's web content. */
export const webText = (sandbox, pid) => atspi(sandbox, "text", pid);
