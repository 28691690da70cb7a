import type { CorvantaSidecarStatus } from "../boot";
import { listen } from "../shell";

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
