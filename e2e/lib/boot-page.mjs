// The boot page as the page itself reports it: the panel that stands in for
// the server's interface while there is none, the frame that shows the
// interface once there is, and what has been painted of either.

import { By, until } from "selenium-webdriver";

import { saveWindowPicture } from "./harness.mjs";
import { SERVER_PORT, waitFor, waitForReading } from "./system.mjs";

/** Where the frame points once the server is ready. */
export const DASHBOARD_URL = `http://localhost:${SERVER_PORT}/dashboard`;

/** What the boot panel shows: { heading, message, spinner, retry } or null when there is no panel. */
export async function bootPanel(driver) {
  return driver.executeScript(`
    const panel = document.querySelector(".boot-panel");
    if (!panel) return null;
    const retry = panel.querySelector(".boot-actions button");
    return {
      heading: panel.querySelector("h2")?.textContent ?? null,
      message: panel.querySelector("p")?.textContent ?? null,
      spinner: panel.querySelector("svg.spin") !== null,
      retry: retry ? retry.textContent.trim() : null,
    };`);
}

/** Waits until the boot panel shows `heading`; returns the panel. */
export function waitForPanel(driver, heading, { timeout = 60_000 } = {}) {
  return waitForReading(() => bootPanel(driver), (panel) => panel?.heading === heading, {
    timeout,
    interval: 200,
    what: `the boot panel to show "${heading}"`,
  });
}

/** Waits for an element that the page's script adds once it runs or once the shell has answered. */
export function waitForElement(driver, selector, { timeout = 20_000 } = {}) {
  return driver.wait(until.elementLocated(By.css(selector)), timeout, `waiting for ${selector}`);
}

/** Waits for the frame and returns it with its attributes. */
export async function waitForFrame(driver, { timeout = 60_000 } = {}) {
  const frame = await waitForElement(driver, "iframe.corvanta-frame", { timeout });
  const attributes = await driver.executeScript(
    `const frame = arguments[0];
     return { title: frame.getAttribute("title"), src: frame.getAttribute("src"), sandbox: frame.getAttribute("sandbox") };`,
    frame,
  );
  return { frame, attributes };
}

/**
 * Switches into the frame, waits until it has loaded the dashboard, and
 * returns { href, title, heading } as the framed document reports them. The
 * driver is back on the boot page afterwards.
 */
export async function framedDocument(driver, frame) {
  await driver.switchTo().frame(frame);
  try {
    return await waitFor(
      async () => {
        const state = await driver.executeScript(
          `return document.readyState === "complete" && {
             href: location.href, title: document.title, heading: document.querySelector("h1")?.textContent ?? null };`,
        );
        return state && state.href !== "about:blank" && state;
      },
      { timeout: 20_000, what: "the framed document to load" },
    );
  } finally {
    await driver.switchTo().defaultContent();
  }
}

/**
 * Waits until the page has been through two rendering updates, so that what
 * the DOM says has also been painted. Right after start-up the first paints
 * lag well behind the DOM, and a picture taken then shows an older state.
 */
export async function settleRendering(driver) {
  await driver.executeAsyncScript(
    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
  );
}

/** Saves the window as e2e/artifacts/boot-page-<state>.png, once it shows the current state. */
export async function saveStateScreenshot(driver, state) {
  await settleRendering(driver);
  return saveWindowPicture(`boot-page-${state}`);
}

/** Computed style properties of the first element matching `selector` (null when absent). */
export async function computedStyle(driver, selector, properties, pseudo = null) {
  return driver.executeScript(
    `const [selector, properties, pseudo] = arguments;
     const element = document.querySelector(selector);
     if (!element) return null;
     const style = getComputedStyle(element, pseudo);
     return Object.fromEntries(properties.map((name) => [name, style.getPropertyValue(name)]));`,
    selector,
    properties,
    pseudo,
  );
}
