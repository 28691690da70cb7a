import { renderToString } from "preact-render-to-string";
import { App } from "./App";

/**
 * The root view as it looks before any script runs: the starting panel and a
 * bar with the brand only. The build writes it into the boot document so the
 * first paint needs no script.
 */
export function renderBootMarkup(): string {
  return renderToString(<App />);
}
