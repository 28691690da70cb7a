// Events through the real bridge: what the page subscribes to with listen()
// arrives in the order it was emitted, an event of another name does not, and
// nothing arrives after unlisten.
//
// The shell hands each event to the page as a script of its own, so there is
// no answer to wait for. A later event on a listener that stays subscribed
// serves as the marker: the shell runs its scripts in the order it sent them,
// so once the marker is in, anything sent before it would be in too.

import test from "node:test";
import assert from "node:assert/strict";

import { launch, waitFor } from "../lib/harness.mjs";
import { invoke } from "../lib/page.mjs";

const PING = "corvanta-e2e://ping";
const OTHER = "corvanta-e2e://other";

/** Subscribes the page to `event`; what arrives collects in window.__e2eEvents[key]. */
async function listenInPage(driver, event, key) {
  return driver.executeAsyncScript(
    `const [event, key, done] = arguments;
     const received = (window.__e2eEvents ??= {});
     const unlisteners = (window.__e2eUnlisten ??= {});
     received[key] = [];
     window.__CORVANTA_SHELL__.listen(event, (payload) => received[key].push(payload)).then(
       (unlisten) => { unlisteners[key] = unlisten; done({ ok: true }); },
       (error) => done({ ok: false, error: String(error) }),
     );`,
    event,
    key,
  );
}

async function unlistenInPage(driver, key) {
  return driver.executeAsyncScript(
    `const [key, done] = arguments;
     window.__e2eUnlisten[key]().then(() => done({ ok: true }), (error) => done({ ok: false, error: String(error) }));`,
    key,
  );
}

const received = (driver, key) => driver.executeScript("return window.__e2eEvents[arguments[0]]", key);

async function emit(driver, event, payload) {
  assert.deepEqual(await invoke(driver, "plugin:event|emit", { event, payload }), {
    ok: true,
    value: null,
    json: "null",
  });
}

/** Waits until `count` payloads have arrived under `key` and answers them. */
function waitForCount(driver, key, count) {
  return waitFor(
    async () => {
      const payloads = await received(driver, key);
      return payloads.length >= count && payloads;
    },
    { what: `${count} event(s) under ${key}` },
  );
}

test("emitted events reach the page's listener in order, by name, and stop after unlisten", async (t) => {
  const { driver } = await launch(t, { env: { CORVANTA_SAMPLE_SERVER_FAIL: "1" } });

  assert.deepEqual(await listenInPage(driver, PING, "ping"), { ok: true });
  assert.deepEqual(await listenInPage(driver, OTHER, "other"), { ok: true });

  await t.test("two emits arrive with their payloads, in order", async () => {
    await emit(driver, PING, { n: 1 });
    await emit(driver, PING, { n: 2 });
    assert.deepEqual(await waitForCount(driver, "ping", 2), [{ n: 1 }, { n: 2 }]);
  });

  await t.test("an event of another name reaches only its own listener, its payload intact", async () => {
    // Quotes, a backslash, a line separator and a character outside ASCII:
    // the payload travels inside a script, where any of them could break it.
    const payload = { n: 3, text: 'say "hi" \\ to\u2028all ✓', list: [null, true, 1.5] };
    await emit(driver, OTHER, payload);
    assert.deepEqual(await waitForCount(driver, "other", 1), [payload]);
    assert.deepEqual(await received(driver, "ping"), [{ n: 1 }, { n: 2 }]);
  });

  await t.test("after unlisten a further emit is not delivered", async () => {
    assert.deepEqual(await unlistenInPage(driver, "ping"), { ok: true });
    await emit(driver, PING, { n: 4 });
    await emit(driver, OTHER, { n: 5 });
    await waitForCount(driver, "other", 2);
    assert.deepEqual(await received(driver, "ping"), [{ n: 1 }, { n: 2 }]);
  });
});
