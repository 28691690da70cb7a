import { currentWindowLabel, invoke } from "../shell";

export type WindowAction = "minimize" | "toggleMaximize" | "close";

function windowCommand(action: WindowAction | string): string {
  switch (action) {
    case "minimize":
      return "plugin:window|minimize";
    case "toggleMaximize":
      return "plugin:window|toggle_maximize";
    default:
      // Anything unexpected closes, like the close button: a control that does
      // nothing at all would be the worse surprise.
      return "plugin:window|close";
  }
}

/**
 * Asks the shell to minimize, maximize/restore or close the current window.
 * Nothing the user could act on follows from a refused window request, so a
 * failure is dropped here on purpose.
 */
export async function runWindowAction(action: WindowAction): Promise<void> {
  try {
    await invoke(windowCommand(action), { label: currentWindowLabel() });
  } catch {
    // Deliberately silent, see above.
  }
}
