import { render } from "preact";
import { useRef } from "preact/hooks";
import { act } from "preact/test-utils";
import { beforeAll, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { App } from "../src/App";
import { parseCloudConnectReturn, toExternalHttpUrl, useEmbeddedAppBridge } from "../src/bridge";
import { deferred, installFakeShell, settle, useContainer, type FakeShell } from "./fake-shell";

const OPEN_URL = "plugin:opener|open_url";
const GET_CURRENT = "plugin:deep-link|get_current";
const NEW_URL = "deep-link://new-url";

const APP_URL = "http://localhost:15419/dashboard";
const FRAME_ORIGIN = "http://localhost:15419";
const OK_LINK = "corvanta://desktop/cloud-connect?status=ok";
const ERROR_LINK = "corvanta://desktop/cloud-connect/?status=error";

// The page loads its shell facilities on first use. Loading them once here
// keeps that first use from depending on how fast the test runner compiles.
beforeAll(async () => {
  await import("../src/facilities/opener");
  await import("../src/facilities/deep-link");
  await import("../src/facilities/autostart");
});

describe("toExternalHttpUrl", () => {
  it.each([
    ["https://example.com/docs?q=1#top", "https://example.com/docs?q=1#top"],
    ["HTTP://Example.COM", "http://example.com/"],
    ["https://example.com/a b", "https://example.com/a%20b"],
  ])("opens %j as %j", (url, expected) => {
    expect(toExternalHttpUrl(url)).toBe(expected);
  });

  it.each([
    ["mailto:team@example.com", "mailto:"],
    ["file:///etc/passwd", "file:"],
    ["javascript:alert(1)", "javascript:"],
    [OK_LINK, "corvanta:"],
  ])("refuses %j", (url, protocol) => {
    expect(() => toExternalHttpUrl(url)).toThrow(new Error(`Refusing to open ${protocol} URL externally`));
  });

  it.each(["/notes/1", "example.com", ""])("fails on the address %j, which is not absolute", (url) => {
    expect(() => toExternalHttpUrl(url)).toThrow(TypeError);
  });
});

describe("parseCloudConnectReturn", () => {
  it.each([
    [OK_LINK, "ok"],
    [ERROR_LINK, "error"],
    ["corvanta://desktop/cloud-connect///?status=ok", "ok"],
    ["corvanta:desktop/cloud-connect?status=ok", "ok"],
    ["CORVANTA://desktop/cloud-connect?status=ok", "ok"],
    ["corvanta://desktop/cloud-connect?from=web&status=error#done", "error"],
    // Only the first status parameter counts.
    ["corvanta://desktop/cloud-connect?status=ok&status=error", "ok"],
    ["corvanta://desktop/cloud-connect?status=error&status=ok", "error"],
    ["corvanta://desktop/cloud-connect?status=nope&status=ok", null],
    ["corvanta://desktop/cloud-connect?status=OK", null],
    ["corvanta://desktop/cloud-connect?status=Error", null],
    ["corvanta://desktop/cloud-connect?status=cancelled", null],
    ["corvanta://desktop/cloud-connect?status=", null],
    ["corvanta://desktop/cloud-connect", null],
    ["corvanta://desktop/cloud-connect/more?status=ok", null],
    ["corvanta://desktop/settings?status=ok", null],
    ["corvanta:///desktop/cloud-connect?status=ok", null],
    ["https://desktop/cloud-connect?status=ok", null],
    ["corvantas://desktop/cloud-connect?status=ok", null],
    ["not a link", null],
    ["", null],
  ])("reads %j as %j", (url, expected) => {
    expect(parseCloudConnectReturn(url)).toBe(expected);
  });
});

/** The frame and the bridge as the root view wires them, with `appUrl` given from outside. */
function Framed({ appUrl, canUseShellCommands = true }: { appUrl: string | null; canUseShellCommands?: boolean }) {
  const frameRef = useRef<HTMLIFrameElement>(null);
  useEmbeddedAppBridge({ appUrl, canUseShellCommands, frameRef });
  return <iframe ref={frameRef} src={APP_URL} />;
}

let container: HTMLDivElement;
useContainer((element) => (container = element));

let errors: MockInstance<typeof console.error>;
beforeEach(() => {
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});

async function mount(appUrl: string | null = APP_URL, canUseShellCommands = true) {
  await act(() => render(<Framed appUrl={appUrl} canUseShellCommands={canUseShellCommands} />, container));
  await settle();
}

const frame = () => container.querySelector("iframe")!;
/** What the page posts to the frame, from here on. */
const postsToFrame = () => vi.spyOn(frame().contentWindow!, "postMessage").mockImplementation(() => {});

async function fromFrame(data: unknown, origin = FRAME_ORIGIN, source: Window | null = frame().contentWindow) {
  window.dispatchEvent(new MessageEvent("message", { data, origin, source }));
  await settle();
}

const opened = (shell: FakeShell) =>
  shell.calls.filter((call) => call.command === OPEN_URL).map((call) => call.args);

describe("open requests from the frame", () => {
  const request = (fields: Record<string, unknown>) => ({ type: "corvanta-desktop:open-external", ...fields });

  it.each<[string, Record<string, unknown>, string[], unknown, unknown]>([
    ["an https address", { url: "https://example.com/docs", requestId: "r1" }, ["https://example.com/docs"], "r1", true],
    ["a numeric requestId", { url: "https://example.com/", requestId: 7 }, ["https://example.com/"], null, true],
    ["no requestId", { url: "HTTP://Example.com" }, ["http://example.com/"], null, true],
    ["a mailto address", { url: "mailto:team@example.com", requestId: "r2" }, [], "r2", false],
    ["a file address", { url: "file:///home/user/notes.txt", requestId: "r3" }, [], "r3", false],
    ["a relative address", { url: "/notes/1", requestId: "r4" }, [], "r4", false],
  ])("answers %s once, to the frame's origin", async (_, fields, urls, requestId, ok) => {
    const shell = installFakeShell({ [OPEN_URL]: () => null });
    await mount();
    const posts = postsToFrame();
    await fromFrame(request(fields));
    expect(opened(shell)).toEqual(urls.map((url) => ({ url })));
    expect(posts.mock.calls).toEqual([[{ type: "corvanta-desktop:open-external:result", requestId, ok }, FRAME_ORIGIN]]);
    expect(errors).toHaveBeenCalledTimes(ok ? 0 : 1);
  });

  it.each<[string, Record<string, unknown>, (shell: FakeShell) => void, unknown]>([
    ["a refused scheme", { url: "mailto:team@example.com" }, () => {}, new Error("Refusing to open mailto: URL externally")],
    ["an address that is not absolute", { url: "/notes/1" }, () => {}, expect.any(TypeError)],
    ["the opener's failure", { url: "https://example.com/" }, (shell) => shell.on(OPEN_URL, () => Promise.reject("no browser")), "no browser"],
  ])("logs %s", async (_, fields, prepare, error) => {
    const shell = installFakeShell({ [OPEN_URL]: () => null });
    prepare(shell);
    await mount();
    postsToFrame();
    await fromFrame(request(fields));
    expect(errors).toHaveBeenCalledWith("[corvanta-desktop] Could not open URL externally", error);
  });

  it.each<[string, unknown, string, "frame" | "page" | "other frame" | "none"]>([
    ["another origin", request({ url: "https://example.com/" }), "http://127.0.0.1:15419", "frame"],
    ["another window of the frame's origin", request({ url: "https://example.com/" }), FRAME_ORIGIN, "other frame"],
    ["the page itself", request({ url: "https://example.com/" }), FRAME_ORIGIN, "page"],
    ["no window", request({ url: "https://example.com/" }), FRAME_ORIGIN, "none"],
    ["no url", request({ requestId: "r1" }), FRAME_ORIGIN, "frame"],
    ["a url that is not text", request({ url: ["https://example.com/"], requestId: "r1" }), FRAME_ORIGIN, "frame"],
    ["another type", { type: "corvanta-desktop:open", url: "https://example.com/" }, FRAME_ORIGIN, "frame"],
    ["a text message", "https://example.com/", FRAME_ORIGIN, "frame"],
    ["an empty message", null, FRAME_ORIGIN, "frame"],
  ])("ignores a request from %s", async (_, data, origin, sender) => {
    const shell = installFakeShell({ [OPEN_URL]: () => null });
    await mount();
    const other = document.createElement("iframe");
    container.append(other);
    const sources = { frame: frame().contentWindow, page: window, "other frame": other.contentWindow, none: null };
    const posts = [postsToFrame(), vi.spyOn(other.contentWindow!, "postMessage")];
    await fromFrame(data, origin, sources[sender]);
    expect(shell.calls).toEqual([]);
    for (const post of posts) expect(post).not.toHaveBeenCalled();
    expect(errors).not.toHaveBeenCalled();
  });

  it("answers each request, in whatever order the opener finishes", async () => {
    const slow = deferred<null>();
    const shell = installFakeShell({ [OPEN_URL]: (args) => (args?.url === "https://slow.example/" ? slow.promise : null) });
    await mount();
    const posts = postsToFrame();
    await fromFrame(request({ url: "https://slow.example/", requestId: "slow" }));
    await fromFrame(request({ url: "https://fast.example/", requestId: "fast" }));
    slow.resolve(null);
    await settle();
    expect(posts.mock.calls.map(([message]) => (message as { requestId: string }).requestId)).toEqual(["fast", "slow"]);
    expect(shell.count(OPEN_URL)).toBe(2);
  });

  it("listens only while the frame has its address", async () => {
    const shell = installFakeShell({ [OPEN_URL]: () => null });
    await mount(null);
    const posts = postsToFrame();
    await fromFrame(request({ url: "https://example.com/" }));
    expect(shell.calls).toEqual([]);

    await mount(APP_URL);
    await fromFrame(request({ url: "https://example.com/" }));
    expect(posts).toHaveBeenCalledTimes(1);
  });
});

describe("cloud-connect returns", () => {
  const returned = (status: string) => [{ type: "corvanta-desktop:cloud-connect-returned", status }, FRAME_ORIGIN];

  async function loadFrame() {
    frame().dispatchEvent(new Event("load"));
    await settle();
  }

  it("reads the current links once the frame has loaded, and forwards the matching ones in order", async () => {
    const shell = installFakeShell({ [GET_CURRENT]: () => [OK_LINK, "https://example.com/", "corvanta:desktop/cloud-connect?status=error"] });
    await mount();
    const posts = postsToFrame();
    expect(shell.count(GET_CURRENT)).toBe(0);

    await loadFrame();
    expect(posts.mock.calls).toEqual([returned("ok"), returned("error")]);

    // Later loads are the frame's own navigation: the links were told already.
    await loadFrame();
    expect(shell.count(GET_CURRENT)).toBe(1);
    expect(posts).toHaveBeenCalledTimes(2);
  });

  it("forwards every matching link of each later event, in order", async () => {
    const shell = installFakeShell({ [GET_CURRENT]: () => null });
    await mount();
    const posts = postsToFrame();
    await loadFrame();
    expect(shell.listeners(NEW_URL)).toBe(1);

    shell.emit(NEW_URL, [ERROR_LINK, "corvanta://desktop/other?status=ok", OK_LINK]);
    shell.emit(NEW_URL, ["corvanta://desktop/cloud-connect?status=OK"]);
    await settle();
    expect(posts.mock.calls).toEqual([returned("error"), returned("ok")]);
    expect(errors).not.toHaveBeenCalled();
  });

  it.each<[string, (shell: FakeShell) => Promise<() => void>]>([
    [
      "while the current links are being read",
      async (shell) => {
        const current = deferred<unknown>();
        shell.on(GET_CURRENT, () => current.promise);
        // Subscribing after that would be logged as a failure here.
        shell.gateListen(NEW_URL, () => Promise.reject("subscribed after the page went away"));
        return () => current.resolve([OK_LINK]);
      },
    ],
    [
      "while the subscription is being made",
      async (shell) => {
        const gate = deferred<void>();
        shell.gateListen(NEW_URL, () => gate.promise);
        return () => gate.resolve();
      },
    ],
    ["after the subscription was made", async () => () => {}],
  ])("lets go of everything when the page goes away %s", async (_, hold) => {
    const shell = installFakeShell({ [GET_CURRENT]: () => null });
    const release = await hold(shell);
    await mount();
    const posts = postsToFrame();
    await loadFrame();

    await act(() => render(null, container));
    release();
    await settle();
    shell.emit(NEW_URL, [OK_LINK]);
    expect(shell.listeners(NEW_URL)).toBe(0);
    expect(posts).not.toHaveBeenCalled();
    expect(errors).not.toHaveBeenCalled();
  });

  it.each<[string, Parameters<typeof installFakeShell>[0], (shell: FakeShell) => void]>([
    ["the current links", { [GET_CURRENT]: () => Promise.reject("deep links not allowed") }, () => {}],
    [
      "the subscription",
      { [GET_CURRENT]: () => null },
      (shell) => shell.gateListen(NEW_URL, () => Promise.reject("deep links not allowed")),
    ],
  ])("logs a failure to read %s and forwards nothing, while open requests still work", async (_, handlers, prepare) => {
    const shell = installFakeShell({ ...handlers, [OPEN_URL]: () => null });
    prepare(shell);
    await mount();
    const posts = postsToFrame();
    await loadFrame();
    expect(errors).toHaveBeenCalledWith("[corvanta-desktop] Could not subscribe to deep links", "deep links not allowed");
    shell.emit(NEW_URL, [OK_LINK]);
    expect(shell.listeners(NEW_URL)).toBe(0);

    await fromFrame({ type: "corvanta-desktop:open-external", url: "https://example.com/", requestId: "r1" });
    expect(posts.mock.calls).toEqual([
      [{ type: "corvanta-desktop:open-external:result", requestId: "r1", ok: true }, FRAME_ORIGIN],
    ]);
  });

  it("never starts outside the shell", async () => {
    const shell = installFakeShell({ [GET_CURRENT]: () => [OK_LINK] });
    await mount(APP_URL, false);
    const posts = postsToFrame();
    await loadFrame();
    expect(shell.calls).toEqual([]);
    expect(shell.listeners(NEW_URL)).toBe(0);
    expect(posts).not.toHaveBeenCalled();
  });
});

describe("bridge in the root view", () => {
  it("starts with the frame that a healthy server brings", async () => {
    const shell = installFakeShell({
      start_corvanta_sidecar: () => ({ healthy: true, error: null, localUrl: "http://127.0.0.1:15419" }),
      "plugin:autostart|is_enabled": () => false,
      [GET_CURRENT]: () => [OK_LINK],
      [OPEN_URL]: () => null,
    });
    await act(() => render(<App />, container));
    await settle();
    const posts = postsToFrame();
    await fromFrame({ type: "corvanta-desktop:open-external", url: "https://example.com/", requestId: "r1" }, "http://127.0.0.1:15419");
    frame().dispatchEvent(new Event("load"));
    await settle();

    expect(shell.count(OPEN_URL)).toBe(1);
    expect(posts.mock.calls).toEqual([
      [{ type: "corvanta-desktop:open-external:result", requestId: "r1", ok: true }, "http://127.0.0.1:15419"],
      [{ type: "corvanta-desktop:cloud-connect-returned", status: "ok" }, "http://127.0.0.1:15419"],
    ]);
  });
});
