import type { RefObject } from "preact";
import { useLayoutEffect } from "preact/hooks";
import { HeldSubscription, LOG_PREFIX } from "./shell";

// The framed server interface lives on another origin, in a sandbox. It
// cannot open the user's browser or hear about links of the application's own
// scheme by itself, so the page does both for it through window messages.

export const OPEN_EXTERNAL = "corvanta-desktop:open-external";
export const OPEN_EXTERNAL_RESULT = "corvanta-desktop:open-external:result";
export const CLOUD_CONNECT_RETURNED = "corvanta-desktop:cloud-connect-returned";

export type CloudConnectStatus = "ok" | "error";

const loadOpener = () => import("./facilities/opener");
const loadDeepLink = () => import("./facilities/deep-link");

/**
 * The address to hand to the user's browser. Only absolute web addresses
 * qualify: anything else (mail, files, the application's own links) could
 * start some other program on the framed interface's say-so.
 */
export function toExternalHttpUrl(url: string): string {
  const parsed = new URL(url);
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") {
    throw new Error(`Refusing to open ${parsed.protocol} URL externally`);
  }
  return parsed.href;
}

/**
 * The status of a cloud-connect return link such as
 * corvanta://desktop/cloud-connect?status=ok, or null for any other link.
 * Host and path are read together, so the form without the two slashes
 * (corvanta:desktop/cloud-connect?status=ok) matches as well.
 */
export function parseCloudConnectReturn(url: string): CloudConnectStatus | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== "corvanta:") return null;
  if (parsed.host + parsed.pathname.replace(/\/+$/, "") !== "desktop/cloud-connect") return null;
  const status = parsed.searchParams.get("status");
  return status === "ok" || status === "error" ? status : null;
}

function originOf(url: string): string | null {
  try {
    const { origin } = new URL(url);
    return origin === "null" ? null : origin;
  } catch {
    return null;
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

async function openExternally(url: string): Promise<boolean> {
  try {
    const address = toExternalHttpUrl(url);
    await (await loadOpener()).openUrl(address);
    return true;
  } catch (error) {
    console.error(`${LOG_PREFIX} Could not open URL externally`, error);
    return false;
  }
}

/** Answers the frame's requests to open web addresses; returns what stops listening. */
function answerOpenRequests(frameOrigin: string, frameRef: RefObject<HTMLIFrameElement>): () => void {
  const onMessage = (event: MessageEvent) => {
    // Only the framed interface itself may ask: not another window of its
    // origin, and not another document that the frame navigated to.
    if (event.origin !== frameOrigin) return;
    const frameWindow = frameRef.current?.contentWindow ?? null;
    if (frameWindow === null || event.source !== frameWindow) return;
    const data: unknown = event.data;
    if (!isRecord(data) || data.type !== OPEN_EXTERNAL || typeof data.url !== "string") return;

    const requestId = typeof data.requestId === "string" ? data.requestId : null;
    // Answer the window that asked, even if the frame has moved on meanwhile;
    // the target origin keeps the answer from reaching any other document.
    const requester = event.source as Window;
    void openExternally(data.url).then((ok) => {
      requester.postMessage({ type: OPEN_EXTERNAL_RESULT, requestId, ok }, frameOrigin);
    });
  };
  window.addEventListener("message", onMessage);
  return () => window.removeEventListener("message", onMessage);
}

/**
 * Tells the framed interface how a cloud connection ended, for each return
 * link the application is opened with. Returns what ends it for good.
 *
 * A message reaches the frame only once its own document is there, and the
 * frame's first document loads after the shell has answered which link the
 * application was opened with. So the current link is read, and new ones are
 * listened for, from the frame's first load on; a link that arrives before
 * that is still the current one then.
 */
function forwardCloudConnectReturns(frameOrigin: string, frameRef: RefObject<HTMLIFrameElement>): () => void {
  const subscription = new HeldSubscription();

  const forward = (urls: string[]) => {
    for (const url of urls) {
      const status = parseCloudConnectReturn(url);
      const frameWindow = frameRef.current?.contentWindow ?? null;
      if (status !== null && frameWindow !== null) {
        frameWindow.postMessage({ type: CLOUD_CONNECT_RETURNED, status }, frameOrigin);
      }
    }
  };

  const activate = async () => {
    try {
      const deepLink = await loadDeepLink();
      const current = await deepLink.getCurrent();
      if (subscription.released) return;
      forward(current);
      subscription.hold(
        await deepLink.onOpenUrl((urls) => {
          if (!subscription.released) forward(urls);
        }),
      );
    } catch (error) {
      console.error(`${LOG_PREFIX} Could not subscribe to deep links`, error);
    }
  };

  const frame = frameRef.current;
  const onFirstLoad = () => {
    frame?.removeEventListener("load", onFirstLoad);
    if (!subscription.released) void activate();
  };
  frame?.addEventListener("load", onFirstLoad);

  return () => {
    subscription.release();
    frame?.removeEventListener("load", onFirstLoad);
  };
}

export interface EmbeddedAppBridgeProps {
  appUrl: string | null;
  canUseShellCommands: boolean;
  frameRef: RefObject<HTMLIFrameElement>;
}

/** The page's side of the window-message contract with the framed server interface. */
export function useEmbeddedAppBridge({ appUrl, canUseShellCommands, frameRef }: EmbeddedAppBridgeProps): void {
  // A layout effect runs in the same task that inserts the frame, so the
  // frame's first load cannot come before the bridge is listening for it.
  useLayoutEffect(() => {
    if (appUrl === null) return;
    const frameOrigin = originOf(appUrl);
    if (frameOrigin === null) return;
    const stopAnswering = answerOpenRequests(frameOrigin, frameRef);
    const stopForwarding = canUseShellCommands ? forwardCloudConnectReturns(frameOrigin, frameRef) : () => {};
    return () => {
      stopAnswering();
      stopForwarding();
    };
  }, [appUrl, canUseShellCommands, frameRef]);
}
