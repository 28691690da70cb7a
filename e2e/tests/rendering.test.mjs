// The web view's drawing mode as the engine reports it (its own webkit://gpu
// page, opened in the program's view): compositing off where GL would be
// software, the measurement override obeyed, and the starting panel's
// spinner still turning on screen with compositing off.

import test from "node:test";
import assert from "node:assert/strict";

import { launch, sleep, waitFor } from "../lib/harness.mjs";
import { slowServerEnv } from "../lib/servers.mjs";
import { geometry, screenDigest, waitForWindow } from "../lib/x11.mjs";

/** The policy the view's engine says it draws with. */
async function enginePolicy(driver) {
  await driver.get("webkit://gpu");
  const text = await waitFor(async () => {
    const body = await driver.executeScript("return document.body ? document.body.innerText : ''");
    return /Hardware Acceleration Information/.test(body) ? body : false;
  }, { timeout: 15_000, what: "the engine's GPU page" });
  const policy = text.match(/^Policy\s*\n\s*(\S+)/m);
  assert.ok(policy, `no policy on the engine's GPU page:\n${text.slice(0, 2000)}`);
  return { policy: policy[1], renderer: text.match(/^GL_RENDERER\s*\n?\s*(.+)$/m)?.[1] ?? null };
}

const cases = [
  {
    what: "software GL turns compositing off",
    env: { LIBGL_ALWAYS_SOFTWARE: "1" },
    policy: "never",
    logged: /\[corvanta-desktop\] Hardware acceleration never: Mesa is told to render in software/,
  },
  {
    what: "a requested policy is used as it is",
    env: { LIBGL_ALWAYS_SOFTWARE: "1", CORVANTA_HARDWARE_ACCELERATION: "always" },
    policy: "always",
    logged: null,
  },
  {
    what: "a request the engine has no name for is set aside and said so",
    env: { LIBGL_ALWAYS_SOFTWARE: "1", CORVANTA_HARDWARE_ACCELERATION: "off" },
    policy: "never",
    logged: /CORVANTA_HARDWARE_ACCELERATION=off is not always, never or on-demand; Mesa is told to render in software/,
  },
];

for (const c of cases) {
  test(`${c.what}: the view draws with "${c.policy}"`, async (t) => {
    const { driver, output } = await launch(t, { env: { CORVANTA_SAMPLE_SERVER_FAIL: "1", ...c.env } });
    const { policy, renderer } = await enginePolicy(driver);
    assert.equal(policy, c.policy);
    // Only a compositing view has a GL renderer to name.
    assert.equal(renderer !== null, c.policy === "always", `GL renderer: ${renderer}`);
    if (c.logged) assert.match(output.stderr, c.logged);
    else assert.doesNotMatch(output.stderr, /Hardware acceleration/);
  });
}

test("with compositing off the starting panel's spinner still turns on screen", async (t) => {
  // The server holds back its answer, so the panel stays up with its spinner.
  const { driver } = await launch(t, { env: { LIBGL_ALWAYS_SOFTWARE: "1", ...slowServerEnv(600_000) } });
  const box = await waitFor(() => driver.executeScript(`
    const spinner = document.querySelector(".spin");
    if (!spinner) return null;
    const r = spinner.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, viewWidth: innerWidth, viewHeight: innerHeight };`),
  { timeout: 30_000, what: "the spinner" });
  // The view fills the window's width and its lower part, below the menu bar.
  const window = await geometry(await waitForWindow());
  const onScreen = {
    x: window.x + (window.width - box.viewWidth) + box.x,
    y: window.y + (window.height - box.viewHeight) + box.y,
    width: box.width,
    height: box.height,
  };
  const shots = new Set();
  // A turn takes 0.9 s; looks a fraction of that apart see it at other angles.
  for (let i = 0; i < 5; i++) {
    shots.add(await screenDigest(onScreen));
    await sleep(130);
  }
  assert.ok(shots.size > 1, "the spinner looked the same on screen every time");
});
