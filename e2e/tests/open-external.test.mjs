// Web addresses leave the window for the user's default browser: when the
// framed interface asks the boot page, and when a link in the boot page is
// meant for a new window. The browser is a recorder registered as the
// desktop's default for http and https.

import test from "node:test";
import assert from "node:assert/strict";

import { launch, waitFor } from "../lib/harness.mjs";
import { framedDocument, waitForFrame } from "../lib/boot-page.mjs";
import { elementCentre, pointer } from "../lib/input.mjs";
import { installRecordingBrowser } from "../lib/second-start.mjs";
import { serveForeignPage } from "../lib/servers.mjs";
import { findWindows, waitForWindow } from "../lib/x11.mjs";

test("the framed interface has web addresses opened in the default browser and is told how it went", async (t) => {
  let browser;
  const { driver, sandbox } = await launch(t, {
    before: async (box) => {
      browser = await installRecordingBrowser(box);
    },
  });
  const { frame } = await waitForFrame(driver);
  await framedDocument(driver, frame);

  /** Runs `script` inside the framed dashboard. */
  const inFrame = async (script, ...args) => {
    await driver.switchTo().frame(frame);
    try {
      return await driver.executeScript(script, ...args);
    } finally {
      await driver.switchTo().defaultContent();
    }
  };
  /** Asks through the dashboard to open `url`; waits for the answer and returns { requestId, ok }. */
  const askToOpen = async (url) => {
    const requestId = await inFrame("return window.sampleDashboard.openExternally(arguments[0])", url);
    const ok = await waitFor(
      async () => {
        const result = await inFrame(
          'const r = document.getElementById("external-result"); return { id: r.dataset.requestId, ok: r.dataset.ok };',
        );
        return result.id === requestId && result.ok !== "" && result.ok;
      },
      { what: `the answer to ${requestId}` },
    );
    return { requestId, ok };
  };

  await t.test("the dashboard's link opens in the browser and is answered ok", async () => {
    await driver.switchTo().frame(frame);
    await driver.findElement({ css: "#external-link" }).click();
    await driver.switchTo().defaultContent();
    await browser.waitForOpened("https://example.com/");
    await waitFor(async () => (await inFrame('return document.getElementById("external-result").dataset.ok')) === "true", {
      what: "the dashboard to show the answer",
    });
  });

  await t.test("an https address with a query is opened as given", async () => {
    const url = "https://example.com/docs?q=one%20two#part";
    assert.equal((await askToOpen(url)).ok, "true");
    await browser.waitForOpened(url);
  });

  for (const url of ["mailto:someone@example.com", "/dashboard", "file:///etc/passwd"]) {
    await t.test(`${url} is answered ok false and reaches no program`, async () => {
      const before = await browser.opened();
      assert.equal((await askToOpen(url)).ok, "false");
      assert.deepEqual(await browser.opened(), before);
    });
  }

  await t.test("a request from a page of another origin gets no answer and opens nothing", async () => {
    const origin = await serveForeignPage(sandbox);
    await driver.executeScript(
      `const frame = document.createElement("iframe");
       frame.id = "e2e-foreign";
       frame.src = arguments[0] + "/";
       frame.style.cssText = "position:fixed;width:10px;height:10px;bottom:0;right:0";
       document.body.appendChild(frame);`,
      origin,
    );
    const foreign = await driver.findElement({ css: "#e2e-foreign" });
    await driver.switchTo().frame(foreign);
    await waitFor(async () => (await driver.executeScript("return location.origin")) === origin, {
      what: "the foreign page to load",
    });
    await driver.executeScript(
      `window.__e2eAnswers = [];
       window.addEventListener("message", (event) => window.__e2eAnswers.push(event.data));
       window.parent.postMessage(
         { type: "corvanta-desktop:open-external", url: "https://example.com/foreign", requestId: "foreign-1" }, "*");`,
    );
    await driver.switchTo().defaultContent();
    // A request the page does answer, sent after the foreign one: once its
    // answer is in, the foreign request has long been dealt with.
    assert.equal((await askToOpen("https://example.com/after")).ok, "true");
    await browser.waitForOpened("https://example.com/after");
    await driver.switchTo().frame(foreign);
    assert.deepEqual(await driver.executeScript("return window.__e2eAnswers"), []);
    await driver.switchTo().defaultContent();
    assert.ok(!(await browser.opened()).includes("https://example.com/foreign"));
  });
});

test("links in the boot page meant for a new window open in the default browser, not in a view", async (t) => {
  let browser;
  const { driver } = await launch(t, {
    env: { CORVANTA_SAMPLE_SERVER_FAIL: "1" },
    before: async (box) => {
      browser = await installRecordingBrowser(box);
    },
  });
  const id = await waitForWindow();
  const cases = [
    { what: 'a click on a target="_blank" link', name: "blank", blank: true, holding: [] },
    { what: "a Ctrl-click on a plain link", name: "ctrl", blank: false, holding: ["ctrl"] },
    { what: "a Shift-click on a plain link", name: "shift", blank: false, holding: ["shift"] },
  ];
  await driver.executeScript(
    `arguments[0].forEach(({ name, blank }, i) => {
       const link = document.createElement("a");
       link.id = "e2e-" + name;
       link.href = "https://example.com/" + name;
       if (blank) link.target = "_blank";
       link.textContent = "a link";
       link.style.cssText = "position:fixed;left:300px;top:" + (200 + 60 * i) + "px;padding:10px;z-index:100000;background:#fff";
       document.body.appendChild(link);
     });`,
    cases,
  );
  const pageUrl = await driver.getCurrentUrl();
  for (const { what, name, holding } of cases) {
    await t.test(what, async () => {
      await pointer.click(await elementCentre(driver, id, `#e2e-${name}`), { holding });
      await browser.waitForOpened(`https://example.com/${name}`);
    });
  }

  assert.equal(await driver.getCurrentUrl(), pageUrl, "the boot page stayed where it was");
  assert.deepEqual(await findWindows(), [id], "no other window opened");
  assert.deepEqual(
    await browser.opened(),
    cases.map(({ name }) => `https://example.com/${name}`),
  );
});
