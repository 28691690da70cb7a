import { AutostartControl } from "./AutostartControl";
import { LoaderIcon, RefreshIcon, WarningIcon } from "./icons";
import { Titlebar } from "./Titlebar";
import { UpdateControl } from "./UpdateControl";
import { useBootState, type BootState } from "./boot";
import { useEmbeddedAppBridge } from "./bridge";
import { useUpdateState } from "./update";

/** The sandbox of the framed server interface; it needs its own origin's storage and scripts. */
export const FRAME_SANDBOX = "allow-same-origin allow-scripts allow-forms allow-popups allow-modals allow-downloads";

function BootPanel({ failed, message, startSidecar }: Pick<BootState, "failed" | "message" | "startSidecar">) {
  return (
    <section class="desktop-content">
      <div class="boot-panel">
        {failed ? <WarningIcon size={30} /> : <LoaderIcon size={30} class="spin" />}
        <h2>{failed ? "Corvanta is not ready" : "Starting Corvanta"}</h2>
        <p>{message}</p>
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
        {!boot.live && <BootPanel failed={boot.failed} message={boot.message} startSidecar={boot.startSidecar} />}
      </div>
    </div>
  );
}
