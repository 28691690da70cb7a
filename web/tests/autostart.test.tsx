import { render } from "preact";
import { act } from "preact/test-utils";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { AutostartControl } from "../src/AutostartControl";
import { deferred, installFakeShell, settle, useContainer } from "./fake-shell";

const IS_ENABLED = "plugin:autostart|is_enabled";
const ENABLE = "plugin:autostart|enable";
const DISABLE = "plugin:autostart|disable";

// The page loads its shell facilities on first use. Loading them once here
// keeps that first use from depending on how fast the test runner compiles.
beforeAll(async () => {
  await import("../src/facilities/autostart");
});

let container: HTMLDivElement;
useContainer((element) => (container = element));

async function mount(canUseShellCommands = true) {
  await act(() => render(<AutostartControl canUseShellCommands={canUseShellCommands} />, container));
  await settle();
}

const control = () => container.querySelector<HTMLElement>(".desktop-autostart-control");
const button = () => container.querySelector<HTMLButtonElement>(".desktop-autostart-button");

async function press() {
  button()!.click();
  await settle();
}

/** What the user can see and what assistive technology reads. */
function shown() {
  return {
    enabled: control()?.getAttribute("data-autostart-enabled"),
    role: control()?.getAttribute("role"),
    label: button()?.getAttribute("aria-label"),
    tooltip: button()?.title,
    pressed: button()?.getAttribute("aria-pressed"),
    title: control()?.querySelector(".desktop-autostart-popover-title")?.textContent,
    meta: control()?.querySelector(".desktop-autostart-popover-meta")?.textContent,
  };
}

const ON = {
  enabled: "true",
  role: "status",
  label: "Launch at login: on",
  tooltip: "Launch at login: on",
  pressed: "true",
  title: "Launch at login",
  meta: "Corvanta starts when you sign in",
};
const OFF = {
  enabled: "false",
  role: "status",
  label: "Launch at login: off",
  tooltip: "Launch at login: off",
  pressed: "false",
  title: "Launch at login",
  meta: "Off \u2014 start Corvanta yourself",
};

describe("launch-at-login control", () => {
  it.each([
    [true, ON],
    [false, OFF],
  ])("shows the state the shell reports (%s)", async (enabled, expected) => {
    installFakeShell({ [IS_ENABLED]: () => enabled });
    await mount();
    expect(shown()).toEqual(expected);
  });

  it.each([
    ["switches off", true, false, [IS_ENABLED, DISABLE, IS_ENABLED], OFF],
    ["switches on", false, true, [IS_ENABLED, ENABLE, IS_ENABLED], ON],
    ["keeps the old value when the shell's re-read reports it", false, false, [IS_ENABLED, ENABLE, IS_ENABLED], OFF],
  ])("%s as the shell reports after the change", async (_, before, after, commands, expected) => {
    let state = before;
    const shell = installFakeShell({
      [IS_ENABLED]: () => state,
      [ENABLE]: () => void (state = after),
      [DISABLE]: () => void (state = after),
    });
    await mount();
    await press();
    expect(shell.calls.map((call) => call.command)).toEqual(commands);
    expect(shown()).toEqual(expected);
    expect(button()!.disabled).toBe(false);
  });

  it("ignores a second press while a switch is in progress", async () => {
    const enabling = deferred<null>();
    let state = false;
    const shell = installFakeShell({
      [IS_ENABLED]: () => state,
      [ENABLE]: () => enabling.promise.then(() => void (state = true)),
    });
    await mount();

    // Both presses land before any re-render could disable the button.
    button()!.click();
    button()!.click();
    await settle();
    expect(button()!.disabled).toBe(true);
    await press();
    expect(shell.count(ENABLE)).toBe(1);

    enabling.resolve(null);
    await settle();
    expect(shown()).toEqual(ON);
    expect(button()!.disabled).toBe(false);
    expect(shell.count(ENABLE)).toBe(1);
  });

  const refuse = (): Promise<never> => Promise.reject("permission denied");
  it.each([
    ["the switch", () => ({ [IS_ENABLED]: () => false, [ENABLE]: refuse }), [IS_ENABLED, ENABLE]],
    [
      "the re-read",
      () => {
        let reads = 0;
        return { [IS_ENABLED]: () => (reads++ === 0 ? false : refuse()), [ENABLE]: (): null => null };
      },
      [IS_ENABLED, ENABLE, IS_ENABLED],
    ],
  ])("logs a failed %s and keeps showing the last reported state", async (_, handlers, commands) => {
    const shell = installFakeShell(handlers());
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    await press();
    expect(shell.calls.map((call) => call.command)).toEqual(commands);
    expect(errors).toHaveBeenCalledWith("[corvanta-desktop] Autostart toggle failed", "permission denied");
    expect(shown()).toEqual(OFF);
    expect(button()!.disabled).toBe(false);
  });

  it("stays hidden for good when the first read fails", async () => {
    const shell = installFakeShell({ [IS_ENABLED]: () => Promise.reject("no home directory") });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    expect(errors).toHaveBeenCalledWith("[corvanta-desktop] Autostart state check failed", "no home directory");
    expect(control()).toBeNull();

    // Later renders do not ask again, so the control never appears.
    await act(() => render(<AutostartControl canUseShellCommands />, container));
    await settle();
    expect(control()).toBeNull();
    expect(shell.calls.map((call) => call.command)).toEqual([IS_ENABLED]);
  });

  it("is absent outside the shell and asks nothing", async () => {
    const shell = installFakeShell({ [IS_ENABLED]: () => true });
    await mount(false);
    expect(control()).toBeNull();
    expect(shell.calls).toEqual([]);
  });
});
