// Running things inside the page over WebDriver: calls through the shell's
// bridge, requests from the page, and what the page heard from the shell. The
// async helpers settle through WebDriver's callback, so a rejection inside the
// page comes back as data instead of a WebDriver error.

/**
 * Invokes a shell command through the page's bridge.
 * Returns { ok: true, value, json } or { ok: false, error } where `json` is the
 * answer as the page serialises it again (key order kept) and `error` is the
 * rejection turned into text.
 */
export async function invoke(driver, command, args) {
  return driver.executeAsyncScript(
    `const [command, args, done] = arguments;
     const shell = window.__CORVANTA_SHELL__;
     if (!shell) { done({ ok: false, error: "no shell bridge in this page" }); return; }
     shell.invoke(command, args === null ? undefined : args).then(
       (value) => done({ ok: true, value, json: JSON.stringify(value) }),
       (error) => done({ ok: false, error: typeof error === "string" ? error : String(error && error.message || error) }),
     );`,
    command,
    args ?? null,
  );
}

/**
 * fetch() from the page (or the current frame). `body` may be a string or
 * { repeat: n } for n bytes of "x", built inside the page.
 * Returns { status, headers, text } or { error }.
 */
export async function pageFetch(driver, url, { method = "GET", body, headers } = {}) {
  return driver.executeAsyncScript(
    `const [url, method, body, headers, done] = arguments;
     const init = { method };
     if (headers) init.headers = headers;
     if (body !== null) init.body = typeof body === "string" ? body : "x".repeat(body.repeat);
     fetch(url, init).then(
       async (response) => done({
         status: response.status,
         headers: Object.fromEntries(response.headers.entries()),
         text: await response.text(),
       }),
       (error) => done({ error: String(error && error.message || error) }),
     );`,
    url,
    method,
    body ?? null,
    headers ?? null,
  );
}

/** Posts a raw request to the shell's command scheme; the body is sent as given. */
export async function postCommand(driver, command, body) {
  return pageFetch(driver, `corvanta-ipc://localhost/${encodeURIComponent(command)}`, {
    method: "POST",
    body,
    headers: { "Content-Type": "text/plain;charset=UTF-8" },
  });
}

/**
 * Records, in the boot page, the name of each command call once the shell
 * has answered it (window.__e2eCalls). The page's calls are requests through
 * the global fetch.
 */
export async function recordCommandCalls(driver) {
  await driver.executeScript(
    `window.__e2eCalls = [];
     const original = window.fetch;
     window.fetch = async function (input, init) {
       const response = await original.call(this, input, init);
       const url = String(input);
       if (url.startsWith("corvanta-ipc:")) window.__e2eCalls.push(decodeURIComponent(url.split("/").pop()));
       return response;
     };`,
  );
}

/** Starts collecting the menu action events the page hears, for menuEvents. */
export async function listenForMenuActions(driver) {
  await driver.executeAsyncScript(`
    const done = arguments[0];
    window.__e2eMenuEvents = [];
    window.__CORVANTA_SHELL__
      .listen("corvanta://desktop-menu-action", (payload) => window.__e2eMenuEvents.push(payload))
      .then(() => done(), (error) => done(String(error)));`);
}

/** The menu action events heard since listenForMenuActions, in order. */
export const menuEvents = (driver) => driver.executeScript("return window.__e2eMenuEvents");

/** The visible text of the document body. */
export async function bodyText(driver) {
  return driver.executeScript("return document.body ? document.body.innerText : ''");
}

/**
 * Waits until the status says the server is healthy; returns that status.
 * With `managed`, the server must be the one this program started.
 */
export async function waitForHealthyStatus(driver, { timeout = 60_000, managed = true } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const answer = await invoke(driver, "corvanta_sidecar_status");
    if (answer.ok && answer.value.healthy) {
      if (managed && answer.value.launchMode !== "managed") {
        // Port 15419 is shared by everything on this machine, other test runs included.
        throw new Error(`Another server holds port 15419; is another run using it? ${answer.json}`);
      }
      return answer.value;
    }
    if (Date.now() >= deadline) throw new Error(`The server did not become healthy: ${JSON.stringify(answer)}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}
