import { invoke } from "../shell";

// Launch at login, as the shell's facility reports and switches it.

export async function isEnabled(): Promise<boolean> {
  return (await invoke<boolean>("plugin:autostart|is_enabled")) === true;
}

export async function enable(): Promise<void> {
  await invoke("plugin:autostart|enable");
}

export async function disable(): Promise<void> {
  await invoke("plugin:autostart|disable");
}
