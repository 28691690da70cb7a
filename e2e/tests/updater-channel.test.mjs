// The updater as the page drives it: a check against a feed on this machine,
// a download whose events reach the page over a channel, a package whose
// signature does not hold refused after it, one signed with a key other than
// the program's refused before anything is fetched, an update the page
// releases, and the failures the page sees when the feed cannot be reached or
// an update is unknown.
//
// The feed host is reached through a tunnelling proxy that the check names
// (fixtures/update-host.mjs); the program trusts the test CA through
// SSL_CERT_FILE. Requests that name no proxy go to one that refuses them.

import test from "node:test";
import assert from "node:assert/strict";

import { buildSetting } from "../lib/build.mjs";
import { launch, waitFor } from "../lib/harness.mjs";
import { invoke } from "../lib/page.mjs";
import { FEED_HOST, FEED_PATH, PACKAGE_PATH, startUpdateHost } from "../fixtures/update-host.mjs";

const CURRENT_VERSION = "0.72.0+202609230626";
const OTHER_KEY = "The signature was created with a different key than the one provided";
const NOT_VERIFIED = "The signature verification failed";

/**
 * Launches the program with a release host beside it; the server would only
 * slow things down. `hostOptions` go to startUpdateHost.
 */
async function launchWithUpdateHost(t, hostOptions) {
  const host = await startUpdateHost(t, hostOptions);
  const fixture = await launch(t, { env: { CORVANTA_SAMPLE_SERVER_FAIL: "1", ...host.programEnv } });
  return { host, ...fixture };
}

/**
 * Runs download_and_install from the page with a fresh channel; the events
 * collect in window.__e2eDownloadEvents. Answers { ok, value } or { ok, error }.
 */
function downloadAndInstall(driver, rid) {
  return driver.executeAsyncScript(
    `const [rid, done] = arguments;
     const shell = window.__CORVANTA_SHELL__;
     const events = (window.__e2eDownloadEvents = []);
     const channel = new shell.Channel((event) => events.push(event));
     shell.invoke("plugin:updater|download_and_install", { rid, onEvent: channel, timeout: 900000 }).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error: String(error) }),
     );`,
    rid,
  );
}

const downloadEvents = (driver) => driver.executeScript("return window.__e2eDownloadEvents");

/**
 * The download events once "Finished" has come in. They may trail the
 * command's answer: the page fetches them on its own after each notice.
 */
async function settledDownloadEvents(driver) {
  const events = await waitFor(
    async () => {
      const seen = await downloadEvents(driver);
      return seen.some((event) => event.event === "Finished") && seen;
    },
    { what: 'the "Finished" download event' },
  );
  // One more round trip through the shell, so that a notice sent after
  // "Finished" would have been fetched by now.
  await invoke(driver, "plugin:app|version");
  assert.deepEqual(await downloadEvents(driver), events, "nothing follows Finished");
  return events;
}

test("download events reach the page over a channel in order, and a signature that does not hold is refused", async (t) => {
  // A signature naming the program's own key: the download goes ahead, and only the verification fails.
  const { host, driver } = await launchWithUpdateHost(t, { namedKey: await buildSetting("CORVANTA_UPDATER_PUBKEY") });

  const check = await invoke(driver, "plugin:updater|check", { timeout: 15000, proxy: host.proxy.url });
  assert.equal(check.ok, true, JSON.stringify(check));
  const { rid, ...metadata } = check.value;
  assert.ok(Number.isInteger(rid), `rid ${rid}`);
  assert.deepEqual(metadata, {
    currentVersion: CURRENT_VERSION,
    version: "0.73.0",
    date: "2026-12-01T00:00:00Z",
    body: "n",
    rawJson: host.release,
  });

  assert.deepEqual(await downloadAndInstall(driver, rid), { ok: false, error: NOT_VERIFIED });

  const events = await settledDownloadEvents(driver);
  const total = host.packageBytes.length;
  assert.deepEqual(events[0], { event: "Started", data: { contentLength: total } });
  assert.deepEqual(events.at(-1), { event: "Finished" });
  const progress = events.slice(1, -1);
  assert.ok(progress.length > 1, `a ${total}-byte download arrives in more than one chunk`);
  for (const event of progress) {
    assert.equal(event.event, "Progress", JSON.stringify(event));
    assert.deepEqual(Object.keys(event.data), ["chunkLength"]);
    assert.ok(Number.isInteger(event.data.chunkLength) && event.data.chunkLength > 0, JSON.stringify(event));
  }
  assert.equal(
    progress.reduce((sum, event) => sum + event.data.chunkLength, 0),
    total,
    "the chunk lengths add up to the announced length",
  );

  // Exactly the feed and the package were asked for, through the tunnel the check named.
  assert.deepEqual(
    host.server.requests.map(({ path, host: name, accept }) => ({ path, host: name, accept })),
    [
      { path: FEED_PATH, host: FEED_HOST, accept: "application/json" },
      { path: PACKAGE_PATH, host: FEED_HOST, accept: "application/octet-stream" },
    ],
  );
  assert.ok(host.proxy.targets.length > 0);
  assert.deepEqual(new Set(host.proxy.targets), new Set([`${FEED_HOST}:443`]), "the proxy was asked for the feed host only");
});

test("a package signed with another key is refused before any of it is fetched", async (t) => {
  const { host, driver } = await launchWithUpdateHost(t);
  const check = await invoke(driver, "plugin:updater|check", { timeout: 15000, proxy: host.proxy.url });
  assert.equal(check.ok, true, JSON.stringify(check));

  assert.deepEqual(await downloadAndInstall(driver, check.value.rid), { ok: false, error: OTHER_KEY });
  // One more round trip through the shell, so that any event sent would have been fetched by now.
  await invoke(driver, "plugin:app|version");
  assert.deepEqual(await downloadEvents(driver), []);
  assert.deepEqual(
    host.server.requests.map(({ path }) => path),
    [FEED_PATH],
    "the package was never asked for",
  );
});

test("an unreachable feed and an unknown update are refused with a text, and the program carries on", async (t) => {
  const { host, driver, program } = await launchWithUpdateHost(t);

  await t.test("a check that names no proxy cannot reach the feed host and is refused", async () => {
    const answer = await invoke(driver, "plugin:updater|check", { timeout: 15000 });
    assert.equal(answer.ok, false, JSON.stringify(answer));
    assert.notEqual(answer.error.trim(), "");
    // It went for the real feed host and ended at the refusing proxy.
    assert.ok(host.refusingProxy.targets.includes(`${FEED_HOST}:443`), JSON.stringify(host.refusingProxy.targets));
    assert.deepEqual(host.server.requests, []);
  });

  await t.test("a download of an update that no check found is refused with a text naming it", async () => {
    const answer = await downloadAndInstall(driver, 987654);
    assert.equal(answer.ok, false, JSON.stringify(answer));
    assert.match(answer.error, /987654/);
    assert.deepEqual(await downloadEvents(driver), []);
  });

  await t.test("the program still answers, and a check that can reach the feed finds the update", async () => {
    assert.equal((await invoke(driver, "plugin:app|name")).value, "Corvanta Desktop");
    const check = await invoke(driver, "plugin:updater|check", { timeout: 15000, proxy: host.proxy.url });
    assert.equal(check.ok, true, JSON.stringify(check));
    assert.equal(check.value.version, "0.73.0");
    assert.equal(process.kill(program, 0), true);

    // The page lets go of the update once it is done with it; after that the
    // shell no longer knows it, and a second release is refused.
    const { rid } = check.value;
    assert.deepEqual(await invoke(driver, "plugin:resources|close", { rid }), { ok: true, value: null, json: "null" });
    assert.match((await downloadAndInstall(driver, rid)).error, new RegExp(`${rid}`));
    const again = await invoke(driver, "plugin:resources|close", { rid });
    assert.equal(again.ok, false);
    assert.match(again.error, new RegExp(`${rid}`));
  });
});
