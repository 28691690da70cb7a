import type { ComponentChildren } from "preact";

// Line drawings on a 24-unit grid in the current text colour. The stroke is set
// on the <svg> element so that a style rule can thicken a whole icon at once
// (the round title-bar controls draw at 2.25 px).

interface IconProps {
  size?: number;
  class?: string;
}

// `name` marks which drawing it is (data-icon), for tests and style rules alike.
function Icon({ size = 24, class: className, name, children }: IconProps & { name: string; children: ComponentChildren }) {
  return (
    <svg
      data-icon={name}
      class={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

/** An open arc of three quarters of a turn; spun by the `spin` class. */
export function LoaderIcon(props: IconProps) {
  return (
    <Icon {...props} name="loader">
      <path d="M12 3a9 9 0 1 1-9 9" />
    </Icon>
  );
}

/** A triangle with an exclamation mark. */
export function WarningIcon(props: IconProps) {
  return (
    <Icon {...props} name="warning">
      <path d="M12 3.5 2.5 20h19z" />
      <path d="M12 9.5v4.5" />
      <path d="M12 17.5h.01" />
    </Icon>
  );
}

/** Two curved arrows chasing each other around a circle. */
export function RefreshIcon(props: IconProps) {
  return (
    <Icon {...props} name="refresh">
      <path d="M4 12a8 8 0 0 1 14.3-4.9" />
      <path d="M19 3v4.5h-4.5" />
      <path d="M20 12a8 8 0 0 1-14.3 4.9" />
      <path d="M5 21v-4.5h4.5" />
    </Icon>
  );
}

/** An arrow pointing down into an open tray. */
export function DownloadIcon(props: IconProps) {
  return (
    <Icon {...props} name="download">
      <path d="M12 3v12" />
      <path d="m7 10 5 5 5-5" />
      <path d="M4 15v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4" />
    </Icon>
  );
}

/** A single circular arrow turning counter-clockwise. */
export function RotateCcwIcon(props: IconProps) {
  return (
    <Icon {...props} name="rotate-ccw">
      <path d="M3 12a9 9 0 1 0 2.64-6.36L3 8.3" />
      <path d="M3 3v5.3h5.3" />
    </Icon>
  );
}

export function MinimizeIcon(props: IconProps) {
  return (
    <Icon {...props} name="minimize">
      <path d="M5 12h14" />
    </Icon>
  );
}

export function MaximizeIcon(props: IconProps) {
  return (
    <Icon {...props} name="maximize">
      <rect x="5" y="5" width="14" height="14" rx="2" />
    </Icon>
  );
}

export function CloseIcon(props: IconProps) {
  return (
    <Icon {...props} name="close">
      <path d="M6 6l12 12" />
      <path d="M18 6 6 18" />
    </Icon>
  );
}

/** A short stroke from the top centre into a circle left open at the top. */
export function PowerIcon(props: IconProps) {
  return (
    <Icon {...props} name="power">
      <path d="M12 3v8" />
      <path d="M17.14 6.87a8 8 0 1 1-10.28 0" />
    </Icon>
  );
}

/** The power sign with its circle broken by a diagonal from corner to corner. */
export function PowerOffIcon(props: IconProps) {
  return (
    <Icon {...props} name="power-off">
      <path d="M12 3v5" />
      <path d="M17.14 6.87A8 8 0 0 1 20 13" />
      <path d="M12 21a8 8 0 0 1-5.14-14.13" />
      <path d="M3 3l18 18" />
    </Icon>
  );
}
