// The boot page in the real window: the starting panel, the server's
// dashboard in its sandboxed frame, the failure panel with Retry, and the
// look the page's style sheet gives its main elements.

import test from "node:test";
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { By } from "selenium-webdriver";

import { SERVER_PORT, launch, waitFor } from "../lib/harness.mjs";
import {
  DASHBOARD_URL,
  bootPanel,
  computedStyle,
  framedDocument,
  saveStateScreenshot,
  waitForElement,
  waitForFrame,
  waitForPanel,
} from "../lib/boot-page.mjs";
import { waitForHealthyStatus } from "../lib/page.mjs";
import { entryScripts, programWithServerPackage } from "../lib/server-package.mjs";
import { sidecarLogPath } from "../lib/servers.mjs";

const FRAME_SANDBOX = "allow-same-origin allow-scripts allow-forms allow-popups allow-modals allow-downloads";

/** Asserts that the frame shows the sample server's dashboard and that no boot panel is left. */
async function assertDashboard(driver) {
  const { frame, attributes } = await waitForFrame(driver);
  assert.deepEqual(attributes, { title: "Corvanta", src: DASHBOARD_URL, sandbox: FRAME_SANDBOX });
  const framed = await framedDocument(driver, frame);
  assert.deepEqual(framed, { href: DASHBOARD_URL, title: "Corvanta notes", heading: "Notes" });
  assert.equal(await bootPanel(driver), null, "the panel and the frame are never shown together");
}

test("the starting panel shows while the server comes up, then the dashboard in a sandboxed frame", async (t) => {
  // The server runs but listens only once the test opens its gate, so the
  // start stays pending for as long as the test looks at the starting panel.
  let gate;
  const { driver } = await launch(t, {
    program: async (sandbox) => {
      gate = path.join(sandbox.dirs.root, "listen-now");
      return (await programWithServerPackage(sandbox, entryScripts.gated(gate))).exe;
    },
  });

  // The static markup shows the same panel; the window controls show that the page's script has taken over.
  await waitForElement(driver, ".desktop-window-control-button");
  const starting = await waitForPanel(driver, "Starting Corvanta");
  assert.deepEqual(starting, {
    heading: "Starting Corvanta",
    message: "Starting local Corvanta...",
    spinner: true,
    retry: null,
  });
  await saveStateScreenshot(driver, "starting");
  assert.deepEqual(await bootPanel(driver), starting, "still starting when the picture was taken");

  await writeFile(gate, "");

  await assertDashboard(driver);
  await saveStateScreenshot(driver, "ready");
});

test("a server that exits at once shows its last log line, and Retry after a repair shows the dashboard", async (t) => {
  const line = "boot-page test: the server cannot open its database";
  let server, launches;
  const { driver, sandbox } = await launch(t, {
    program: async (box) => {
      launches = path.join(box.dirs.root, "launches");
      const counted = `import { appendFileSync } from "node:fs";\nappendFileSync(${JSON.stringify(launches)}, "launch\\n");\n`;
      server = await programWithServerPackage(box, counted + entryScripts.failing(line));
      return server.exe;
    },
  });

  const logFile = sidecarLogPath(sandbox);
  const failed = await waitForPanel(driver, "Corvanta is not ready");
  assert.deepEqual(failed, {
    heading: "Corvanta is not ready",
    message: `Corvanta sidecar exited with exit status: 1. Last log output: ${line} (full log: ${logFile})`,
    spinner: false,
    retry: "Retry",
  });
  await saveStateScreenshot(driver, "failed");
  // The program's own start failed, and the page heard of that failure: it
  // was not launched again behind the user's back.
  assert.equal(await readFile(launches, "utf8"), "launch\n");

  await server.setEntryScript(entryScripts.sample);
  await driver.findElement(By.css(".boot-panel .boot-actions button[type=button]")).click();
  await assertDashboard(driver);
});

test("a server killed under the dashboard shows its exit over the frame, and Retry brings the dashboard back", async (t) => {
  const { driver, sandbox } = await launch(t);
  await assertDashboard(driver);
  const { pid } = await waitForHealthyStatus(driver);

  process.kill(pid, "SIGKILL");
  const failed = await waitForPanel(driver, "Corvanta is not ready");
  const logFile = sidecarLogPath(sandbox);
  assert.match(
    failed.message,
    /^Corvanta sidecar exited with signal: 9 \(SIGKILL\)\. Last log output: [^]*sample server listening[^]* \(full log: /,
  );
  assert.ok(failed.message.endsWith(`(full log: ${logFile})`), failed.message);
  assert.equal(failed.retry, "Retry");
  assert.equal((await waitForFrame(driver)).attributes.src, DASHBOARD_URL, "the panel covers the frame, which stays");
  await saveStateScreenshot(driver, "server-died");

  await driver.findElement(By.css(".boot-panel .boot-actions button[type=button]")).click();
  await waitFor(async () => (await bootPanel(driver)) === null, { timeout: 60_000, what: "the panel to go" });
  await assertDashboard(driver);
  const { pid: successor } = await waitForHealthyStatus(driver);
  assert.notEqual(successor, pid, "Retry started a new server");
});

test("a server that dies the moment the frame asks for the dashboard still shows its exit over the frame", async (t) => {
  // The frame's first request comes only once the page has its start answer
  // and has put up the frame: an exit this early used to reach a page that was
  // not listening yet, which then kept a dead dashboard without a word.
  const diesOnDashboard = [
    'import http from "node:http";',
    "const emit = http.Server.prototype.emit;",
    "http.Server.prototype.emit = function (event, request, response) {",
    '  if (event === "request" && request.url.startsWith("/dashboard")) response.on("finish", () => process.exit(3));',
    "  return emit.apply(this, arguments);",
    "};",
    'await import("./index.mjs");',
    "",
  ].join("\n");
  const { driver } = await launch(t, {
    program: async (box) => (await programWithServerPackage(box, diesOnDashboard)).exe,
  });

  const failed = await waitForPanel(driver, "Corvanta is not ready", { timeout: 20_000 });
  assert.match(failed.message, /^Corvanta sidecar exited with exit status: 3\. Last log output: [^]*sample server listening/);
  assert.equal((await waitForFrame(driver)).attributes.src, DASHBOARD_URL, "the panel covers the frame");
});

test("a listener on the server port that never answers is reported as a port in use", async (t) => {
  const { driver } = await launch(t, {
    before: async (sandbox) => {
      // Accepts every connection and keeps it open without a word.
      const silent = sandbox.spawn(
        process.execPath,
        [
          "-e",
          `const held = [];
           require("node:net")
             .createServer((socket) => held.push(socket))
             .listen(${SERVER_PORT}, "127.0.0.1", () => console.log("listening"));`,
        ],
        { env: { NODE_OPTIONS: "" } },
      );
      await waitFor(
        () => {
          if (!silent.running) throw new Error(`the silent listener exited: ${silent.stderr}`);
          return silent.stdout.includes("listening");
        },
        { timeout: 10_000, what: "the silent listener" },
      );
    },
  });

  const failed = await waitForPanel(driver, "Corvanta is not ready");
  assert.deepEqual(failed, {
    heading: "Corvanta is not ready",
    message: `Port ${SERVER_PORT} is already in use, but it is not serving Corvanta. Close the process using that port, then retry.`,
    spinner: false,
    retry: "Retry",
  });
});

test("the title bar, window controls, round control and boot panel have their fixed look", async (t) => {
  // The failure panel is the one state that shows every part of the panel.
  const { driver } = await launch(t, { env: { CORVANTA_SAMPLE_SERVER_FAIL: "1" } });
  await waitForPanel(driver, "Corvanta is not ready");
  await waitForElement(driver, ".desktop-autostart-button");
  await waitForElement(driver, ".desktop-window-control-button");

  // hsl(0 0% 100%), hsl(45 26% 97%) and hsl(90 12% 84%) as the engine reports them.
  const card = "rgb(255, 255, 255)";
  const background = "rgb(249, 248, 245)";
  const border = "rgb(214, 219, 209)";

  const expected = [
    ["body", { "background-color": background, margin: "0px", overflow: "hidden" }],
    [
      ".desktop-titlebar-bar",
      {
        height: "38px",
        "background-color": card,
        "border-bottom-width": "1px",
        "border-bottom-style": "solid",
        "border-bottom-color": border,
        "flex-shrink": "0",
      },
    ],
    [".desktop-titlebar-brand", { "pointer-events": "none", "font-size": "13px", "font-weight": "600" }],
    [".desktop-titlebar-brand-local", { height: "17px", "font-size": "10px", "border-radius": "4px" }],
    [".desktop-window-control-button", { width: "46px", "border-radius": "0px" }],
    [".desktop-autostart-button", { height: "28px", "min-width": "28px", "border-radius": "999px" }],
    [
      ".boot-panel",
      {
        width: "440px",
        padding: "28px",
        "border-radius": "8px",
        "border-top-width": "1px",
        "border-top-color": border,
        "background-color": card,
        "row-gap": "14px",
      },
    ],
    [".boot-panel h2", { "font-size": "20px", margin: "0px" }],
    [".boot-panel p", { "font-size": "14px", margin: "0px" }],
  ];
  for (const [selector, rules] of expected) {
    await t.test(selector, async () => {
      assert.deepEqual(await computedStyle(driver, selector, Object.keys(rules)), rules);
    });
  }

  await t.test("the loader turns once every 0.9 s, linearly, forever", async () => {
    // The failure panel has no loader; the spinner's rule is read from a probe element.
    const spin = await driver.executeScript(`
      const probe = document.createElement("div");
      probe.className = "spin";
      document.body.appendChild(probe);
      const style = getComputedStyle(probe);
      const rules = {
        duration: style.animationDuration,
        timing: style.animationTimingFunction,
        count: style.animationIterationCount,
      };
      probe.remove();
      return rules;`);
    assert.deepEqual(spin, { duration: "0.9s", timing: "linear", count: "infinite" });
  });
});
