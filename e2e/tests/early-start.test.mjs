// The program starts its server as soon as it is the running copy, before its
// web engine and window are made, not when the boot page asks: the server and
// the web engine come up together, and the page's own start request finds the
// server already on its way.

import test from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";

import { launch } from "../lib/harness.mjs";
import { invoke, waitForHealthyStatus } from "../lib/page.mjs";
import { waitForFrame } from "../lib/boot-page.mjs";
import { programWithServerPackage } from "../lib/server-package.mjs";

/** Whether the build under test starts the server early (CORVANTA_EARLY_START, on unless turned off). */
async function earlyStartBuilt() {
  const cache = await readFile(path.join(process.env.CORVANTA_E2E_BUILD, "CMakeCache.txt"), "utf8").catch(() => "");
  return !/^CORVANTA_EARLY_START:BOOL=(OFF|0|FALSE|NO)$/im.test(cache);
}

test("the server is spawned before the page asks for it, and the page's start answers that server", async (t) => {
  let launches;
  const { driver } = await launch(t, {
    program: async (box) => {
      launches = path.join(box.dirs.root, "launches");
      // Each launch notes the wall clock as its script begins, which is
      // after the spawn: a conservative stand-in for the spawn time.
      const stamped = [
        'import { appendFileSync } from "node:fs";',
        `appendFileSync(${JSON.stringify(launches)}, \`\${Date.now()}\\n\`);`,
        'await import("./index.mjs");',
        "",
      ].join("\n");
      return (await programWithServerPackage(box, stamped)).exe;
    },
  });
  await waitForFrame(driver);

  // The page sends its start request from its module script, and a module
  // script runs only once the document is parsed: the moment the document
  // became interactive comes before that request.
  const interactive = await driver.executeScript(
    `const [navigation] = performance.getEntriesByType("navigation");
     return navigation ? performance.timeOrigin + navigation.domInteractive : performance.timing.domInteractive;`,
  );
  assert.ok(interactive > 0, "the page tells when it became interactive");
  const stamps = (await readFile(launches, "utf8")).trim().split("\n").map(Number);
  assert.equal(stamps.length, 1, "one server was launched");
  t.diagnostic(`the server's script began ${Math.round(interactive - stamps[0])} ms before the page could ask`);
  if (await earlyStartBuilt()) {
    assert.ok(stamps[0] < interactive, `the server began at ${stamps[0]}, the page could ask from ${interactive}`);
  } else {
    // Built with the early start off, the server starts when the page asks.
    assert.ok(stamps[0] > interactive, `the server began at ${stamps[0]}, before the page asked at ${interactive}`);
  }

  // The page got the running server, and so does any later start request.
  const status = await waitForHealthyStatus(driver);
  const again = await invoke(driver, "start_corvanta_sidecar");
  assert.equal(again.ok, true, again.error);
  assert.deepEqual(
    { pid: again.value.pid, launchMode: again.value.launchMode, healthy: again.value.healthy },
    { pid: status.pid, launchMode: "managed", healthy: true },
  );
  assert.equal((await readFile(launches, "utf8")).trim().split("\n").length, 1, "still one launch");
});
