import { useEffect, useState } from "preact/hooks";
import { LOG_PREFIX } from "./shell";
import type { DownloadEvent, Update } from "./facilities/updater";

export type UpdateStatus = "idle" | "checking" | "up-to-date" | "available" | "downloading" | "installed" | "error";

export const UP_TO_DATE_MESSAGE = "Corvanta Desktop is up to date.";
export const CHECK_FAILED_MESSAGE = "Update check failed. Try again after reopening Corvanta Desktop.";
export const DOWNLOADING_MESSAGE = "Downloading and installing update...";
export const RESTARTING_MESSAGE = "Restarting Corvanta Desktop...";
export const INSTALL_FAILED_MESSAGE = "Update failed. Retry, or reopen Corvanta Desktop and check again.";

export const FIRST_CHECK_DELAY_MS = 15_000;
/** Hourly checks are counted from page start, not from the last check. */
export const CHECK_INTERVAL_MS = 3_600_000;
/** How long an "up to date" or "failed" notice stays before the control hides again. */
export const NOTICE_RESET_MS = 5_000;

// The shell's updater, its menu event and the program's restart are only
// needed once the first check runs, so they stay out of the first paint.
const loadUpdater = () => import("./facilities/updater");
const loadLifecycle = () => import("./facilities/lifecycle");
const loadMenu = () => import("./facilities/menu");

/** What the control shows; published after every change. */
export interface UpdateSnapshot {
  status: UpdateStatus;
  message: string | null;
  manualCheck: boolean;
  updateVersion: string | undefined;
}

export const INITIAL_UPDATE_SNAPSHOT: UpdateSnapshot = {
  status: "idle",
  message: null,
  manualCheck: false,
  updateVersion: undefined,
};

export interface UpdateFlow {
  checkForUpdates(options?: { manual?: boolean }): Promise<void>;
  installUpdate(): Promise<void>;
  /** The menu's "Check for Updates...": installs a found update, otherwise checks. */
  onCheckForUpdates(): void;
  /** Starts the check schedule and the menu subscription; returns what ends them for good. */
  start(): () => void;
}

/**
 * The self-update flow of one page load. Timers, menu events and shell answers
 * all arrive later than the code that asked for them, so every step reads the
 * state as it is now (`latestStatus` and friends below), never a copy taken
 * when the step was set up.
 */
export function createUpdateFlow(
  canUseShellCommands: boolean,
  publish: (snapshot: UpdateSnapshot) => void,
): UpdateFlow {
  const state = {
    latestStatus: "idle" as UpdateStatus,
    message: null as string | null,
    manualCheck: false,
    pendingUpdate: null as Update | null,
    // Set while a found update waits or is being installed: there is nothing
    // new a check could tell then.
    updateKnown: false,
  };
  let live = true;
  let resetTimer: ReturnType<typeof setTimeout> | null = null;

  function setStatus(status: UpdateStatus, message: string | null): void {
    if (!live) return;
    state.latestStatus = status;
    state.message = message;
    if (resetTimer !== null) {
      clearTimeout(resetTimer);
      resetTimer = null;
    }
    if (status === "up-to-date" || status === "error") {
      resetTimer = setTimeout(() => {
        resetTimer = null;
        state.manualCheck = false;
        setStatus("idle", null);
      }, NOTICE_RESET_MS);
    }
    publish({
      status,
      message,
      manualCheck: state.manualCheck,
      updateVersion: state.pendingUpdate?.version,
    });
  }

  function forgetUpdate(): void {
    state.updateKnown = false;
    state.pendingUpdate = null;
  }

  async function checkForUpdates(options?: { manual?: boolean }): Promise<void> {
    if (!canUseShellCommands || !live) return;
    if (state.updateKnown && state.latestStatus !== "error") return;
    const manual = options?.manual === true;
    state.manualCheck = manual;
    setStatus("checking", null);

    // Checks that overlap are not refused; whichever answers last decides.
    let update: Update | null;
    try {
      const updater = await loadUpdater();
      update = await updater.check();
    } catch (error) {
      console.error(`${LOG_PREFIX} Update check failed`, error);
      forgetUpdate();
      // A scheduled check that fails is not worth the user's attention.
      if (manual) setStatus("error", CHECK_FAILED_MESSAGE);
      else setStatus("idle", null);
      return;
    }
    if (update === null) {
      forgetUpdate();
      if (manual) setStatus("up-to-date", UP_TO_DATE_MESSAGE);
      else setStatus("idle", null);
      return;
    }
    state.updateKnown = true;
    state.pendingUpdate = update;
    setStatus("available", null);
  }

  async function installUpdate(): Promise<void> {
    if (!live) return;
    const update = state.pendingUpdate;
    if (update === null) {
      await checkForUpdates({ manual: true });
      return;
    }
    // The button is disabled from here on, but two presses can land before
    // the next render does that; one install at a time.
    if (state.latestStatus === "downloading" || state.latestStatus === "installed") return;
    setStatus("downloading", DOWNLOADING_MESSAGE);

    // The server must let go of its files before the package replaces them;
    // if it cannot be stopped, the installer may still manage, so try anyway.
    try {
      await (await loadLifecycle()).stopSidecar();
    } catch (error) {
      console.warn(`${LOG_PREFIX} Could not stop sidecar before update`, error);
    }

    let downloadedBytes = 0;
    let contentLength: number | null = null;
    let lastLoggedPercent = -1;
    const onEvent = (event: DownloadEvent) => {
      switch (event.event) {
        case "Started":
          downloadedBytes = 0;
          contentLength = event.data?.contentLength ?? null;
          console.info(`${LOG_PREFIX} Update download started`, { contentLength });
          return;
        case "Progress": {
          downloadedBytes += event.data?.chunkLength ?? 0;
          if (contentLength === null || contentLength <= 0) return;
          // Integer arithmetic first: 290 of 1000 bytes is 29 percent, not 28.99...
          const percent = Math.floor((downloadedBytes * 100) / contentLength);
          if (percent >= lastLoggedPercent + 10 || percent === 100) {
            lastLoggedPercent = percent;
            console.info(`${LOG_PREFIX} Update download progress`, { downloadedBytes, contentLength, percent });
          }
          return;
        }
        default:
          console.info(`${LOG_PREFIX} Update download finished`);
      }
    };

    try {
      await update.downloadAndInstall(onEvent);
      setStatus("installed", RESTARTING_MESSAGE);
      await (await loadLifecycle()).requestRestart();
    } catch (error) {
      console.error(`${LOG_PREFIX} Update install failed`, error);
      // The shell's handle may be spent; the next check asks for a fresh one.
      forgetUpdate();
      setStatus("error", INSTALL_FAILED_MESSAGE);
    }
  }

  function onCheckForUpdates(): void {
    if (state.latestStatus === "available") void installUpdate();
    else void checkForUpdates({ manual: true });
  }

  function start(): () => void {
    live = true;
    if (!canUseShellCommands) {
      return () => {
        live = false;
      };
    }
    const firstCheck = setTimeout(() => void checkForUpdates(), FIRST_CHECK_DELAY_MS);
    const hourlyCheck = setInterval(() => void checkForUpdates(), CHECK_INTERVAL_MS);

    let released = false;
    let unlisten: (() => Promise<void>) | null = null;
    const removeQuietly = (remove: () => Promise<void>) => {
      remove().catch(() => {
        // The page is going away; a subscription the shell cannot find is gone anyway.
      });
    };
    loadMenu()
      .then((menu) =>
        menu.onCheckForUpdatesAction(() => {
          if (!released) onCheckForUpdates();
        }),
      )
      .then(
        (remove) => {
          // The shell may confirm the subscription after the page let go of it.
          if (released) removeQuietly(remove);
          else unlisten = remove;
        },
        (error: unknown) => console.error(`${LOG_PREFIX} Could not subscribe to desktop menu actions`, error),
      );

    return () => {
      released = true;
      live = false;
      clearTimeout(firstCheck);
      clearInterval(hourlyCheck);
      if (resetTimer !== null) {
        clearTimeout(resetTimer);
        resetTimer = null;
      }
      if (unlisten !== null) removeQuietly(unlisten);
      unlisten = null;
    };
  }

  return { checkForUpdates, installUpdate, onCheckForUpdates, start };
}

/** The control shows only when there is something to tell; quiet scheduled checks stay invisible. */
export function isUpdateControlVisible({ status, manualCheck }: Pick<UpdateSnapshot, "status" | "manualCheck">): boolean {
  switch (status) {
    case "checking":
    case "up-to-date":
      return manualCheck;
    case "available":
    case "downloading":
    case "installed":
    case "error":
      return true;
    default:
      return false;
  }
}

/** What the root view hands to the update control. */
export interface UpdateState {
  installUpdate: () => Promise<void>;
  status: UpdateStatus;
  message: string | null;
  updateVersion: string | undefined;
  visible: boolean;
}

/** The update state of the page's root view, for the life of the page. */
export function useUpdateState(canUseShellCommands: boolean): UpdateState {
  const [snapshot, setSnapshot] = useState(INITIAL_UPDATE_SNAPSHOT);
  // Whether the shell is there is decided once per page, so one flow serves the whole page life.
  const [flow] = useState(() => createUpdateFlow(canUseShellCommands, setSnapshot));
  useEffect(() => flow.start(), [flow]);
  return {
    installUpdate: flow.installUpdate,
    status: snapshot.status,
    message: snapshot.message,
    updateVersion: snapshot.updateVersion,
    visible: isUpdateControlVisible(snapshot),
  };
}
