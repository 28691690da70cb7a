import type { RefObject } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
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

/**
 * The boot flow of one page load: one start request at first show, a status
 * poll beside it, and a frame address that is set once by whichever healthy
 * status arrives first.
 */
export function useBootState(): BootState {
  const [canUseShellCommands] = useState(detectShellCommands);
  const [appUrl, setAppUrl] = useState<string | null>(null);
  const [message, setMessage] = useState(STARTING_MESSAGE);
  const [failed, setFailed] = useState(false);
  const frameRef = useRef<HTMLIFrameElement>(null);

  // Answers arrive as later events, so the handlers read these refs rather
  // than state captured when the request was sent.
  const appUrlRef = useRef<string | null>(null);
  const firstStartRef = useRef(false);
  const pollRef = useRef<ReturnType<typeof setInterval> | null>(null);
  const liveRef = useRef(true);

  // Ready is final: once the frame has an address, no late answer may touch
  // the (hidden) panel state either.
  const settled = () => !liveRef.current || appUrlRef.current !== null;

  const stopPoll = useCallback(() => {
    if (pollRef.current !== null) {
      clearInterval(pollRef.current);
      pollRef.current = null;
    }
  }, []);

  const showFrame = useCallback(
    (status: CorvantaSidecarStatus) => {
      if (settled()) return;
      const url = appUrlFromStatus(status);
      appUrlRef.current = url;
      stopPoll();
      setAppUrl(url);
    },
    [stopPoll],
  );

  const showFailure = useCallback((text: string) => {
    if (settled()) return;
    setFailed(true);
    setMessage(text);
  }, []);

  const startSidecar = useCallback(async () => {
    if (!canUseShellCommands) {
      showFailure(OUTSIDE_SHELL_MESSAGE);
      return;
    }
    setFailed(false);
    setMessage(STARTING_MESSAGE);
    try {
      const status = await invoke<CorvantaSidecarStatus>("start_corvanta_sidecar");
      if (isHealthy(status)) {
        showFrame(status);
        return;
      }
      const error = statusError(status);
      if (error !== undefined) {
        showFailure(error);
      } else if (!settled()) {
        setMessage(WAITING_MESSAGE);
      }
    } catch (error) {
      showFailure(errorText(error));
    }
  }, [canUseShellCommands, showFrame, showFailure]);

  const pollStatus = useCallback(async () => {
    try {
      const status = await invoke<CorvantaSidecarStatus>("corvanta_sidecar_status");
      if (isHealthy(status)) {
        showFrame(status);
        return;
      }
      const error = statusError(status);
      if (error !== undefined) showFailure(error);
    } catch {
      // A status query can fail while the shell is busy starting the server;
      // the next firing asks again, so a failed poll is not news for the user.
    }
  }, [showFrame, showFailure]);

  useEffect(() => {
    liveRef.current = true;
    if (!firstStartRef.current) {
      firstStartRef.current = true;
      if (canUseShellCommands) {
        // The poll does not wait for the start request: the shell answers the
        // start only when the server is up or has given up, and the poll is
        // what notices a server that became healthy in the meantime.
        pollRef.current = setInterval(() => void pollStatus(), STATUS_POLL_INTERVAL_MS);
      }
      void startSidecar();
    }
    return () => {
      liveRef.current = false;
      stopPoll();
    };
  }, [canUseShellCommands, pollStatus, startSidecar, stopPoll]);

  return { appUrl, message, failed, canUseShellCommands, frameRef, startSidecar };
}
