import { invoke, listen } from "../shell";

// The program's own commands, each named after the command it sends: the
// local server's start, status and stop, the restart into a freshly installed
// program, the copy of the knowledge base an update kept; and the event the
// shell sends when the server ends on its own. The boot flow needs them from
// the first paint, so they load with the page.

/** The part of the shell's server status record that the page reads. */
export interface CorvantaSidecarStatus {
  healthy?: boolean;
  error?: string | null;
  localUrl?: string;
}

/**
 * Starts the local server, or finds the one that runs. The shell answers once
 * the server is healthy or has given up; a failure to start is a rejection.
 */
export function startCorvantaSidecar(): Promise<CorvantaSidecarStatus | null | undefined> {
  return invoke<CorvantaSidecarStatus | null | undefined>("start_corvanta_sidecar");
}

/** The server's status as the shell sees it now. */
export function corvantaSidecarStatus(): Promise<CorvantaSidecarStatus | null | undefined> {
  return invoke<CorvantaSidecarStatus | null | undefined>("corvanta_sidecar_status");
}

/**
 * Stops the local server, so that it lets go of its files before an update
 * replaces them; its status record is of no use then.
 */
export async function stopCorvantaSidecar(): Promise<void> {
  await invoke("stop_corvanta_sidecar");
}

/** Asks the shell to restart the application into the installed update, which ends this page. */
export async function requestDesktopRestart(): Promise<void> {
  await invoke("request_desktop_restart");
}

/** A copy of the knowledge base that an update kept. */
export interface KeptCopy {
  folder: string;
  /** The version that was running when the copy was taken. */
  version: string;
  created: string;
}

/** The newest copy taken by another version than this one (the one from before the update), or null. */
export async function corvantaCopyBeforeUpdate(): Promise<KeptCopy | null> {
  return (await invoke<KeptCopy | null>("corvanta_copy_before_update")) ?? null;
}

/** Sent by the shell when the server it started ends on its own after it was healthy. */
export const SIDECAR_EXITED_EVENT = "corvanta://sidecar-exited";

/**
 * Calls `handler` with the status record of every such exit; its `error` is
 * the exit message with the tail of the server's log. Resolves to the
 * function that ends the subscription.
 */
export function onSidecarExited(handler: (status: CorvantaSidecarStatus) => void): Promise<() => Promise<void>> {
  return listen<CorvantaSidecarStatus>(SIDECAR_EXITED_EVENT, handler);
}
