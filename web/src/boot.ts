import type { RefObject } from "preact";
import { useCallback, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import { detectShellCommands, errorText, invoke } from "./shell";

/** The part of the shell's server status record that the page reads. */
export interface CorvantaSidecarStatus {
  healthy?: boolean;
  error?: string | null;
  localUrl?: string;
}

export const STARTING_MESSAGE = "Starting local Corvanta...";
export const WAITING_MESSAGE = "Local Corvanta is starting...";
export const OUTSIDE_SHELL_MESSAGE = "The local Corvanta sidecar can only be launched inside the Corvanta Desktop shell.";

/** Where the server listens when its status does not say. */
export const DEFAULT_LOCAL_URL = "http://localhost:15419";
export const STATUS_POLL_INTERVAL_MS = 1500;

/**
 * The frame address for a healthy status. The shell formats `localUrl` without
 * a trailing slash, so the path is appended as it is.
 */
export function appUrlFromStatus(status: CorvantaSidecarStatus): string {
  const base = typeof status.localUrl === "string" && status.localUrl !== "" ? status.localUrl : DEFAULT_LOCAL_URL;
  return `${base}/dashboard`;
}

function isHealthy(status: CorvantaSidecarStatus | null | undefined): status is CorvantaSidecarStatus {
  return status?.healthy === true;
}

function statusError(status: CorvantaSidecarStatus | null | undefined): string | undefined {
  const error = status?.error;
  return typeof error === "string" && error !== "" ? error : undefined;
}

/** What the root view hands to the title-bar controls and to the frame bridge. */
export interface BootState {
  appUrl: string | null;
  message: string;
  failed: boolean;
  canUseShellCommands: boolean;
  frameRef: RefObject<HTMLIFrameElement>;
  startSidecar: () => Promise<void>;
}

type BootModel = Pick<BootState, "appUrl" | "message" | "failed">;

type BootEvent =
  | { type: "starting" }
  | { type: "failed"; message: string }
  | { type: "started" | "polled"; status: CorvantaSidecarStatus | null | undefined };

const INITIAL_BOOT: BootModel = { appUrl: null, message: STARTING_MESSAGE, failed: false };

function bootTransition(model: BootModel, event: BootEvent): BootModel {
  // Ready is final: once the frame has an address, no late answer may touch
  // the (hidden) panel state either.
  if (model.appUrl !== null) return model;
  switch (event.type) {
    case "starting":
      return INITIAL_BOOT;
    case "failed":
      return { ...model, failed: true, message: event.message };
    default: {
      if (isHealthy(event.status)) return { ...model, appUrl: appUrlFromStatus(event.status) };
      const error = statusError(event.status);
      if (error !== undefined) return { ...model, failed: true, message: error };
      // A start answered before the server is up; the poll notices when it is.
      return event.type === "started" ? { ...model, message: WAITING_MESSAGE } : model;
    }
  }
}

/**
 * The boot flow of one page load: one start request at first show, a status
 * poll beside it, and a frame address that is set once by whichever healthy
 * status arrives first.
 */
export function useBootState(): BootState {
  const [canUseShellCommands] = useState(detectShellCommands);
  const [{ appUrl, message, failed }, dispatch] = useReducer(bootTransition, INITIAL_BOOT);
  const frameRef = useRef<HTMLIFrameElement>(null);

  const startSidecar = useCallback(async () => {
    if (!canUseShellCommands) {
      dispatch({ type: "failed", message: OUTSIDE_SHELL_MESSAGE });
      return;
    }
    dispatch({ type: "starting" });
    try {
      dispatch({ type: "started", status: await invoke<CorvantaSidecarStatus>("start_corvanta_sidecar") });
    } catch (error) {
      dispatch({ type: "failed", message: errorText(error) });
    }
  }, [canUseShellCommands]);

  // Layout effects: the first start and the poll begin in the same task, and
  // the render that sets the address stops the poll before it can fire again.
  // The poll does not wait for the start request: the shell answers the start
  // only when the server is up or has given up, and the poll is what notices a
  // server that became healthy in the meantime.
  useLayoutEffect(() => void startSidecar(), [startSidecar]);
  const ready = appUrl !== null;
  useLayoutEffect(() => {
    if (!canUseShellCommands || ready) return;
    const poll = setInterval(async () => {
      try {
        dispatch({ type: "polled", status: await invoke<CorvantaSidecarStatus>("corvanta_sidecar_status") });
      } catch {
        // A status query can fail while the shell is busy starting the server;
        // the next firing asks again, so a failed poll is not news for the user.
      }
    }, STATUS_POLL_INTERVAL_MS);
    return () => clearInterval(poll);
  }, [canUseShellCommands, ready]);

  return { appUrl, message, failed, canUseShellCommands, frameRef, startSidecar };
}
