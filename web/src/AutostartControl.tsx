import { useEffect, useRef, useState } from "preact/hooks";
import { PowerIcon, PowerOffIcon } from "./icons";
import { LOG_PREFIX } from "./shell";

const loadAutostart = () => import("./facilities/autostart");

export interface AutostartControlProps {
  canUseShellCommands: boolean;
}

/**
 * The round launch-at-login switch. It always shows what the shell last
 * reported, never the state a press was meant to reach, and it stays hidden
 * until the shell has answered at least once.
 */
export function AutostartControl({ canUseShellCommands }: AutostartControlProps) {
  // null: not read yet (or the first read failed), so there is nothing to show.
  const [launchAtLogin, setLaunchAtLogin] = useState<boolean | null>(null);
  const [toggleBusy, setToggleBusy] = useState(false);
  // The state flag disables the button only after the next render; the ref
  // also catches a second press that arrives before that.
  const busyRef = useRef(false);
  const liveRef = useRef(true);

  useEffect(() => {
    liveRef.current = true;
    if (canUseShellCommands) {
      loadAutostart()
        .then((autostart) => autostart.isEnabled())
        .then(
          (enabled) => {
            if (liveRef.current) setLaunchAtLogin(enabled);
          },
          (error: unknown) => console.error(`${LOG_PREFIX} Autostart state check failed`, error),
        );
    }
    return () => {
      liveRef.current = false;
    };
  }, [canUseShellCommands]);

  if (launchAtLogin === null) return null;

  const toggle = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setToggleBusy(true);
    try {
      const autostart = await loadAutostart();
      await (launchAtLogin ? autostart.disable() : autostart.enable());
      const enabled = await autostart.isEnabled();
      if (liveRef.current) setLaunchAtLogin(enabled);
    } catch (error) {
      console.error(`${LOG_PREFIX} Autostart toggle failed`, error);
    } finally {
      busyRef.current = false;
      if (liveRef.current) setToggleBusy(false);
    }
  };

  const label = launchAtLogin ? "Launch at login: on" : "Launch at login: off";
  return (
    <div class="desktop-autostart-control" data-autostart-enabled={launchAtLogin ? "true" : "false"} role="status">
      <button
        type="button"
        class="desktop-autostart-button"
        disabled={toggleBusy}
        aria-label={label}
        title={label}
        aria-pressed={launchAtLogin ? "true" : "false"}
        onClick={() => void toggle()}
      >
        {launchAtLogin ? <PowerIcon /> : <PowerOffIcon />}
      </button>
      <div class="desktop-autostart-popover">
        <div class="desktop-autostart-popover-title">Launch at login</div>
        <div class="desktop-autostart-popover-meta">
          {launchAtLogin ? "Corvanta starts when you sign in" : "Off \u2014 start Corvanta yourself"}
        </div>
      </div>
    </div>
  );
}
