import { useEffect, useState } from "preact/hooks";
import { AutostartControl } from "./AutostartControl";
import { LoaderIcon, RefreshIcon, WarningIcon } from "./icons";
import { Titlebar } from "./Titlebar";
import { UpdateControl } from "./UpdateControl";
import { useBootState, type BootState } from "./boot";
import { corvantaCopyBeforeUpdate } from "./facilities/sidecar";
import { useEmbeddedAppBridge } from "./bridge";
import { useUpdateState } from "./update";
import { LOG_PREFIX } from "./shell";

/** The sandbox of the framed server interface; it needs its own origin's storage and scripts. */
export const FRAME_SANDBOX = "allow-same-origin allow-scripts allow-forms allow-popups allow-modals allow-downloads";

/** The failure panel's line about the copy an update kept, for a start that fails after an update. */
export function copyBeforeUpdateLine(copy: { folder: string; version: string }): string {
  return `A copy of your knowledge base from before the update (version ${copy.version}) is kept in ${copy.folder}`;
}

/**
 * While the start has failed: the line naming the copy of the knowledge base
 * from before the update, when there is one. Asked afresh at each failure.
 */
function useCopyBeforeUpdateLine(failed: boolean, canUseShellCommands: boolean): string | null {
  const [line, setLine] = useState<string | null>(null);
  useEffect(() => {
    if (!failed || !canUseShellCommands) return;
    let current = true;
    corvantaCopyBeforeUpdate().then(
      (copy) => {
        if (current) setLine(copy === null ? null : copyBeforeUpdateLine(copy));
      },
      (error: unknown) => console.warn(`${LOG_PREFIX} Could not look for the copy from before the update`, error),
    );
    return () => {
      current = false;
    };
  }, [failed, canUseShellCommands]);
  return failed ? line : null;
}

function BootPanel({
  failed,
  message,
  startSidecar,
  copyLine,
}: Pick<BootState, "failed" | "message" | "startSidecar"> & { copyLine: string | null }) {
  return (
    <section class="desktop-content">
      <div class="boot-panel">
        {failed ? <WarningIcon size={30} /> : <LoaderIcon size={30} class="spin" />}
        <h2>{failed ? "Corvanta is not ready" : "Starting Corvanta"}</h2>
        <p>{message}</p>
        {copyLine !== null && <p class="boot-copy-line">{copyLine}</p>}
        {failed && (
          <div class="boot-actions">
            <button type="button" onClick={() => void startSidecar()}>
              <RefreshIcon size={16} />
              Retry
            </button>
          </div>
        )}
      </div>
    </section>
  );
}

/** The root view: the window frame with its title bar, and the boot panel or the server's interface. */
export function App() {
  const boot = useBootState();
  const { appUrl, canUseShellCommands, frameRef } = boot;
  const update = useUpdateState(canUseShellCommands);
  const copyLine = useCopyBeforeUpdateLine(boot.failed, canUseShellCommands);
  useEmbeddedAppBridge({ appUrl, canUseShellCommands, frameRef });

  return (
    <div class="desktop-window-frame">
      <Titlebar
        actions={
          <>
            <AutostartControl canUseShellCommands={canUseShellCommands} />
            <UpdateControl
              onInstall={update.installUpdate}
              message={update.message}
              status={update.status}
              version={update.updateVersion}
              visible={update.visible}
              backupPercent={update.backupPercent}
            />
          </>
        }
      />
      <div class="desktop-window-body">
        {appUrl !== null && (
          <iframe
            key={boot.frameLoad}
            ref={frameRef}
            class="corvanta-frame"
            title="Corvanta"
            src={appUrl}
            sandbox={FRAME_SANDBOX}
          />
        )}
        {!boot.live && (
          <BootPanel
            failed={boot.failed}
            message={boot.message}
            startSidecar={boot.startSidecar}
            copyLine={copyLine}
          />
        )}
      </div>
    </div>
  );
}
