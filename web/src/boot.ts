import type { RefObject } from "preact";
import { useCallback, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import {
  corvantaSidecarStatus,
  onSidecarExited,
  startCorvantaSidecar,
  type CorvantaSidecarStatus,
} from "./facilities/sidecar";
import { HeldSubscription, LOG_PREFIX, detectShellCommands, errorText } from "./shell";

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
  /** The frame shows a server that answers; when false the boot panel is shown (over the frame, once it has an address). */
  live: boolean;
  /** Counts the frame's loads at `appUrl`; a new value loads the address afresh. */
  frameLoad: number;
  canUseShellCommands: boolean;
  frameRef: RefObject<HTMLIFrameElement>;
  startSidecar: () => Promise<void>;
}

type BootModel = Pick<BootState, "appUrl" | "message" | "failed" | "live" | "frameLoad"> & {
  /** How many server exits the shell has told of. */
  exits: number;
};

/**
 * The answers to the page's own requests carry `exitsHeard`: how many exits
 * the page had been told of when it sent the request. An answer sent before
 * the latest exit may still speak of the server that died since.
 */
export type BootEvent =
  | { type: "starting" }
  | { type: "failed"; message: string; exitsHeard: number }
  | { type: "started" | "polled"; status: CorvantaSidecarStatus | null | undefined; exitsHeard: number }
  | { type: "exited"; status: CorvantaSidecarStatus | null | undefined };

export const INITIAL_BOOT: BootModel = {
  appUrl: null,
  message: STARTING_MESSAGE,
  failed: false,
  live: false,
  frameLoad: 0,
  exits: 0,
};

export function bootTransition(model: BootModel, event: BootEvent): BootModel {
  if (event.type === "exited") {
    // The shell tells of a server it watched, one that had answered healthy,
    // but that answer may not have reached the page yet: so the exit counts
    // in every state, and the failure panel shows (over the frame, if there
    // is one) whatever the page showed before.
    return {
      ...model,
      live: false,
      failed: true,
      message: statusError(event.status) ?? STARTING_MESSAGE,
      exits: model.exits + 1,
    };
  }
  // A healthy answer sent before the exit would frame a dead server, and a
  // failure sent before it would hide the exit's own message. The poll asks
  // afresh, so a server that is really up is still found.
  if (event.type !== "starting" && event.exitsHeard < model.exits) return model;
  // While the frame shows a live server no late answer may touch the
  // (hidden) panel state.
  if (model.live) return model;
  switch (event.type) {
    case "starting":
      return { ...model, failed: false, message: STARTING_MESSAGE };
    case "failed":
      return { ...model, failed: true, message: event.message };
    default: {
      if (isHealthy(event.status)) {
        // The address is set once; a server that comes back after an exit is
        // shown by loading that same address again.
        if (model.appUrl === null) return { ...model, live: true, appUrl: appUrlFromStatus(event.status) };
        return { ...model, live: true, frameLoad: model.frameLoad + 1 };
      }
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
  const [{ appUrl, message, failed, live, frameLoad }, dispatch] = useReducer(bootTransition, INITIAL_BOOT);
  const frameRef = useRef<HTMLIFrameElement>(null);
  // The exits dispatched so far, read when a request is sent; the model keeps
  // the same count, but a request cannot wait for a render to read it.
  const exitsHeard = useRef(0);

  const startSidecar = useCallback(async () => {
    if (!canUseShellCommands) {
      dispatch({ type: "failed", message: OUTSIDE_SHELL_MESSAGE, exitsHeard: exitsHeard.current });
      return;
    }
    dispatch({ type: "starting" });
    const asked = exitsHeard.current;
    try {
      const status = await startCorvantaSidecar();
      dispatch({ type: "started", status, exitsHeard: asked });
    } catch (error) {
      dispatch({ type: "failed", message: errorText(error), exitsHeard: asked });
    }
  }, [canUseShellCommands]);

  // The shell tells of a server that died under the frame. It does so once,
  // to whoever listens then, and a server can die the moment after the start
  // answered: so the subscription is sent before the start request (the shell
  // takes requests in order and adds a listener on arrival), not once there is
  // a frame, and the facility is loaded with the page rather than on demand.
  useLayoutEffect(() => {
    if (!canUseShellCommands) return;
    const exits = new HeldSubscription();
    onSidecarExited((status) => {
      if (exits.released) return;
      exitsHeard.current += 1;
      dispatch({ type: "exited", status });
    }).then(
      (remove) => exits.hold(remove),
      (error: unknown) => console.error(`${LOG_PREFIX} Could not subscribe to server exits`, error),
    );
    return () => exits.release();
  }, [canUseShellCommands]);

  // Layout effects: the first start and the poll begin in the same task, and
  // the render that sets the address stops the poll before it can fire again.
  // The poll does not wait for the start request: the shell answers the start
  // only when the server is up or has given up, and the poll is what notices a
  // server that became healthy in the meantime.
  useLayoutEffect(() => void startSidecar(), [startSidecar]);
  useLayoutEffect(() => {
    if (!canUseShellCommands || live) return;
    const poll = setInterval(async () => {
      const asked = exitsHeard.current;
      try {
        const status = await corvantaSidecarStatus();
        dispatch({ type: "polled", status, exitsHeard: asked });
      } catch {
        // A status query can fail while the shell is busy starting the server;
        // the next firing asks again, so a failed poll is not news for the user.
      }
    }, STATUS_POLL_INTERVAL_MS);
    return () => clearInterval(poll);
  }, [canUseShellCommands, live]);

  return { appUrl, message, failed, live, frameLoad, canUseShellCommands, frameRef, startSidecar };
}
