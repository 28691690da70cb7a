export interface UpdateControlProps {
  canUseShellCommands: boolean;
}

/**
 * Place of the self-update button in the title bar, right after the
 * launch-at-login switch. Self-update is not built yet, so there is nothing
 * to show; the root view already passes it what it will need.
 */
export function UpdateControl(_props: UpdateControlProps) {
  return null;
}
