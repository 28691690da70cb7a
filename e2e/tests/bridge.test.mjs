// The command bridge from the page's side: what the boot page may run, what
// it may not, what a page of another origin gets, and how malformed requests end.

import test from "node:test";
import assert from "node:assert/strict";

import { By } from "selenium-webdriver";

import { launch, waitFor } from "../lib/harness.mjs";
import { invoke, pageFetch, postCommand } from "../lib/page.mjs";
import { serveForeignPage } from "../lib/servers.mjs";

const notAllowed = (command) => `Command ${command} not allowed by ACL`;

test("the boot page runs its granted commands and is refused everything else", async (t) => {
  const { driver } = await launch(t, { env: { CORVANTA_SAMPLE_SERVER_FAIL: "1" } });

  const granted = [
    ["plugin:app|version", "0.72.0+202609230626"],
    ["plugin:app|name", "Corvanta Desktop"],
  ];
  for (const [command, expected] of granted) {
    await t.test(`${command} answers ${expected}`, async () => {
      assert.deepEqual(await invoke(driver, command), { ok: true, value: expected, json: JSON.stringify(expected) });
    });
  }

  // Commands outside the grant, a command that differs from a granted one
  // only in case, and the empty name.
  for (const command of ["plugin:window|set_title", "plugin:window|set_size", "Corvanta_Sidecar_Status", ""]) {
    await t.test(`"${command}" is refused`, async () => {
      assert.deepEqual(await invoke(driver, command, { title: "changed", label: "main" }), {
        ok: false,
        error: notAllowed(command),
      });
    });
  }
});

test("a page of another origin in the boot page's frame has no bridge and no grants", async (t) => {
  const { driver, sandbox } = await launch(t, { env: { CORVANTA_SAMPLE_SERVER_FAIL: "1" } });
  const origin = await serveForeignPage(sandbox);

  await driver.executeScript(
    `const frame = document.createElement("iframe");
     frame.id = "e2e-foreign";
     frame.src = arguments[0] + "/";
     document.body.appendChild(frame);`,
    origin,
  );
  const frame = await driver.findElement(By.id("e2e-foreign"));
  await driver.switchTo().frame(frame);
  await waitFor(async () => (await driver.executeScript("return document.readyState")) === "complete" &&
    (await driver.executeScript("return location.origin")) === origin, { what: "the foreign page to load" });

  assert.equal(await driver.executeScript("return typeof window.__CORVANTA_SHELL__"), "undefined");

  // Posting to the command scheme directly: the engine names the frame's
  // origin, and the shell refuses it before it reads the arguments.
  for (const command of ["plugin:app|version", "corvanta_sidecar_status", "plugin:__channel|fetch"]) {
    const answer = await postCommand(driver, command, command === "plugin:__channel|fetch" ? '{"id":1}' : "{}");
    assert.ok(answer.status >= 400, `${command}: ${JSON.stringify(answer)}`);
    assert.equal(JSON.parse(answer.text), notAllowed(command));
  }

  // A name that decodes to invalid UTF-8 is refused like any other, its
  // text made valid, and the program lives.
  const invalid = await pageFetch(driver, "corvanta-ipc://localhost/%ff%fe", { method: "POST", body: "{}" });
  assert.ok(invalid.status >= 400, JSON.stringify(invalid));
  assert.equal(JSON.parse(invalid.text), notAllowed("\ufffd\ufffd"));

  // The boot page itself is unaffected.
  await driver.switchTo().defaultContent();
  assert.equal((await invoke(driver, "plugin:app|version")).value, "0.72.0+202609230626");
});

test("malformed command requests from the boot page are refused and the program carries on", async (t) => {
  const { driver, program } = await launch(t, { env: { CORVANTA_SAMPLE_SERVER_FAIL: "1" } });

  const requests = [
    { what: "a body that is not JSON", body: "not json" },
    { what: "a JSON array instead of an object", body: "[1]" },
    { what: "a 9 MB body", body: { repeat: 9 * 1024 * 1024 } },
  ];
  const nested = (depth) => "[".repeat(depth) + "]".repeat(depth);
  const refusals = [
    ["an event payload nested 100 000 deep", "plugin:event|emit", `{"event":"e2e","payload":${nested(100_000)}}`,
      "The arguments of plugin:event|emit nest deeper than 256 levels"],
    ["an update check without a time limit", "plugin:updater|check", '{"timeout":0}',
      "invalid args `timeout` for command `check`: expected milliseconds from 1 to 86400000"],
    ["an update check with a header that splits the request", "plugin:updater|check",
      '{"timeout":1000,"headers":{"X-Test":"a\\r\\nX-Injected: 1"}}',
      "invalid value for header `X-Test`: it holds a line break or NUL"],
  ];
  for (const [what, command, body, error] of refusals) {
    await t.test(`${what} is refused`, async () => {
      const answer = await postCommand(driver, command, body);
      assert.ok(answer.status >= 400, JSON.stringify(answer).slice(0, 300));
      assert.equal(JSON.parse(answer.text), error);
    });
  }
  for (const { what, body } of requests) {
    await t.test(`${what} is refused with a text`, async () => {
      const answer = await postCommand(driver, "plugin:app|version", body);
      assert.ok(answer.status >= 400, JSON.stringify(answer).slice(0, 300));
      const error = JSON.parse(answer.text);
      assert.equal(typeof error, "string");
      assert.notEqual(error.trim(), "");
    });
  }

  await t.test("fetching an unknown channel is refused", async () => {
    const answer = await invoke(driver, "plugin:__channel|fetch", { id: 987654 });
    assert.equal(answer.ok, false);
    assert.notEqual(answer.error.trim(), "");
  });

  await t.test("the program still answers afterwards", async () => {
    assert.equal((await invoke(driver, "plugin:app|name")).value, "Corvanta Desktop");
    assert.equal(process.kill(program, 0), true);
  });
});
