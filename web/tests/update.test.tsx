import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { UpdateControl } from "../src/UpdateControl";
import {
  BACKUP_MESSAGE,
  CHECK_FAILED_MESSAGE,
  createUpdateFlow,
  DOWNLOADING_MESSAGE,
  INITIAL_UPDATE_SNAPSHOT,
  INSTALL_FAILED_MESSAGE,
  RESTARTING_MESSAGE,
  UP_TO_DATE_MESSAGE,
  type UpdateFlow,
  type UpdateSnapshot,
  type UpdateStatus,
} from "../src/update";
import { deferred, installFakeShell, settle, useContainer, type Deferred, type FakeShell } from "./fake-shell";

const CHECK = "plugin:updater|check";
const DOWNLOAD = "plugin:updater|download_and_install";
const STOP = "stop_corvanta_sidecar";
const RESTART = "request_desktop_restart";
const MENU_EVENT = "corvanta://desktop-menu-action";
const CHECK_ACTION = { action: "check_for_updates" };

const HOUR = 3_600_000;

const release = (version = "0.73.0") => ({
  rid: 7,
  currentVersion: "0.72.0+202609230626",
  version,
  date: "2026-10-01T08:00:00Z",
  body: "Faster search",
  rawJson: { version },
});
const never = () => new Promise(() => {});

// The page loads its shell facilities on first use. Loading them once here
// keeps that first use from depending on how fast the test runner compiles.
beforeAll(async () => {
  await import("../src/facilities/updater");
  await import("../src/facilities/menu");
  await import("../src/facilities/autostart");
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  for (const level of ["error", "warn", "info"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

/** One update flow started as the page does, with the snapshots it publishes. */
interface Page {
  shell: FakeShell;
  flow: UpdateFlow;
  now(): UpdateSnapshot;
  stop(): void;
}

const running: Array<() => void> = [];
afterEach(() => {
  for (const stop of running.splice(0)) stop();
});

async function startPage(handlers: Parameters<typeof installFakeShell>[0] = {}, canUseShellCommands = true) {
  const shell = installFakeShell({ [STOP]: () => null, ...handlers });
  let latest = INITIAL_UPDATE_SNAPSHOT;
  const flow = createUpdateFlow(canUseShellCommands, (snapshot) => (latest = snapshot));
  const stop = flow.start();
  running.push(stop);
  await settle();
  return { shell, flow, now: () => latest, stop } satisfies Page;
}

const commands = (shell: FakeShell) => shell.calls.map((call) => call.command);

describe("update state machine", () => {
  // Each row brings the flow into its starting state, checks that it got
  // there, then applies one event. `pending` is a check or install answer the
  // row holds back to settle in its event.
  type Context = Page & { pending: Deferred<unknown> };
  const hold = (t: Context) => () => t.pending.promise;
  const check = async (t: Context, answer: () => unknown, manual: boolean) => {
    t.shell.on(CHECK, answer);
    await t.flow.checkForUpdates({ manual });
  };
  const toUpToDate = (t: Context) => check(t, () => null, true);
  const toError = (t: Context) => check(t, () => Promise.reject("feed unreachable"), true);
  const toAvailable = (t: Context) => check(t, () => release(), false);
  const toChecking = (manual: boolean) => async (t: Context) => {
    t.shell.on(CHECK, hold(t));
    void t.flow.checkForUpdates({ manual });
    await settle();
  };
  const toDownloading = async (t: Context) => {
    await toAvailable(t);
    t.shell.on(DOWNLOAD, hold(t));
    void t.flow.installUpdate();
    await settle();
  };
  const toInstalled = async (t: Context) => {
    await toAvailable(t);
    t.shell.on(DOWNLOAD, () => null);
    t.shell.on(RESTART, hold(t));
    void t.flow.installUpdate();
    await settle();
  };

  const scheduledCheck = async (t: Context) => {
    t.shell.on(CHECK, never);
    await advance(15_000);
  };
  const menuAction = async (t: Context) => {
    t.shell.on(CHECK, never);
    t.shell.on(DOWNLOAD, never);
    t.shell.emit(MENU_EVENT, CHECK_ACTION);
    await settle();
  };
  const buttonPress = async (t: Context) => {
    t.shell.on(CHECK, never);
    t.shell.on(DOWNLOAD, never);
    void t.flow.installUpdate();
    await settle();
  };
  const answer = (value: unknown) => async (t: Context) => {
    t.pending.resolve(value);
    await settle();
  };
  const fail = (reason: unknown) => async (t: Context) => {
    t.pending.reject(reason);
    await settle();
  };

  it.each<[UpdateStatus, string, (t: Context) => Promise<void>, (t: Context) => Promise<void>, UpdateStatus, string | null]>([
    ["idle", "the scheduled check starts", async () => {}, scheduledCheck, "checking", null],
    ["up-to-date", "the menu action starts a check", toUpToDate, menuAction, "checking", null],
    ["error", "the button starts a check", toError, buttonPress, "checking", null],
    ["checking", "a manual check finds nothing", toChecking(true), answer(null), "up-to-date", UP_TO_DATE_MESSAGE],
    ["checking", "a scheduled check finds nothing", toChecking(false), answer(null), "idle", null],
    ["checking", "a check finds an update", toChecking(false), answer(release()), "available", null],
    ["checking", "a manual check fails", toChecking(true), fail("feed unreachable"), "error", CHECK_FAILED_MESSAGE],
    ["checking", "a scheduled check fails", toChecking(false), fail("feed unreachable"), "idle", null],
    ["checking", "another check starts", toChecking(false), menuAction, "checking", null],
    ["up-to-date", "5000 ms pass", toUpToDate, () => advance(5000), "idle", null],
    ["error", "5000 ms pass", toError, () => advance(5000), "idle", null],
    ["available", "the button is pressed", toAvailable, buttonPress, "downloading", DOWNLOADING_MESSAGE],
    ["available", "the menu action comes", toAvailable, menuAction, "downloading", DOWNLOADING_MESSAGE],
    ["downloading", "download and install succeed", toDownloading, answer(null), "installed", RESTARTING_MESSAGE],
    ["downloading", "download or install fails", toDownloading, fail("bad signature"), "error", INSTALL_FAILED_MESSAGE],
    ["installed", "the restart request fails", toInstalled, fail("no executable"), "error", INSTALL_FAILED_MESSAGE],
  ])("%s, when %s, goes to its next state", async (from, _event, reach, event, to, message) => {
    const t: Context = { ...(await startPage({ [RESTART]: never })), pending: deferred() };
    await reach(t);
    expect(t.now().status).toBe(from);
    await event(t);
    expect(t.now()).toMatchObject({ status: to, message });
  });

  it("keeps a notice for 5000 ms from its last change, then hides it", async () => {
    const t = await startPage({ [CHECK]: () => null });
    await t.flow.checkForUpdates({ manual: true });
    expect(t.now()).toMatchObject({ status: "up-to-date", manualCheck: true });
    await advance(4999);
    expect(t.now().status).toBe("up-to-date");
    await advance(1);
    expect(t.now()).toEqual({
      status: "idle",
      message: null,
      manualCheck: false,
      updateVersion: undefined,
      backupPercent: null,
    });

    // A change before the 5000 ms are up cancels the reset: a found update stays.
    t.shell.on(CHECK, () => Promise.reject("offline"));
    await t.flow.checkForUpdates({ manual: true });
    await advance(3000);
    t.shell.on(CHECK, () => release());
    await t.flow.checkForUpdates({ manual: true });
    await advance(10_000);
    expect(t.now()).toMatchObject({ status: "available", updateVersion: "0.73.0" });
  });

  it("lets the check that answers last decide", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [first, second];
    const t = await startPage({ [CHECK]: () => answers.shift()!.promise });
    void t.flow.checkForUpdates();
    void t.flow.checkForUpdates({ manual: true });
    second.resolve(release());
    await settle();
    expect(t.now().status).toBe("available");
    first.resolve(null);
    await settle();
    expect(t.now()).toMatchObject({ status: "idle", updateVersion: undefined });
    expect(t.shell.count(CHECK)).toBe(2);
  });

  it("checks nothing while an update is known, except after a failure", async () => {
    const t = await startPage({ [CHECK]: () => release(), [DOWNLOAD]: () => Promise.reject("disk full") });
    await t.flow.checkForUpdates();
    await t.flow.checkForUpdates({ manual: true });
    await advance(HOUR);
    expect(t.shell.count(CHECK)).toBe(1);
    expect(t.now().status).toBe("available");

    // A failed install forgets the update: the button now checks again, and finds it again.
    await t.flow.installUpdate();
    expect(t.now()).toMatchObject({ status: "error", message: INSTALL_FAILED_MESSAGE, updateVersion: undefined });
    await t.flow.installUpdate();
    expect(t.shell.count(CHECK)).toBe(2);
    expect(t.shell.count(DOWNLOAD)).toBe(1);
    expect(t.now()).toMatchObject({ status: "available", manualCheck: true });
  });

  it("logs a failed check with the shell's error", async () => {
    const t = await startPage({ [CHECK]: () => Promise.reject("feed unreachable") });
    await t.flow.checkForUpdates();
    expect(console.error).toHaveBeenCalledWith("[corvanta-desktop] Update check failed", "feed unreachable");
  });
});

describe("update schedule", () => {
  it.each([
    [14_999, 0],
    [15_000, 1],
    [HOUR - 1, 1],
    [HOUR, 2],
    [2 * HOUR, 3],
    [3 * HOUR, 4],
  ])("after %i ms from page start has checked %i times", async (elapsed, checks) => {
    const t = await startPage({ [CHECK]: () => null });
    await advance(elapsed);
    expect(t.shell.count(CHECK)).toBe(checks);
    expect(t.shell.calls.every((call) => call.args?.timeout === 15000)).toBe(true);
  });

  it("counts hours from page start, not from the last check", async () => {
    const t = await startPage({ [CHECK]: () => null });
    await advance(20 * 60_000);
    await t.flow.checkForUpdates({ manual: true });
    await advance(HOUR - 20 * 60_000 - 1);
    expect(t.shell.count(CHECK)).toBe(2);
    await advance(1);
    expect(t.shell.count(CHECK)).toBe(3);
  });

  it("stops for good when the page goes away", async () => {
    const t = await startPage({ [CHECK]: () => null });
    t.stop();
    await advance(3 * HOUR);
    expect(t.shell.count(CHECK)).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("never runs outside the shell, not even when asked", async () => {
    const t = await startPage({ [CHECK]: () => null }, false);
    expect(vi.getTimerCount()).toBe(0);
    await t.flow.checkForUpdates({ manual: true });
    await t.flow.installUpdate();
    t.shell.emit(MENU_EVENT, CHECK_ACTION);
    await advance(2 * HOUR);
    expect(t.shell.calls).toEqual([]);
    expect(t.shell.listeners(MENU_EVENT)).toBe(0);
    expect(t.now()).toEqual(INITIAL_UPDATE_SNAPSHOT);
  });
});

describe("update install", () => {
  type Step = { event: string; data?: unknown };
  const started = (contentLength: number | null): Step => ({ event: "Started", data: { contentLength } });
  const chunks = (size: number, count: number): Step[] =>
    Array.from({ length: count }, () => ({ event: "Progress", data: { chunkLength: size } }));
  const FINISHED: Step = { event: "Finished" };

  /** An install whose download reports `steps` through its channel, then succeeds. */
  async function install(steps: Step[], handlers: Parameters<typeof installFakeShell>[0] = {}) {
    const t = await startPage({
      [CHECK]: () => release(),
      [DOWNLOAD]: (args) => {
        const channel = args!.onEvent as { onmessage(step: Step): void };
        for (const step of steps) channel.onmessage(step);
        return null;
      },
      [RESTART]: never,
      ...handlers,
    });
    await t.flow.checkForUpdates();
    void t.flow.installUpdate();
    await settle();
    return t;
  }

  const infoLines = (text: string) =>
    vi.mocked(console.info).mock.calls.filter(([line]) => line === `[corvanta-desktop] ${text}`);

  it.each([
    ["content length 1000 in chunks of 50", 1000, chunks(50, 20), [10, 20, 30, 40, 50, 60, 70, 80, 90, 100]],
    ["content length 1000 in chunks of 90", 1000, chunks(90, 11), [9, 27, 45, 63, 81, 99]],
    ["content length 1000 in chunks of 290", 1000, chunks(290, 3), [29, 58, 87]],
    ["every event at exactly 100", 1000, [...chunks(1000, 1), ...chunks(0, 2)], [100, 100, 100]],
    ["no content length", null, chunks(50, 20), []],
    ["a content length of 0", 0, chunks(50, 20), []],
  ])("logs progress for %s", async (_, contentLength, progress, percents) => {
    await install([started(contentLength), ...progress, FINISHED]);
    expect(infoLines("Update download started")).toEqual([["[corvanta-desktop] Update download started", { contentLength }]]);
    expect(infoLines("Update download progress").map(([, record]) => record.percent)).toEqual(percents);
    expect(infoLines("Update download finished")).toEqual([["[corvanta-desktop] Update download finished"]]);
  });

  it("logs the bytes so far with each progress line", async () => {
    await install([started(1000), ...chunks(50, 3), FINISHED]);
    expect(infoLines("Update download progress")).toEqual([
      ["[corvanta-desktop] Update download progress", { downloadedBytes: 100, contentLength: 1000, percent: 10 }],
    ]);
  });

  it("stops the server, installs the found update with its handle, then restarts", async () => {
    const t = await install([started(10), ...chunks(10, 1), FINISHED]);
    expect(commands(t.shell)).toEqual([CHECK, STOP, DOWNLOAD, RESTART]);
    const download = t.shell.calls.find((call) => call.command === DOWNLOAD)!;
    expect(download.args).toMatchObject({ rid: 7, timeout: 900000 });
    expect(typeof (download.args!.onEvent as { onmessage: unknown }).onmessage).toBe("function");
    expect(t.now()).toMatchObject({ status: "installed", message: RESTARTING_MESSAGE });
  });

  it("still downloads when the server cannot be stopped", async () => {
    const t = await install([started(10), FINISHED], { [STOP]: () => Promise.reject("server is busy") });
    expect(console.warn).toHaveBeenCalledWith("[corvanta-desktop] Could not stop sidecar before update", "server is busy");
    expect(commands(t.shell)).toEqual([CHECK, STOP, DOWNLOAD, RESTART]);
    expect(t.now().status).toBe("installed");
  });

  it("ends in the install failure when the restart is refused", async () => {
    const t = await install([FINISHED], { [RESTART]: () => Promise.reject("Could not restart") });
    expect(console.error).toHaveBeenCalledWith("[corvanta-desktop] Update install failed", "Could not restart");
    expect(t.now()).toMatchObject({ status: "error", message: INSTALL_FAILED_MESSAGE, updateVersion: undefined });
    await advance(5000);
    expect(t.now().status).toBe("idle");
  });

  it("installs once when the button is pressed twice before the next render", async () => {
    const t = await startPage({ [CHECK]: () => release(), [DOWNLOAD]: never });
    await t.flow.checkForUpdates();
    void t.flow.installUpdate();
    void t.flow.installUpdate();
    await settle();
    expect(commands(t.shell)).toEqual([CHECK, STOP, DOWNLOAD]);
  });
});

describe("menu action", () => {
  it.each<[string, (t: Page) => Promise<void>, string[]]>([
    ["idle", async () => {}, [CHECK]],
    ["up-to-date", (t) => t.flow.checkForUpdates({ manual: true }), [CHECK, CHECK]],
    [
      "available",
      async (t) => {
        t.shell.on(CHECK, () => release());
        await t.flow.checkForUpdates();
      },
      [CHECK, STOP, DOWNLOAD],
    ],
    [
      "downloading",
      async (t) => {
        t.shell.on(CHECK, () => release());
        await t.flow.checkForUpdates();
        void t.flow.installUpdate();
        await settle();
      },
      [CHECK, STOP, DOWNLOAD],
    ],
  ])("in %s checks unless an update is found", async (_, reach, expected) => {
    const t = await startPage({ [CHECK]: () => null, [DOWNLOAD]: never });
    await reach(t);
    t.shell.emit(MENU_EVENT, CHECK_ACTION);
    await settle();
    expect(commands(t.shell)).toEqual(expected);
  });

  it("starts a manual check, and ignores other actions", async () => {
    const t = await startPage({ [CHECK]: () => null });
    t.shell.emit(MENU_EVENT, { action: "about" });
    t.shell.emit(MENU_EVENT, null);
    await settle();
    expect(t.shell.count(CHECK)).toBe(0);
    t.shell.emit(MENU_EVENT, CHECK_ACTION);
    await settle();
    expect(t.now()).toMatchObject({ status: "up-to-date", manualCheck: true, message: UP_TO_DATE_MESSAGE });
  });

  it("holds one subscription for the page's life and ends it with the page", async () => {
    const t = await startPage();
    expect(t.shell.listeners(MENU_EVENT)).toBe(1);
    t.stop();
    await settle();
    expect(t.shell.listeners(MENU_EVENT)).toBe(0);
  });

  it("removes a subscription that the shell completes after the page went away", async () => {
    const gate = deferred<void>();
    const shell = installFakeShell({ [CHECK]: () => null });
    shell.gateListen(MENU_EVENT, () => gate.promise);
    const stop = createUpdateFlow(true, () => {}).start();
    await settle();
    stop();
    gate.resolve();
    await settle();
    expect(shell.listeners(MENU_EVENT)).toBe(0);
    expect(console.error).not.toHaveBeenCalled();
  });

  it("logs a failed subscription and keeps the schedule", async () => {
    const shell = installFakeShell({ [CHECK]: () => null });
    shell.gateListen(MENU_EVENT, () => Promise.reject("event facility missing"));
    running.push(createUpdateFlow(true, () => {}).start());
    await settle();
    expect(console.error).toHaveBeenCalledWith(
      "[corvanta-desktop] Could not subscribe to desktop menu actions",
      "event facility missing",
    );
    await advance(15_000);
    expect(shell.count(CHECK)).toBe(1);
  });
});

describe("update control view", () => {
  let container: HTMLDivElement;
  useContainer((element) => (container = element));

  async function show(status: UpdateStatus, version?: string, message: string | null = null, visible = true) {
    const onInstall = vi.fn();
    await act(() =>
      render(
        <UpdateControl onInstall={onInstall} status={status} version={version} message={message} visible={visible} />,
        container,
      ),
    );
    return onInstall;
  }

  const control = () => container.querySelector<HTMLElement>(".desktop-update-control");
  const button = () => container.querySelector<HTMLButtonElement>(".desktop-update-button");

  function shown() {
    const icon = button()?.querySelector("svg");
    return {
      status: control()?.getAttribute("data-update-status"),
      role: control()?.getAttribute("role"),
      label: button()?.getAttribute("aria-label"),
      tooltip: button()?.title,
      enabled: button()?.disabled === false,
      icon: icon?.getAttribute("data-icon"),
      spin: icon?.getAttribute("class") === "desktop-update-button-spin",
      title: control()?.querySelector(".desktop-update-popover-title")?.textContent,
      meta: control()?.querySelector(".desktop-update-popover-meta")?.textContent ?? null,
    };
  }

  it.each<[UpdateStatus, string | undefined, string | null, Record<string, unknown>]>([
    ["checking", undefined, null, { label: "Checking for updates", enabled: false, icon: "refresh", spin: true, meta: null }],
    [
      "up-to-date",
      undefined,
      UP_TO_DATE_MESSAGE,
      { label: "Corvanta Desktop is up to date", enabled: false, icon: "rotate-ccw", spin: false, meta: UP_TO_DATE_MESSAGE },
    ],
    ["available", "0.73.0", null, { label: "New version available", enabled: true, icon: "download", meta: "Version 0.73.0" }],
    ["available", "", null, { label: "New version available", enabled: true, icon: "download", meta: "Ready to install" }],
    ["available", undefined, "ignored", { label: "New version available", meta: "Ready to install" }],
    [
      "downloading",
      "0.73.0",
      DOWNLOADING_MESSAGE,
      { label: "Installing update", enabled: false, icon: "refresh", spin: true, meta: DOWNLOADING_MESSAGE },
    ],
    [
      "installed",
      "0.73.0",
      RESTARTING_MESSAGE,
      { label: "Restarting Corvanta Desktop", enabled: false, icon: "rotate-ccw", spin: false, meta: RESTARTING_MESSAGE },
    ],
    ["error", undefined, INSTALL_FAILED_MESSAGE, { label: "Update failed", enabled: true, icon: "rotate-ccw", meta: INSTALL_FAILED_MESSAGE }],
    ["error", undefined, "", { label: "Update failed", meta: null }],
  ])("in %s (version %j, message %j)", async (status, version, message, expected) => {
    await show(status, version, message);
    const view = shown();
    expect(view).toMatchObject({ ...expected, status, role: "status", tooltip: expected.label, title: expected.label });
  });

  it("runs the install on a press and renders nothing while invisible", async () => {
    const onInstall = await show("available", "0.73.0");
    button()!.click();
    expect(onInstall).toHaveBeenCalledTimes(1);
    await show("available", "0.73.0", null, false);
    expect(container.innerHTML).toBe("");
  });
});

describe("update control in the title bar", () => {
  let container: HTMLDivElement;
  useContainer((element) => (container = element));

  async function mountApp(handlers: Parameters<typeof installFakeShell>[0]) {
    const shell = installFakeShell({
      start_corvanta_sidecar: never,
      corvanta_sidecar_status: never,
      "plugin:autostart|is_enabled": () => true,
      [STOP]: () => null,
      ...handlers,
    });
    await act(() => render(<App />, container));
    await settle();
    return shell;
  }

  const control = () => container.querySelector(".desktop-update-control");
  const title = () => container.querySelector(".desktop-update-popover-title")?.textContent;
  const meta = () => container.querySelector(".desktop-update-popover-meta")?.textContent;

  it("stays hidden through scheduled checks that find nothing or fail", async () => {
    const shell = await mountApp({ [CHECK]: () => null });
    await advance(15_000);
    expect(control()).toBeNull();
    shell.on(CHECK, () => Promise.reject("offline"));
    await advance(HOUR);
    expect(control()).toBeNull();
    expect(shell.count(CHECK)).toBe(2);
  });

  it("shows a manual check's answer for 5 s, then hides again", async () => {
    const shell = await mountApp({ [CHECK]: () => null });
    shell.emit(MENU_EVENT, CHECK_ACTION);
    await settle();
    expect(title()).toBe("Corvanta Desktop is up to date");
    expect(meta()).toBe(UP_TO_DATE_MESSAGE);
    await advance(5000);
    expect(control()).toBeNull();
  });

  // What the title bar shows on the way through a check and an install: a
  // scheduled check stays out of sight, the rest can be seen.
  const afterCheck = () => advance(15_000);
  const manualCheck = async (shell: FakeShell) => {
    shell.emit(MENU_EVENT, CHECK_ACTION);
    await settle();
  };
  const pressInstall = async () => {
    await advance(15_000);
    container.querySelector<HTMLButtonElement>(".desktop-update-button")!.click();
    await settle();
  };
  it.each<[string, string | undefined, Parameters<typeof installFakeShell>[0], (shell: FakeShell) => Promise<void>]>([
    ["a scheduled check under way", undefined, { [CHECK]: never }, afterCheck],
    ["a manual check under way", "Checking for updates", { [CHECK]: never }, manualCheck],
    ["an install under way", "Installing update", { [CHECK]: () => release(), [DOWNLOAD]: never }, pressInstall],
    [
      "an installed update",
      "Restarting Corvanta Desktop",
      { [CHECK]: () => release(), [DOWNLOAD]: () => null, [RESTART]: never },
      pressInstall,
    ],
    ["a failed install", "Update failed", { [CHECK]: () => release(), [DOWNLOAD]: () => Promise.reject("disk full") }, pressInstall],
  ])("with %s shows %j", async (_, shown, handlers, step) => {
    const shell = await mountApp(handlers);
    await step(shell);
    expect(title()).toBe(shown);
  });

  it("stands after the launch-at-login switch and installs from its button", async () => {
    const shell = await mountApp({ [CHECK]: () => release("0.73.0"), [DOWNLOAD]: never });
    await advance(15_000);
    const actions = [...container.querySelector(".desktop-titlebar-actions")!.children].map((child) => child.className);
    expect(actions).toEqual(["desktop-autostart-control", "desktop-update-control"]);
    expect(title()).toBe("New version available");
    expect(meta()).toBe("Version 0.73.0");

    container.querySelector<HTMLButtonElement>(".desktop-update-button")!.click();
    await settle();
    expect(title()).toBe("Installing update");
    expect(container.querySelector(".desktop-update-button")!.hasAttribute("disabled")).toBe(true);
    expect(shell.count(DOWNLOAD)).toBe(1);
  });
});

describe("copy of the knowledge base before the install", () => {
  type Step = { event: string; data?: unknown };
  const FINISHED: Step = { event: "Finished" };
  const backupStarted: Step = { event: "BackupStarted", data: { totalBytes: 1000 } };
  const backupProgress = (copiedBytes: number): Step => ({
    event: "BackupProgress",
    data: { copiedBytes, totalBytes: 1000 },
  });
  const backupFinished: Step = { event: "BackupFinished", data: { folder: "/data/backups/0.72.0-20261218T024432Z" } };
  const SPACE_TEXT =
    "Not enough free space to keep a copy of your knowledge base before updating: it needs 1.2 GB, 300 MB are free.";

  /** An install whose channel gets `steps`, then whose answer is `answer`. */
  async function install(steps: Step[], answer: () => unknown) {
    const t = await startPage({
      [CHECK]: () => release(),
      [DOWNLOAD]: (args) => {
        const channel = args!.onEvent as { onmessage(step: Step): void };
        for (const step of steps) channel.onmessage(step);
        return answer();
      },
      [RESTART]: never,
    });
    await t.flow.checkForUpdates();
    void t.flow.installUpdate();
    await settle();
    return t;
  }

  const SERVER_TEXT =
    "Corvanta's server is still running, so no copy of your knowledge base can be taken; the update was not installed.";
  const COPY_FAILED_TEXT =
    "No copy of your knowledge base could be taken, so the update was not installed: Permission denied";

  // The program's refusals between the verified download and the install are
  // written for the user; a failure anywhere else gets the general text. The
  // answer may overtake the channel's events, so rows without them count too.
  it.each<[string, Step[], string, string]>([
    ["in the download", [], "connection reset", INSTALL_FAILED_MESSAGE],
    ["with a server still running", [FINISHED], SERVER_TEXT, SERVER_TEXT],
    ["with a server still running, before the download's end arrives", [], SERVER_TEXT, SERVER_TEXT],
    ["for want of space", [FINISHED], SPACE_TEXT, SPACE_TEXT],
    ["midway through the copy", [FINISHED, backupStarted, backupProgress(400)], COPY_FAILED_TEXT, COPY_FAILED_TEXT],
    ["in the install after the copy", [FINISHED, backupStarted, backupFinished], "pkexec refused", INSTALL_FAILED_MESSAGE],
  ])("shows why when the install fails %s", async (_, steps, error, message) => {
    const t = await install(steps, () => Promise.reject(error));
    expect(t.now()).toMatchObject({ status: "error", message, backupPercent: null });
    expect(commands(t.shell)).toEqual([CHECK, STOP, DOWNLOAD]);
  });

  it("shows the copy's progress while it runs, then the install again", async () => {
    let channel: { onmessage(step: Step): void } | undefined;
    const answer = deferred<unknown>();
    const t = await startPage({
      [CHECK]: () => release(),
      [DOWNLOAD]: (args) => {
        channel = args!.onEvent as { onmessage(step: Step): void };
        return answer.promise;
      },
      [RESTART]: never,
    });
    await t.flow.checkForUpdates();
    void t.flow.installUpdate();
    await settle();
    const seen: Array<Pick<UpdateSnapshot, "message" | "backupPercent">> = [];
    for (const step of [FINISHED, backupStarted, backupProgress(0), backupProgress(333), backupProgress(1000), backupFinished]) {
      channel!.onmessage(step);
      seen.push({ message: t.now().message, backupPercent: t.now().backupPercent });
    }
    expect(seen).toEqual([
      { message: DOWNLOADING_MESSAGE, backupPercent: null },
      { message: DOWNLOADING_MESSAGE, backupPercent: null },
      { message: BACKUP_MESSAGE, backupPercent: 0 },
      { message: BACKUP_MESSAGE, backupPercent: 33 },
      { message: BACKUP_MESSAGE, backupPercent: 100 },
      { message: DOWNLOADING_MESSAGE, backupPercent: null },
    ]);
    answer.resolve(null);
    await settle();
    expect(t.now()).toMatchObject({ status: "installed", backupPercent: null });
  });

  describe("in the control", () => {
    let container: HTMLDivElement;
    useContainer((element) => (container = element));

    it.each<[UpdateStatus, number | null, string | null]>([
      ["downloading", 40, "40"],
      ["downloading", null, null],
      ["error", 40, null],
    ])("in %s with the copy at %j shows a bar at %j", async (status, backupPercent, value) => {
      await act(() =>
        render(
          <UpdateControl
            onInstall={() => {}}
            status={status}
            version="0.73.0"
            message={BACKUP_MESSAGE}
            visible
            backupPercent={backupPercent}
          />,
          container,
        ),
      );
      const bar = container.querySelector<HTMLProgressElement>("progress.desktop-update-progress");
      expect(bar === null ? null : String(bar.value)).toBe(value);
      expect(container.querySelector(".desktop-update-popover-meta")?.textContent).toBe(BACKUP_MESSAGE);
    });
  });
});
