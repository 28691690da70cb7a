// Links at the framed interface: a program whose page is watched from before
// its frame loads, and what the framed sample dashboard makes of a link.

import { writeFile } from "node:fs/promises";
import path from "node:path";

import { framedDocument, waitForElement, waitForFrame } from "./boot-page.mjs";
import { launch } from "./harness.mjs";
import { recordCommandCalls } from "./page.mjs";
import { entryScripts, programWithServerPackage } from "./server-package.mjs";
import { waitFor } from "./system.mjs";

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
