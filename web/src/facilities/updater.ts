import { createChannel, invoke } from "../shell";

// The shell's updater: it checks the release feed with the program's own
// version policy, verifies the package's signature and installs it. The page
// only learns whether there is an update and how its download goes.

/** The update record the shell answers a successful check with. */
export interface UpdateMetadata {
  /** The shell's handle of the update it holds for a later install. */
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: unknown;
}

/**
 * One step of a download, delivered in order over a channel; then, on the
 * same channel, the copy of the knowledge base the program keeps before it
 * installs (no "Backup" events when there is nothing to copy yet).
 */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: undefined }
  | { event: "BackupStarted"; data: { totalBytes: number } }
  | { event: "BackupProgress"; data: { copiedBytes: number; totalBytes: number } }
  | { event: "BackupFinished"; data: { folder: string | null } };

/** An update the shell offers: its version, and how to install it. */
export interface Update {
  version: string;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
}

// A feed that does not answer within this time counts as a failed check.
const CHECK_TIMEOUT_MS = 15_000;
// Installation packages are large and home connections slow.
const DOWNLOAD_TIMEOUT_MS = 900_000;

/** Asks the shell for a newer release; null when there is none. */
export async function check(): Promise<Update | null> {
  const metadata = await invoke<UpdateMetadata | null>("plugin:updater|check", { timeout: CHECK_TIMEOUT_MS });
  if (metadata === null || metadata === undefined) return null;
  return {
    version: metadata.version,
    async downloadAndInstall(onEvent) {
      await invoke("plugin:updater|download_and_install", {
        onEvent: createChannel(onEvent),
        rid: metadata.rid,
        timeout: DOWNLOAD_TIMEOUT_MS,
      });
    },
  };
}
