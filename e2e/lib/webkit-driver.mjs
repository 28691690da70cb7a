// WebKitWebDriver as a process of a sandbox, for the tests' WebDriver client
// (harness.mjs) and the benchmarks' own protocol code alike. No dependencies
// beyond Node itself.

import { freePort, waitFor } from "./system.mjs";

/**
 * Starts WebKitWebDriver on a free port in `sandbox` and waits until it answers; returns { child, url }.
 * With `usrBin`, a folder of stand-ins for system programs, the driver and all
 * it starts run in a mount namespace of their own where those files lie over
 * /usr/bin (an overlay; the rest of /usr/bin shows through): a program that
 * runs /usr/bin/pkexec by its absolute path meets the stand-in, and nothing
 * outside that namespace does. What is written to /usr/bin there (a package
 * that installs a program) goes to `usrBin`.upper, seen in that namespace
 * alone: from outside, through /proc/<pid>/root of a process in it. Needs root.
 */
export async function startWebKitWebDriver(sandbox, { timeout = 10_000, usrBin } = {}) {
  const port = await freePort();
  const child = usrBin
    ? sandbox.spawn("unshare", [
        "--mount",
        "--propagation=private",
        "/bin/sh",
        "-c",
        'mkdir -p "$0.upper" "$0.work" && ' +
          'mount -t overlay stand-ins -o "lowerdir=$0:/usr/bin,upperdir=$0.upper,workdir=$0.work" /usr/bin && ' +
          'exec "$@"',
        usrBin,
        "WebKitWebDriver",
        `--port=${port}`,
      ])
    : sandbox.spawn("WebKitWebDriver", [`--port=${port}`]);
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
