import { listen } from "../shell";

/** What the native menu tells the page: the identifier of the activated item. */
export interface DesktopMenuPayload {
  action: string;
}

/**
 * Calls `handler` whenever the user picks "Check for Updates..." in the menu
 * bar. Resolves to the function that ends the subscription.
 */
export function onCheckForUpdatesAction(handler: () => void): Promise<() => Promise<void>> {
  return listen<DesktopMenuPayload>("corvanta://desktop-menu-action", (payload) => {
    if (payload?.action === "check_for_updates") handler();
  });
}
