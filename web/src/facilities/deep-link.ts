import { invoke, listen } from "../shell";

// Links of the application's own scheme. The shell records the link the
// application was opened with, and announces each one that reaches the
// running application later.

function urlList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((url): url is string => typeof url === "string") : [];
}

/** The links the application was last opened with; empty before the first one. */
export async function getCurrent(): Promise<string[]> {
  return urlList(await invoke<string[] | null>("plugin:deep-link|get_current"));
}

/** Calls `handler` with the links of each later opening, in the order given. */
export function onOpenUrl(handler: (urls: string[]) => void): Promise<() => Promise<void>> {
  return listen<string[]>("deep-link://new-url", (payload) => handler(urlList(payload)));
}
