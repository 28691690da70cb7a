import { hydrate, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { App } from "../src/App";
import { renderBootMarkup } from "../src/prerender";
import { installFakeShell, removeFakeShell, settle } from "./fake-shell";

// The page loads its shell facilities on first use. Loading them once here
// keeps that first use from depending on how fast the test runner compiles
// (a fresh checkout has nothing compiled yet).
beforeAll(async () => {
  await import("../src/facilities/autostart");
  await import("../src/facilities/window");
});

function parse(markup: string): HTMLElement {
  const root = document.createElement("div");
  root.innerHTML = markup;
  return root;
}

describe("pre-rendered boot markup", () => {
  afterEach(() => {
    removeFakeShell();
    document.body.replaceChildren();
  });

  it("is the app frame in the starting state, with the brand only in the bar", () => {
    const root = parse(renderBootMarkup());
    const frame = root.querySelector(":scope > .desktop-window-frame")!;
    expect(frame).not.toBeNull();
    const bar = frame.querySelector(":scope > header.desktop-titlebar-bar")!;
    expect(bar.getAttribute("data-corvanta-drag-region")).toBe("true");
    expect(bar.querySelector(".desktop-titlebar-brand")!.className).toBe("desktop-titlebar-brand");
    expect(bar.querySelector(".desktop-titlebar-brand")!.textContent).toBe("CorvantaLocal");
    expect(bar.querySelector(".desktop-window-controls, .desktop-autostart-control, .desktop-update-control, button")).toBeNull();

    const panel = frame.querySelector(".desktop-window-body > section.desktop-content > .boot-panel")!;
    expect(panel.querySelector("svg.spin")).not.toBeNull();
    expect(panel.querySelector("h2")!.textContent).toBe("Starting Corvanta");
    expect(panel.querySelector("p")!.textContent).toBe("Starting local Corvanta...");
    expect(panel.querySelector(".boot-actions")).toBeNull();
    expect(frame.querySelector("iframe")).toBeNull();
  });

  it("is adopted by the page script rather than redrawn", async () => {
    installFakeShell({ start_corvanta_sidecar: () => new Promise(() => {}), "plugin:autostart|is_enabled": () => false });
    const root = document.createElement("div");
    root.innerHTML = renderBootMarkup();
    document.body.append(root);
    const panel = root.querySelector(".boot-panel");
    const bar = root.querySelector(".desktop-titlebar-bar");

    await act(() => hydrate(<App />, root));
    await settle();

    expect(root.querySelector(".boot-panel")).toBe(panel);
    expect(root.querySelector(".desktop-titlebar-bar")).toBe(bar);
    // Once shown, the bar decides its platform (jsdom reports Linux) and the switch reads its state.
    expect(root.querySelector(".desktop-window-controls")).not.toBeNull();
    expect(root.querySelector(".desktop-autostart-control")).not.toBeNull();
    await act(() => render(null, root));
  });
});
