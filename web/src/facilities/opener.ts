import { invoke } from "../shell";

/** Opens an address with the system's default handler (the user's browser for web links). */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}
