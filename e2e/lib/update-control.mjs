// The update control in the boot page's title bar: what it shows, and
// pressing it to install the update it offers.

import { waitForElement } from "./boot-page.mjs";
import { findProgramProcesses } from "./harness.mjs";
import { elementCentre, pointer } from "./input.mjs";
import { isAlive, waitFor, waitForReading } from "./system.mjs";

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
