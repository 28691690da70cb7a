// The one place that knows how the page reaches the native shell. Every other
// module goes through these helpers, so a page opened in a plain browser (where
// the bridge is absent) fails in one predictable way instead of many.

/** The command bridge that the desktop shell injects before any page script runs. */
export interface CorvantaShell {
  /** Label of the window this page lives in ("main"). */
  readonly label: string;
  /** Runs a shell command; rejects with the shell's error text. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes to a shell event; resolves to a function that removes the subscription. */
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => Promise<void>>;
  /** A streaming channel; pass an instance in `invoke` arguments, messages arrive in order. */
  Channel: new <T = unknown>(onmessage: (message: T) => void) => object;
}

declare global {
  interface Window {
    __CORVANTA_SHELL__?: CorvantaShell;
  }
}

/** Prefix of every console line the page writes. */
export const LOG_PREFIX = "[corvanta-desktop]";

/** The label the shell gives the page's window when it does not say otherwise. */
const MAIN_WINDOW_LABEL = "main";

/** The injected bridge, or undefined outside the desktop shell (and during the build-time render). */
export function shellBridge(): CorvantaShell | undefined {
  return typeof window === "undefined" ? undefined : window.__CORVANTA_SHELL__;
}

/** True when the page runs inside the desktop shell. Read it once at start-up and keep it. */
export function detectShellCommands(): boolean {
  return shellBridge() !== undefined;
}

/** The current window's label, as the shell announced it. */
export function currentWindowLabel(): string {
  return shellBridge()?.label ?? MAIN_WINDOW_LABEL;
}

/**
 * Invokes a shell command. Outside the shell, and when the bridge itself throws,
 * the answer is a rejection like any other command failure, so callers need only
 * one error path.
 */
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = shellBridge();
  if (!bridge) {
    return Promise.reject(new Error(`The desktop shell is not available to run ${command}`));
  }
  try {
    return bridge.invoke<T>(command, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Subscribes to a shell event; see `invoke` for the failure rule. */
export function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => Promise<void>> {
  const bridge = shellBridge();
  if (!bridge) {
    return Promise.reject(new Error(`The desktop shell is not available to listen for ${event}`));
  }
  try {
    return bridge.listen<T>(event, handler);
  } catch (error) {
    return Promise.reject(error);
  }
}

/**
 * One subscription to a shell event, held until the page lets go of it. The
 * shell may confirm a subscription after that; it is removed at once then.
 */
export class HeldSubscription {
  released = false;
  #remove: (() => Promise<void>) | null = null;

  /** Takes the function that ends the subscription, as the shell's confirmation hands it over. */
  hold(remove: () => Promise<void>): void {
    if (this.released) removeQuietly(remove);
    else this.#remove = remove;
  }

  release(): void {
    this.released = true;
    if (this.#remove !== null) removeQuietly(this.#remove);
    this.#remove = null;
  }
}

function removeQuietly(remove: () => Promise<void>): void {
  remove().catch(() => {
    // The page is going away; a subscription the shell cannot find is gone anyway.
  });
}

/** Creates a streaming channel for commands that report progress. */
export function createChannel<T>(onmessage: (message: T) => void): object {
  const bridge = shellBridge();
  if (!bridge) {
    throw new Error("The desktop shell is not available to open a channel");
  }
  return new bridge.Channel<T>(onmessage);
}

/**
 * The text to show for a failure: the message of an error object, otherwise the
 * rejected value itself as text. The shell rejects with plain strings, which
 * must reach the user unchanged.
 */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
