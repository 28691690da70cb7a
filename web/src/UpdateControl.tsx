import { DownloadIcon, RefreshIcon, RotateCcwIcon } from "./icons";
import type { UpdateStatus } from "./update";

export interface UpdateControlProps {
  onInstall: () => void | Promise<void>;
  message: string | null;
  status: UpdateStatus;
  version: string | undefined;
  visible: boolean;
  /** How far the copy of the knowledge base before the install is, 0 to 100; null when none is being made. */
  backupPercent?: number | null;
}

/** The popover title, button label and tooltip for a status. */
export function updateStatusLabel(status: UpdateStatus): string {
  switch (status) {
    case "checking":
      return "Checking for updates";
    case "up-to-date":
      return "Corvanta Desktop is up to date";
    case "available":
      return "New version available";
    case "downloading":
      return "Installing update";
    case "installed":
      return "Restarting Corvanta Desktop";
    default:
      return "Update failed";
  }
}

/** The popover's second line, or null when there is none to show. */
export function updateDetailLine(status: UpdateStatus, version: string | undefined, message: string | null): string | null {
  if (status === "available") {
    return typeof version === "string" && version !== "" ? `Version ${version}` : "Ready to install";
  }
  return message === null || message === "" ? null : message;
}

function UpdateIcon({ status }: { status: UpdateStatus }) {
  switch (status) {
    case "available":
      return <DownloadIcon />;
    case "checking":
    case "downloading":
      return <RefreshIcon class="desktop-update-button-spin" />;
    default:
      return <RotateCcwIcon />;
  }
}

/**
 * The round self-update button in the title bar. Only a found update (to
 * install) and a failure (to try again) can be acted on; the other states
 * just say what is going on.
 */
export function UpdateControl({ onInstall, message, status, version, visible, backupPercent = null }: UpdateControlProps) {
  if (!visible) return null;
  const label = updateStatusLabel(status);
  const detail = updateDetailLine(status, version, message);
  return (
    <div class="desktop-update-control" data-update-status={status} role="status">
      <button
        type="button"
        class="desktop-update-button"
        aria-label={label}
        title={label}
        disabled={status !== "available" && status !== "error"}
        onClick={() => void onInstall()}
      >
        <UpdateIcon status={status} />
      </button>
      <div class="desktop-update-popover">
        <div class="desktop-update-popover-title">{label}</div>
        {detail !== null && <div class="desktop-update-popover-meta">{detail}</div>}
        {status === "downloading" && backupPercent !== null && (
          <progress
            class="desktop-update-progress"
            max={100}
            value={backupPercent}
            aria-label="Copy of your knowledge base"
            aria-valuetext={`${backupPercent}%`}
          />
        )}
      </div>
    </div>
  );
}
