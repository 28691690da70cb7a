// Running things inside the page over WebDriver. Each helper runs an async
// script and settles it through WebDriver's callback, so a rejection inside the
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
