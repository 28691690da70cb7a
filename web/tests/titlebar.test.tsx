import { render } from "preact";
import { act } from "preact/test-utils";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { detectTitlebarPlatform, Titlebar } from "../src/Titlebar";
import { installFakeShell, settle, useContainer } from "./fake-shell";

const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";

// The page loads its shell facilities on first use. Loading them once here
// keeps that first use from depending on how fast the test runner compiles.
beforeAll(async () => {
  await import("../src/facilities/window");
});

describe("platform decision", () => {
  it.each([
    ["MacIntel", LINUX_UA, "macos"],
    ["", MAC_UA, "macos"],
    ["", "Mozilla/5.0 (X11; Mac OS 14) Gecko", "macos"],
    ["Linux x86_64", LINUX_UA, "custom"],
    ["Win32", WINDOWS_UA, "custom"],
    // The user-agent test is case-sensitive on purpose; only the platform name is lower-cased.
    ["Linux x86_64", "Mozilla/5.0 (X11; macintosh-like)", "custom"],
  ])("platform %j with user agent %j is %s", (platform, userAgent, expected) => {
    expect(detectTitlebarPlatform(platform, userAgent)).toBe(expected);
  });
});

describe("title bar", () => {
  let container: HTMLDivElement;

  function fakeNavigator(platform: string, userAgent: string) {
    vi.spyOn(navigator, "platform", "get").mockReturnValue(platform);
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(userAgent);
  }

  async function mount(actions?: preact.ComponentChildren) {
    await act(() => render(<Titlebar actions={actions} />, container));
    await settle();
  }

  useContainer((element) => (container = element));

  it("is the drag region, with the brand and the Local badge", async () => {
    fakeNavigator("Linux x86_64", LINUX_UA);
    await mount(<button type="button">action</button>);
    const bar = container.querySelector(".desktop-titlebar-bar")!;
    expect(bar.getAttribute("data-corvanta-drag-region")).toBe("true");
    const brand = bar.querySelector(".desktop-titlebar-brand")!;
    expect(brand.textContent).toBe("CorvantaLocal");
    expect(brand.querySelector(".desktop-titlebar-brand-local")?.textContent).toBe("Local");
    expect(bar.querySelector(".desktop-titlebar-actions")?.textContent).toBe("action");
  });

  it("has no action area when it is given no actions", async () => {
    fakeNavigator("Linux x86_64", LINUX_UA);
    await mount();
    expect(container.querySelector(".desktop-titlebar-actions")).toBeNull();
  });

  it("draws no window controls on macOS and pads the brand", async () => {
    fakeNavigator("MacIntel", MAC_UA);
    await mount();
    expect(container.querySelector(".desktop-window-controls")).toBeNull();
    expect(container.querySelector(".desktop-titlebar-brand")!.className).toBe(
      "desktop-titlebar-brand desktop-titlebar-brand-macos",
    );
  });

  it.each([
    ["Linux x86_64", LINUX_UA],
    ["Win32", WINDOWS_UA],
  ])("draws the three window controls on %s", async (platform, userAgent) => {
    fakeNavigator(platform, userAgent);
    await mount();
    expect(container.querySelector(".desktop-titlebar-brand")!.className).toBe("desktop-titlebar-brand");
    const toolbar = container.querySelector(".desktop-window-controls")!;
    expect(toolbar.getAttribute("role")).toBe("toolbar");
    expect(toolbar.getAttribute("aria-label")).toBe("Window controls");
    const buttons = [...toolbar.querySelectorAll("button")].map((button) => ({
      type: button.type,
      className: button.className,
      label: button.getAttribute("aria-label"),
      tooltip: button.title,
    }));
    expect(buttons).toEqual([
      { type: "button", className: "desktop-window-control-button", label: "Minimize window", tooltip: "Minimize" },
      { type: "button", className: "desktop-window-control-button", label: "Maximize window", tooltip: "Maximize" },
      {
        type: "button",
        className: "desktop-window-control-button desktop-window-control-button-close",
        label: "Close window",
        tooltip: "Close",
      },
    ]);
  });

  it("sends each window command for the shell's current window", async () => {
    fakeNavigator("Linux x86_64", LINUX_UA);
    const shell = installFakeShell(
      {
        "plugin:window|minimize": () => null,
        "plugin:window|toggle_maximize": () => null,
        "plugin:window|close": () => null,
      },
      "main",
    );
    await mount();
    for (const label of ["Minimize window", "Maximize window", "Maximize window", "Close window"]) {
      container.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)!.click();
      await settle();
    }
    expect(shell.calls).toEqual([
      { command: "plugin:window|minimize", args: { label: "main" } },
      { command: "plugin:window|toggle_maximize", args: { label: "main" } },
      { command: "plugin:window|toggle_maximize", args: { label: "main" } },
      { command: "plugin:window|close", args: { label: "main" } },
    ]);
    // A maximized window keeps the same button: the next press restores it.
    expect(container.querySelector('button[aria-label="Maximize window"]')?.getAttribute("title")).toBe("Maximize");
  });

  it("keeps failed window commands silent", async () => {
    fakeNavigator("Linux x86_64", LINUX_UA);
    const shell = installFakeShell({ "plugin:window|close": () => Promise.reject("window is gone") });
    const errors = vi.spyOn(console, "error");
    const warnings = vi.spyOn(console, "warn");
    await mount();
    container.querySelector<HTMLButtonElement>('button[aria-label="Close window"]')!.click();
    await settle();
    expect(shell.count("plugin:window|close")).toBe(1);
    expect(errors).not.toHaveBeenCalled();
    expect(warnings).not.toHaveBeenCalled();
  });
});
