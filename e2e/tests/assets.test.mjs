// The boot page's own documents, fetched from inside the page the way its
// runtime fetches them: which document answers which path, and with which
// headers. (The engine shows a custom scheme's headers to fetch() only when
// the shell sets them explicitly, so a content security policy would show.)

import test from "node:test";
import assert from "node:assert/strict";

import { launch } from "../lib/harness.mjs";
import { pageFetch } from "../lib/page.mjs";

const BOOT_TITLE = "<title>Corvanta Desktop</title>";
const NOT_FOUND_TITLE = "<title>404: This page could not be found.</title>";

test("the asset scheme answers each path with the right document and no content security policy", async (t) => {
  const { driver } = await launch(t, { env: { CORVANTA_SAMPLE_SERVER_FAIL: "1" } });

  const boot = await pageFetch(driver, "/");
  assert.equal(boot.status, 200);
  assert.ok(boot.text.includes(BOOT_TITLE), "the root is the boot document");
  // The static markup already shows the starting panel, before any script runs.
  assert.ok(boot.text.includes("Starting Corvanta"), "the boot document's markup holds the starting panel");

  assert.equal(await driver.executeScript("return document.contentType"), "text/html");
  assert.equal(
    await driver.executeScript(`return document.querySelector('meta[http-equiv="Content-Security-Policy" i]')`),
    null,
  );

  const cases = [
    { path: "/index.html", document: "boot" },
    { path: "/no/such/page", document: "boot" },
    { path: "/404", document: "not found" },
    { path: "/404/", document: "not found" },
    { path: "/%34%30%34", document: "not found" },
  ];
  for (const { path, document } of cases) {
    await t.test(`${path} answers the ${document} document`, async () => {
      const answer = await pageFetch(driver, path);
      assert.equal(answer.status, 200, JSON.stringify(answer).slice(0, 300));
      if (document === "boot") assert.equal(answer.text, boot.text);
      else assert.ok(answer.text.includes(NOT_FOUND_TITLE), answer.text.slice(0, 300));
      assert.equal(answer.headers["content-security-policy"], undefined);
    });
  }

  await t.test("scripts and style sheets carry no content security policy either", async () => {
    const sources = await driver.executeScript(
      `return [...document.querySelectorAll("script[src], link[rel=stylesheet][href]")]
         .map((element) => new URL(element.src || element.href).pathname)`,
    );
    assert.ok(sources.length >= 2, `the boot document loads its script and style sheet: ${sources}`);
    for (const source of sources) {
      const answer = await pageFetch(driver, source);
      assert.equal(answer.status, 200, source);
      assert.equal(answer.headers["content-security-policy"], undefined, source);
      assert.ok(!answer.text.includes(BOOT_TITLE), `${source} is served as itself, not as the boot document`);
    }
  });
});
