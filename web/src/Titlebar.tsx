import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { CloseIcon, MaximizeIcon, MinimizeIcon } from "./icons";
import type { WindowAction } from "./facilities/window";

export type TitlebarPlatform = "macos" | "custom";

/**
 * macOS draws its own window buttons over the bar, so there the page leaves
 * room for them instead of drawing its own.
 */
export function detectTitlebarPlatform(platform: string, userAgent: string): TitlebarPlatform {
  const mac =
    platform.toLowerCase().includes("mac") || userAgent.includes("Macintosh") || userAgent.includes("Mac OS");
  return mac ? "macos" : "custom";
}

function runWindowAction(action: WindowAction): void {
  // The window facility is only needed once the user presses a button.
  import("./facilities/window").then(
    (facility) => facility.runWindowAction(action),
    () => {
      // A missing chunk means there is no window to act on either; stay silent
      // like every other window-request failure.
    },
  );
}

const WINDOW_CONTROLS: ReadonlyArray<{
  action: WindowAction;
  label: string;
  tooltip: string;
  icon: typeof MinimizeIcon;
  extraClass?: string;
}> = [
  { action: "minimize", label: "Minimize window", tooltip: "Minimize", icon: MinimizeIcon },
  { action: "toggleMaximize", label: "Maximize window", tooltip: "Maximize", icon: MaximizeIcon },
  {
    action: "close",
    label: "Close window",
    tooltip: "Close",
    icon: CloseIcon,
    extraClass: "desktop-window-control-button-close",
  },
];

export interface TitlebarProps {
  actions?: ComponentChildren;
}

/**
 * The window's own title bar. The shell moves the window when the marked bar
 * itself is pressed; the brand lets presses through to it, while the action
 * area and the buttons catch them.
 */
export function Titlebar({ actions }: TitlebarProps) {
  // Undecided until first shown, which is also how the static document draws
  // the bar: brand only, no padding and no buttons.
  const [platform, setPlatform] = useState<TitlebarPlatform | null>(null);

  useEffect(() => {
    setPlatform(detectTitlebarPlatform(navigator.platform ?? "", navigator.userAgent ?? ""));
  }, []);

  const brandClass =
    platform === "macos" ? "desktop-titlebar-brand desktop-titlebar-brand-macos" : "desktop-titlebar-brand";

  return (
    <header class="desktop-titlebar-bar" data-corvanta-drag-region="true">
      <div class={brandClass}>
        Corvanta
        <span class="desktop-titlebar-brand-local">Local</span>
      </div>
      {actions !== undefined && <div class="desktop-titlebar-actions">{actions}</div>}
      {platform === "custom" && (
        <div class="desktop-window-controls" role="toolbar" aria-label="Window controls">
          {WINDOW_CONTROLS.map(({ action, label, tooltip, icon: ControlIcon, extraClass }) => (
            <button
              key={action}
              type="button"
              class={extraClass ? `desktop-window-control-button ${extraClass}` : "desktop-window-control-button"}
              aria-label={label}
              title={tooltip}
              onClick={() => runWindowAction(action)}
            >
              <ControlIcon />
            </button>
          ))}
        </div>
      )}
    </header>
  );
}
