// The W3C WebDriver protocol over plain HTTP, no client library: just enough
// to start the automation build under WebKitWebDriver and run scripts in its
// page.

import { startWebKitWebDriver } from "../../e2e/lib/webkit-driver.mjs";
import { waitFor } from "./common.mjs";

export class Session {
  constructor(url) {
    this.url = url;
  }

  async request(method, route, body) {
    const response = await fetch(`${this.url}${route}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`WebDriver ${method} ${route}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }

  async open(binary, scriptTimeoutMs) {
    const value = await this.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } },
    });
    this.id = value.sessionId;
    await this.request("POST", `/session/${this.id}/timeouts`, { script: scriptTimeoutMs });
  }

  execute(script, args = []) {
    return this.request("POST", `/session/${this.id}/execute/sync`, { script, args });
  }

  executeAsync(script, args = []) {
    return this.request("POST", `/session/${this.id}/execute/async`, { script, args });
  }

  close() {
    return this.request("DELETE", `/session/${this.id}`);
  }
}

/**
 * WebKitWebDriver in the sandbox and a session whose browser is `binary`,
 * once its page has loaded and the shell's bridge is there. The sandbox's
 * clean-up ends both.
 */
export async function openSession(sandbox, binary, { scriptTimeoutMs = 600_000 } = {}) {
  const { url } = await startWebKitWebDriver(sandbox, { timeout: 15_000 });
  const session = new Session(url);
  await session.open(binary, scriptTimeoutMs);
  await waitFor(() => session.execute("return !!window.__CORVANTA_SHELL__ && document.readyState === 'complete'"),
    { timeout: 30_000, what: "the boot page" });
  return session;
}

/** Runs in the page: one command through the shell's bridge, raced against a cap. */
export const INVOKE_CAPPED = `
const [command, args, capMs, done] = arguments;
const started = performance.now();
const timer = setTimeout(() => done({ ok: false, capped: true, ms: performance.now() - started }), capMs);
window.__CORVANTA_SHELL__.invoke(command, args).then(
  (value) => { clearTimeout(timer); done({ ok: true, value, ms: performance.now() - started }); },
  (error) => { clearTimeout(timer); done({ ok: false, error: String(error && error.message || error), ms: performance.now() - started }); });`;
