import { createServer, type Plugin, type ViteDevServer, type UserConfig } from "vite";
import { NOT_FOUND_PATHS, notFoundDocument } from "./not-found.ts";

/** Where index.html asks for the pre-rendered root view. */
export const BOOT_MARKUP_PLACEHOLDER = "<!--boot-markup-->";

/** The JSX setting shared by the page build and the build-time render. */
export const jsxOptions = {
  jsx: { runtime: "automatic", importSource: "preact" },
} satisfies UserConfig["oxc"];

type RenderModule = { renderBootMarkup: () => string };

/** Puts the rendered root view where the boot document expects it. */
export function injectBootMarkup(html: string, markup: string): string {
  if (!html.includes(BOOT_MARKUP_PLACEHOLDER)) {
    throw new Error(`index.html has no ${BOOT_MARKUP_PLACEHOLDER} placeholder for the boot markup`);
  }
  return html.replace(BOOT_MARKUP_PLACEHOLDER, () => markup);
}

/**
 * Vite marks the built script and style links `crossorigin`. For the module
 * script that changes nothing, but it would turn the render-blocking style
 * sheet into a CORS request against the shell's custom scheme, where a missed
 * header would leave the first paint unstyled. Same-origin loads need neither.
 */
export function dropCrossoriginAttributes(html: string): string {
  return html.replace(/(<(?:script|link)\b[^>]*?)\s+crossorigin(?:=(?:"[^"]*"|'[^']*'|[^\s>]+))?/g, "$1");
}

async function renderWith(server: ViteDevServer): Promise<string> {
  const module = (await server.ssrLoadModule("/src/prerender.tsx")) as RenderModule;
  return module.renderBootMarkup();
}

/** Renders the root view to HTML in a short-lived server of its own (used by the production build). */
async function renderStandalone(root: string): Promise<string> {
  const server = await createServer({
    root,
    configFile: false,
    logLevel: "error",
    appType: "custom",
    oxc: jsxOptions,
    server: { middlewareMode: true, hmr: false, ws: false },
  });
  try {
    return await renderWith(server);
  } finally {
    await server.close();
  }
}

/**
 * The static export the shell embeds: the boot document carries the
 * pre-rendered starting state (so the window shows it before any script runs),
 * and the not-found document sits under each path the shell may look it up by.
 */
export function staticExport(): Plugin {
  let devServer: ViteDevServer | undefined;
  let root = process.cwd();
  return {
    name: "corvanta-static-export",
    configResolved(config) {
      root = config.root;
    },
    configureServer(server) {
      devServer = server;
    },
    transformIndexHtml: {
      order: "pre",
      async handler(html) {
        const markup = devServer ? await renderWith(devServer) : await renderStandalone(root);
        return injectBootMarkup(html, markup);
      },
    },
    generateBundle() {
      const source = notFoundDocument();
      for (const fileName of NOT_FOUND_PATHS) {
        this.emitFile({ type: "asset", fileName, source });
      }
    },
  };
}

/** Runs after Vite has added its own tags to the built document. */
export function sameOriginAssets(): Plugin {
  return {
    name: "corvanta-same-origin-assets",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler: (html) => dropCrossoriginAttributes(html),
    },
  };
}
