// WebKitWebDriver as a process of a sandbox, for the tests' WebDriver client
// (harness.mjs) and the benchmarks' own protocol code alike. No dependencies
// beyond Node itself.

import { freePort, waitFor } from "./system.mjs";

/** Starts WebKitWebDriver on a free port in `sandbox` and waits until it answers; returns { child, url }. */
export async function startWebKitWebDriver(sandbox, { timeout = 10_000 } = {}) {
  const port = await freePort();
  const child = sandbox.spawn("WebKitWebDriver", [`--port=${port}`]);
  const url = `http://127.0.0.1:${port}`;
  await waitFor(
    async () => {
      if (!child.running) throw new Error(`WebKitWebDriver exited: ${child.stderr}`);
      return (await fetch(`${url}/status`)).ok;
    },
    { timeout, what: "WebKitWebDriver to listen" },
  );
  return { child, url };
}
