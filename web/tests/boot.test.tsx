import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { INITIAL_BOOT, OUTSIDE_SHELL_MESSAGE, STARTING_MESSAGE, WAITING_MESSAGE, bootTransition, type BootEvent } from "../src/boot";
import { deferred, installFakeShell, settle, useContainer } from "./fake-shell";

const START = "start_corvanta_sidecar";
const STATUS = "corvanta_sidecar_status";

const healthy = (localUrl: string | undefined = "http://localhost:15419") => ({
  running: true,
  healthy: true,
  port: 15419,
  pid: 4242,
  localUrl,
  apiUrl: `${localUrl}/api`,
  dataDir: "/home/user/.local/share/corvanta",
  launchMode: "managed",
  error: null,
});
const notHealthy = (error: string | null) => ({ ...healthy(), healthy: false, error });
const never = () => new Promise(() => {});

// The title bar's launch-at-login switch asks the shell too; give it an answer
// so that these tests only see the boot flow's own traffic.
const bootShell = (handlers: Parameters<typeof installFakeShell>[0]) =>
  installFakeShell({ "plugin:autostart|is_enabled": () => false, ...handlers });

// The page loads its shell facilities on first use. Loading them once here
// keeps that first use from depending on how fast the test runner compiles.
beforeAll(async () => {
  await import("../src/facilities/autostart");
});

let container: HTMLDivElement;
useContainer((element) => (container = element));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
});

afterEach(() => {
  vi.useRealTimers();
});

async function mount() {
  await act(() => render(<App />, container));
  await settle();
}

async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

const frame = () => container.querySelector<HTMLIFrameElement>("iframe");
const heading = () => container.querySelector(".boot-panel h2")?.textContent;
const message = () => container.querySelector(".boot-panel p")?.textContent;
const retryButton = () => container.querySelector<HTMLButtonElement>(".boot-actions button");
const spinning = () => container.querySelector(".boot-panel svg.spin") !== null;

function expectStarting(text = "Starting local Corvanta...") {
  expect(frame()).toBeNull();
  expect(heading()).toBe("Starting Corvanta");
  expect(message()).toBe(text);
  expect(spinning()).toBe(true);
  expect(retryButton()).toBeNull();
}

function expectFailed(text: string) {
  expect(frame()).toBeNull();
  expect(heading()).toBe("Corvanta is not ready");
  expect(message()).toBe(text);
  expect(spinning()).toBe(false);
  expect(retryButton()?.textContent).toBe("Retry");
  expect(retryButton()?.type).toBe("button");
}

function expectFrame(url: string) {
  const element = frame();
  expect(element).not.toBeNull();
  expect(element!.getAttribute("src")).toBe(url);
  expect(element!.className).toBe("corvanta-frame");
  expect(element!.title).toBe("Corvanta");
  expect(element!.getAttribute("sandbox")).toBe(
    "allow-same-origin allow-scripts allow-forms allow-popups allow-modals allow-downloads",
  );
  expect(container.querySelector(".boot-panel")).toBeNull();
}

describe("boot flow inside the shell", () => {
  it("starts once and polls every 1500 ms from page start without waiting for earlier answers", async () => {
    const shell = bootShell({ [START]: never, [STATUS]: never });
    await mount();

    expectStarting();
    expect(shell.count(START)).toBe(1);
    await advance(1499);
    expect(shell.count(STATUS)).toBe(0);
    await advance(1);
    expect(shell.count(STATUS)).toBe(1);
    await advance(1500);
    expect(shell.count(STATUS)).toBe(2);
    expect(shell.count(START)).toBe(1);

    // Leaving the page stops the poll; a fresh page load runs the whole flow again.
    await act(() => render(null, container));
    await advance(3000);
    expect(shell.count(STATUS)).toBe(2);
    await mount();
    expect(shell.count(START)).toBe(2);
  });

  it("shows the frame at once for a healthy start result and never polls", async () => {
    const shell = bootShell({ [START]: () => healthy("http://127.0.0.1:15419"), [STATUS]: never });
    await mount();

    expectFrame("http://127.0.0.1:15419/dashboard");
    await advance(4500);
    expect(shell.count(STATUS)).toBe(0);
  });

  it.each([
    ["empty", ""],
    ["missing", undefined],
  ])("falls back to the fixed server address when localUrl is %s", async (_, localUrl) => {
    bootShell({ [START]: () => healthy(localUrl), [STATUS]: never });
    await mount();
    expectFrame("http://localhost:15419/dashboard");
  });

  it.each([
    ["a different healthy address", (start: ReturnType<typeof deferred>) => start.resolve(healthy("http://127.0.0.1:9"))],
    ["an error text", (start: ReturnType<typeof deferred>) => start.resolve(notHealthy("exited with status 1"))],
    ["a rejection", (start: ReturnType<typeof deferred>) => start.reject("start failed")],
  ])("keeps the frame from a healthy poll when the late start result brings %s", async (_, finish) => {
    const start = deferred<unknown>();
    const shell = bootShell({ [START]: () => start.promise, [STATUS]: () => healthy() });
    await mount();

    await advance(1500);
    expectFrame("http://localhost:15419/dashboard");

    finish(start);
    await settle();
    expectFrame("http://localhost:15419/dashboard");
    await advance(4500);
    expect(shell.count(STATUS)).toBe(1);
  });

  it.each([null, ""])("waits after a start result that is neither healthy nor failed (error %j)", async (error) => {
    const shell = bootShell({ [START]: () => notHealthy(error), [STATUS]: () => notHealthy(null) });
    await mount();
    expectStarting("Local Corvanta is starting...");

    // A poll that reports an error fails the panel, but the poll goes on and
    // a later healthy status still opens the frame, without any Retry.
    shell.on(STATUS, () => notHealthy("Corvanta server stopped answering"));
    await advance(1500);
    expectFailed("Corvanta server stopped answering");

    shell.on(STATUS, () => healthy());
    await advance(1500);
    expectFrame("http://localhost:15419/dashboard");
    expect(shell.count(START)).toBe(1);
  });

  it("ignores rejected polls", async () => {
    const shell = bootShell({ [START]: () => notHealthy(null), [STATUS]: () => Promise.reject("busy") });
    await mount();
    await advance(4500);
    expect(shell.count(STATUS)).toBe(3);
    expectStarting("Local Corvanta is starting...");
  });

  it.each([
    ["a plain-text rejection", () => Promise.reject("Port 15419 is in use by another program"), "Port 15419 is in use by another program"],
    ["an error object", () => Promise.reject(new Error("spawn failed: No such file or directory (os error 2)")), "spawn failed: No such file or directory (os error 2)"],
    ["a status with an error text", () => notHealthy("Corvanta server did not become healthy within 60 seconds"), "Corvanta server did not become healthy within 60 seconds"],
  ])("shows %s unchanged", async (_, answer, shown) => {
    bootShell({ [START]: answer, [STATUS]: never });
    await mount();
    expectFailed(shown);
  });

  it("clears the failure on Retry before the new start answers, and a poll error brings it back", async () => {
    const second = deferred<unknown>();
    const shell = bootShell({ [START]: () => Promise.reject("first start failed"), [STATUS]: () => notHealthy(null) });
    await mount();
    expectFailed("first start failed");

    shell.on(START, () => second.promise);
    await act(() => retryButton()!.click());
    await settle();
    expect(shell.count(START)).toBe(2);
    expectStarting();

    shell.on(STATUS, () => notHealthy("the server exited while starting"));
    await advance(1500);
    expectFailed("the server exited while starting");

    second.resolve(healthy());
    await settle();
    expectFrame("http://localhost:15419/dashboard");
  });
});

const EXITED = "corvanta://sidecar-exited";
const EXIT_MESSAGE =
  "Corvanta sidecar exited with signal: 9 (SIGKILL). Last log output: listening (full log: /data/sidecar.log)";
const exited = () => ({ ...notHealthy(EXIT_MESSAGE), running: false, pid: null, launchMode: "stopped" });

describe("a server that dies under the frame", () => {
  const URL = "http://localhost:15419/dashboard";
  const ready = { ...INITIAL_BOOT, appUrl: URL, live: true };
  const dead = { ...ready, live: false, failed: true, message: EXIT_MESSAGE, exits: 1 };
  // Died between its healthy answer and the page's reading of it.
  const diedUnseen = { ...INITIAL_BOOT, failed: true, message: EXIT_MESSAGE, exits: 1 };

  it.each<[string, typeof INITIAL_BOOT, BootEvent, typeof INITIAL_BOOT]>([
    ["an exit shows the failure over the frame", ready, { type: "exited", status: exited() }, dead],
    ["an exit before the frame shows the failure", INITIAL_BOOT, { type: "exited", status: exited() }, diedUnseen],
    ["an exit while waiting shows the failure", { ...INITIAL_BOOT, message: WAITING_MESSAGE }, { type: "exited", status: exited() }, diedUnseen],
    ["a healthy start answer sent before the exit frames nothing", diedUnseen, { type: "started", status: healthy(), exitsHeard: 0 }, diedUnseen],
    ["a healthy poll sent before the exit frames nothing", diedUnseen, { type: "polled", status: healthy(), exitsHeard: 0 }, diedUnseen],
    ["a failure sent before the exit keeps the exit's message", diedUnseen, { type: "failed", message: "late", exitsHeard: 0 }, diedUnseen],
    ["a poll sent after the exit finds the server up", diedUnseen, { type: "polled", status: healthy(), exitsHeard: 1 }, { ...diedUnseen, appUrl: URL, live: true }],
    ["Retry keeps the address", dead, { type: "starting" }, { ...dead, failed: false, message: STARTING_MESSAGE }],
    ["a healthy answer reloads the same address", { ...dead, failed: false }, { type: "started", status: healthy("http://127.0.0.1:9"), exitsHeard: 1 }, { ...dead, failed: false, live: true, frameLoad: 1 }],
    ["a failed restart shows its error", dead, { type: "started", status: notHealthy("did not start"), exitsHeard: 1 }, { ...dead, message: "did not start" }],
    ["a restart still coming up waits", { ...dead, failed: false }, { type: "started", status: notHealthy(null), exitsHeard: 1 }, { ...dead, failed: false, message: WAITING_MESSAGE }],
    ["a poll finds the server back", dead, { type: "polled", status: healthy(), exitsHeard: 1 }, { ...dead, live: true, frameLoad: 1 }],
    ["a live frame ignores late failures", ready, { type: "failed", message: "late", exitsHeard: 0 }, ready],
  ])("%s", (_, from, event, to) => {
    expect(bootTransition(from, event)).toEqual(to);
  });

  it("subscribes to exits before it asks for the start, so an exit right after the answer reaches it", async () => {
    const asked: string[] = [];
    const shell = bootShell({ [START]: () => (asked.push(START), healthy()), [STATUS]: () => notHealthy(null) });
    const listen = shell.shell.listen;
    shell.shell.listen = (event, handler) => (asked.push(event), listen(event, handler));
    await mount();
    expect(asked.filter((name) => name === EXITED || name === START)).toEqual([EXITED, START]);
  });

  it("covers the frame with the exit and Retry loads the dashboard again at the same address", async () => {
    const restart = deferred<unknown>();
    const shell = bootShell({ [START]: () => healthy(), [STATUS]: () => notHealthy(null) });
    await mount();
    expectFrame(URL);
    const first = frame();
    await vi.waitFor(() => expect(shell.listeners(EXITED)).toBe(1));

    shell.emit(EXITED, exited());
    await settle();
    expect(frame()).toBe(first);
    expect(heading()).toBe("Corvanta is not ready");
    expect(message()).toBe(EXIT_MESSAGE);
    // Nothing starts the server again on its own, not even the poll.
    await advance(4500);
    expect(shell.count(START)).toBe(1);
    expect(message()).toBe(EXIT_MESSAGE);

    shell.on(START, () => restart.promise);
    await act(() => retryButton()!.click());
    await settle();
    expect(shell.count(START)).toBe(2);
    expect(heading()).toBe("Starting Corvanta");

    restart.resolve(healthy("http://127.0.0.1:15419"));
    await settle();
    expectFrame(URL);
    expect(frame()).not.toBe(first);
  });

  it("shows an exit that overtakes the healthy start answer, and frames only a server found up after it", async () => {
    const start = deferred<unknown>();
    const poll = deferred<unknown>();
    const shell = bootShell({ [START]: () => start.promise, [STATUS]: () => poll.promise });
    await mount();
    await vi.waitFor(() => expect(shell.listeners(EXITED)).toBe(1));
    await advance(1500);
    expect(shell.count(STATUS)).toBe(1);

    // Both answers were asked for before the exit and arrive after it.
    shell.emit(EXITED, exited());
    await settle();
    start.resolve(healthy());
    poll.resolve(healthy());
    await settle();
    expectFailed(EXIT_MESSAGE);

    // The poll goes on while there is no frame; one asked after the exit may frame.
    shell.on(STATUS, () => healthy());
    await advance(1500);
    expectFrame(URL);
  });
});

describe("boot flow outside the shell", () => {
  it("fails at once with the outside-shell message, sends nothing and Retry shows the same", async () => {
    await mount();
    expectFailed(OUTSIDE_SHELL_MESSAGE);
    expect(container.querySelector(".desktop-autostart-control")).toBeNull();
    // Nothing is scheduled: no poll runs outside the shell.
    expect(vi.getTimerCount()).toBe(0);

    // Whether the page runs inside the shell is decided at start: a bridge
    // that shows up later is not used, not even by Retry.
    const late = installFakeShell({ [START]: () => healthy(), [STATUS]: () => healthy() });
    await act(() => retryButton()!.click());
    await advance(3000);
    expectFailed(OUTSIDE_SHELL_MESSAGE);
    expect(late.calls).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("the copy from before an update on the failure panel", () => {
  const COPY = "corvanta_copy_before_update";
  const copyLine = () => container.querySelector(".boot-panel .boot-copy-line")?.textContent ?? null;
  const kept = {
    folder: "/home/user/.corvanta/data/backups/0.72.0+202609230626-20261218T024432Z",
    version: "0.72.0+202609230626",
    created: "2026-12-18T02:44:32Z",
  };

  it.each<[string, () => unknown, string | null]>([
    [
      "a copy",
      () => kept,
      "A copy of your knowledge base from before the update (version 0.72.0+202609230626) is kept in " +
        "/home/user/.corvanta/data/backups/0.72.0+202609230626-20261218T024432Z",
    ],
    ["no copy", () => null, null],
    ["a refusal", () => Promise.reject("not allowed"), null],
  ])("adds a line when the start fails and the shell answers %s", async (_, answer, line) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const shell = bootShell({ [START]: () => notHealthy("exited with status 1"), [STATUS]: never, [COPY]: answer });
    await mount();
    expectFailed("exited with status 1");
    expect(copyLine()).toBe(line);
    expect(shell.count(COPY)).toBe(1);
  });

  it("asks nothing while the start goes well", async () => {
    const shell = bootShell({ [START]: () => healthy(), [STATUS]: never, [COPY]: () => kept });
    await mount();
    expectFrame("http://localhost:15419/dashboard");
    expect(shell.count(COPY)).toBe(0);
  });
});
