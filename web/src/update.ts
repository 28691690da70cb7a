import { useEffect, useState } from "preact/hooks";
import { errorText, HeldSubscription, LOG_PREFIX } from "./shell";
import { requestDesktopRestart, stopCorvantaSidecar } from "./facilities/sidecar";
import type { DownloadEvent, Update } from "./facilities/updater";

export type UpdateStatus = "idle" | "checking" | "up-to-date" | "available" | "downloading" | "installed" | "error";

export const UP_TO_DATE_MESSAGE = "Corvanta Desktop is up to date.";
export const CHECK_FAILED_MESSAGE = "Update check failed. Try again after reopening Corvanta Desktop.";
export const DOWNLOADING_MESSAGE = "Downloading and installing update...";
export const RESTARTING_MESSAGE = "Restarting Corvanta Desktop...";
export const INSTALL_FAILED_MESSAGE = "Update failed. Retry, or reopen Corvanta Desktop and check again.";
export const BACKUP_MESSAGE = "Keeping a copy of your knowledge base...";

export const FIRST_CHECK_DELAY_MS = 15_000;
/** Hourly checks are counted from page start, not from the last check. */
export const CHECK_INTERVAL_MS = 3_600_000;
/** How long an "up to date" or "failed" notice stays before the control hides again. */
export const NOTICE_RESET_MS = 5_000;

// The shell's updater and its menu event are only needed once the first check
// runs, so they stay out of the first paint.
const loadUpdater = () => import("./facilities/updater");
const loadMenu = () => import("./facilities/menu");

/** What the control shows; published after every change. */
export interface UpdateSnapshot {
  status: UpdateStatus;
  message: string | null;
  manualCheck: boolean;
  updateVersion: string | undefined;
  /** While the copy of the knowledge base is made before the install: how far it is, 0 to 100. */
  backupPercent: number | null;
}

export const INITIAL_UPDATE_SNAPSHOT: UpdateSnapshot = {
  status: "idle",
  message: null,
  manualCheck: false,
  updateVersion: undefined,
  backupPercent: null,
};

export interface UpdateFlow {
  checkForUpdates(options?: { manual?: boolean }): Promise<void>;
  installUpdate(): Promise<void>;
  /** The menu's "Check for Updates...": installs a found update, otherwise checks. */
  onCheckForUpdates(): void;
  /** Starts the check schedule and the menu subscription; returns what ends them for good. */
  start(): () => void;
}

/** Everything the flow knows: what the control shows, and the update found. */
interface UpdateModel {
  status: UpdateStatus;
  message: string | null;
  manualCheck: boolean;
  backupPercent: number | null;
  pendingUpdate: Update | null;
  // Set while a found update waits or is being installed: there is nothing
  // new a check could tell then.
  updateKnown: boolean;
}

const INITIAL_MODEL: UpdateModel = { ...INITIAL_UPDATE_SNAPSHOT, pendingUpdate: null, updateKnown: false };

/** What can happen: the requests first, then the answers to the work they start. */
type UpdateEvent =
  | { type: "check"; manual: boolean }
  | { type: "install" }
  | { type: "menu" }
  | { type: "checked"; manual: boolean; update: Update | null }
  | { type: "check-failed"; manual: boolean }
  | { type: "backup-progress"; percent: number }
  | { type: "backup-finished" }
  | { type: "installed" }
  | { type: "install-failed"; reason: string | null }
  | { type: "notice-expired" };

/** The shell work a transition starts; its outcome comes back as one of the answers above. */
type UpdateWork = { type: "check"; manual: boolean } | { type: "install"; update: Update };

interface UpdateStep {
  model: UpdateModel;
  work: UpdateWork | null;
}

const FORGET_UPDATE = { updateKnown: false, pendingUpdate: null } as const;

/**
 * What a check that brings no update shows: a manual one tells the user, a
 * scheduled one (found nothing, or failed) is not worth the user's attention.
 */
function checkNotice(manual: boolean, status: UpdateStatus, message: string): Pick<UpdateModel, "status" | "message"> {
  return manual ? { status, message } : { status: "idle", message: null };
}

/** How the flow moves; null where the current state refuses a request, which then changes nothing. */
function transition(model: UpdateModel, event: UpdateEvent): UpdateStep | null {
  const to = (change: Partial<UpdateModel>, work: UpdateWork | null = null): UpdateStep => ({
    model: { ...model, ...change },
    work,
  });
  switch (event.type) {
    case "check":
      if (model.updateKnown && model.status !== "error") return null;
      // Checks that overlap are not refused; whichever answers last decides.
      return to({ status: "checking", message: null, manualCheck: event.manual }, event);
    case "install":
      if (model.pendingUpdate === null) return transition(model, { type: "check", manual: true });
      // The button is disabled from here on, but two presses can land before
      // the next render does that; one install at a time.
      if (model.status === "downloading" || model.status === "installed") return null;
      return to(
        { status: "downloading", message: DOWNLOADING_MESSAGE },
        { type: "install", update: model.pendingUpdate },
      );
    case "menu":
      return transition(model, model.status === "available" ? { type: "install" } : { type: "check", manual: true });
    case "checked":
      if (event.update !== null) {
        return to({ status: "available", message: null, updateKnown: true, pendingUpdate: event.update });
      }
      return to({ ...FORGET_UPDATE, ...checkNotice(event.manual, "up-to-date", UP_TO_DATE_MESSAGE) });
    case "check-failed":
      return to({ ...FORGET_UPDATE, ...checkNotice(event.manual, "error", CHECK_FAILED_MESSAGE) });
    case "backup-progress":
      if (model.status !== "downloading") return null;
      return to({ message: BACKUP_MESSAGE, backupPercent: event.percent });
    case "backup-finished":
      if (model.status !== "downloading") return null;
      return to({ message: DOWNLOADING_MESSAGE, backupPercent: null });
    case "installed":
      return to({ status: "installed", message: RESTARTING_MESSAGE, backupPercent: null });
    case "install-failed":
      // The shell's handle may be spent; the next check asks for a fresh one.
      return to({
        ...FORGET_UPDATE,
        status: "error",
        message: event.reason ?? INSTALL_FAILED_MESSAGE,
        backupPercent: null,
      });
    case "notice-expired":
      return to({ status: "idle", message: null, manualCheck: false });
  }
}

/** Logs a download's start, its progress in steps of ten percent or more, and its end. */
function downloadLogger(): (event: DownloadEvent) => void {
  let downloadedBytes = 0;
  let contentLength: number | null = null;
  let lastLoggedPercent = -1;
  return (event) => {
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
      case "Finished":
        console.info(`${LOG_PREFIX} Update download finished`);
        return;
      default:
        return;
    }
  };
}

/**
 * Between the verified download and the install the program checks that no
 * server runs and keeps a copy of the knowledge base. Its refusals (a server
 * still running, too little space, a copy that failed with the system's text)
 * are written for the user and all speak of that copy, so they are shown as
 * they are; any other failure gets the general text. The answer can overtake
 * the channel's last events, so the text decides, not the events seen.
 */
function copyRefusal(text: string): string | null {
  return text.includes("copy of your knowledge base") ? text : null;
}

/** The percent of a copy's progress event; whole numbers, 100 only once complete. */
function backupPercent(copiedBytes: number, totalBytes: number): number {
  if (totalBytes <= 0) return copiedBytes >= totalBytes ? 100 : 0;
  return Math.min(100, Math.floor((copiedBytes * 100) / totalBytes));
}

/**
 * The self-update flow of one page load: `transition` decides every move, and
 * this runs the shell work and the timers around it. Timers, menu events and
 * shell answers all arrive later than the code that asked for them, so each
 * is an event applied to the state as it is then.
 */
export function createUpdateFlow(
  canUseShellCommands: boolean,
  publish: (snapshot: UpdateSnapshot) => void,
): UpdateFlow {
  let model = INITIAL_MODEL;
  let live = true;
  let noticeTimer: ReturnType<typeof setTimeout> | undefined;

  /** Applies an event; returns the work it starts (null when refused, or once the flow has stopped). */
  function apply(event: UpdateEvent): UpdateWork | null {
    if (!canUseShellCommands || !live) return null;
    const step = transition(model, event);
    if (step === null) return null;
    model = step.model;
    // A notice stays for its time from its last change; any change starts that over.
    clearTimeout(noticeTimer);
    if (model.status === "up-to-date" || model.status === "error") {
      noticeTimer = setTimeout(() => apply({ type: "notice-expired" }), NOTICE_RESET_MS);
    }
    publish({
      status: model.status,
      message: model.message,
      manualCheck: model.manualCheck,
      updateVersion: model.pendingUpdate?.version,
      backupPercent: model.backupPercent,
    });
    return step.work;
  }

  /** Applies an event and runs the work it starts; settles when that work is done. */
  async function send(event: UpdateEvent): Promise<void> {
    const work = apply(event);
    if (work?.type === "check") await check(work.manual);
    else if (work?.type === "install") await install(work.update);
  }

  async function check(manual: boolean): Promise<void> {
    let update: Update | null;
    try {
      update = await (await loadUpdater()).check();
    } catch (error) {
      console.error(`${LOG_PREFIX} Update check failed`, error);
      apply({ type: "check-failed", manual });
      return;
    }
    apply({ type: "checked", manual, update });
  }

  async function install(update: Update): Promise<void> {
    // The server must let go of its files before the package replaces them;
    // if it cannot be stopped, the installer may still manage, so try anyway.
    try {
      await stopCorvantaSidecar();
    } catch (error) {
      console.warn(`${LOG_PREFIX} Could not stop sidecar before update`, error);
    }
    const logDownload = downloadLogger();
    const onEvent = (event: DownloadEvent) => {
      logDownload(event);
      switch (event.event) {
        case "BackupStarted":
          console.info(`${LOG_PREFIX} Knowledge base copy started`, { totalBytes: event.data.totalBytes });
          return;
        case "BackupProgress":
          apply({ type: "backup-progress", percent: backupPercent(event.data.copiedBytes, event.data.totalBytes) });
          return;
        case "BackupFinished":
          console.info(`${LOG_PREFIX} Knowledge base copy finished`, { folder: event.data.folder });
          apply({ type: "backup-finished" });
          return;
        default:
          return;
      }
    };
    try {
      await update.downloadAndInstall(onEvent);
    } catch (error) {
      console.error(`${LOG_PREFIX} Update install failed`, error);
      apply({ type: "install-failed", reason: copyRefusal(errorText(error)) });
      return;
    }
    try {
      apply({ type: "installed" });
      await requestDesktopRestart();
    } catch (error) {
      console.error(`${LOG_PREFIX} Update install failed`, error);
      apply({ type: "install-failed", reason: null });
    }
  }

  function start(): () => void {
    live = true;
    if (!canUseShellCommands) {
      return () => {
        live = false;
      };
    }
    const scheduledCheck = () => void send({ type: "check", manual: false });
    const firstCheck = setTimeout(scheduledCheck, FIRST_CHECK_DELAY_MS);
    const hourlyCheck = setInterval(scheduledCheck, CHECK_INTERVAL_MS);
    const menu = new HeldSubscription();
    loadMenu()
      .then((facility) =>
        facility.onCheckForUpdatesAction(() => {
          if (!menu.released) void send({ type: "menu" });
        }),
      )
      .then(
        (remove) => menu.hold(remove),
        (error: unknown) => console.error(`${LOG_PREFIX} Could not subscribe to desktop menu actions`, error),
      );

    return () => {
      live = false;
      clearTimeout(firstCheck);
      clearInterval(hourlyCheck);
      clearTimeout(noticeTimer);
      menu.release();
    };
  }

  return {
    checkForUpdates: (options) => send({ type: "check", manual: options?.manual === true }),
    installUpdate: () => send({ type: "install" }),
    onCheckForUpdates: () => void send({ type: "menu" }),
    start,
  };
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
  backupPercent: number | null;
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
    backupPercent: snapshot.backupPercent,
    visible: isUpdateControlVisible(snapshot),
  };
}
