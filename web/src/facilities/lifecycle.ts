import { invoke } from "../shell";

// The program's own commands around an update: the server must let go of its
// files before a package replaces them, and the new program only runs once the
// shell restarts into it.

/** Stops the local server; its status record is of no use here. */
export async function stopSidecar(): Promise<void> {
  await invoke("stop_corvanta_sidecar");
}

/** Asks the shell to restart the application, which ends this page. */
export async function requestRestart(): Promise<void> {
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
export async function copyBeforeUpdate(): Promise<KeptCopy | null> {
  return (await invoke<KeptCopy | null>("corvanta_copy_before_update")) ?? null;
}
