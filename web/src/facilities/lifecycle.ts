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
