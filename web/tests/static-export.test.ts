// @vitest-environment node
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { JSDOM } from "jsdom";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { dropCrossoriginAttributes, injectBootMarkup } from "../build/static-export";

const webDir = fileURLToPath(new URL("..", import.meta.url));

describe("document helpers", () => {
  it.each([
    ['<script type="module" crossorigin src="/assets/a.js"></script>', '<script type="module" src="/assets/a.js"></script>'],
    ['<link rel="stylesheet" crossorigin href="/assets/a.css">', '<link rel="stylesheet" href="/assets/a.css">'],
    ['<link rel="modulepreload" crossorigin="anonymous" href="/a.js">', '<link rel="modulepreload" href="/a.js">'],
    ['<p>crossorigin stays in text</p>', '<p>crossorigin stays in text</p>'],
  ])("drops crossorigin from %s", (html, expected) => {
    expect(dropCrossoriginAttributes(html)).toBe(expected);
  });

  it("refuses a document without the markup placeholder", () => {
    expect(() => injectBootMarkup("<div id=root></div>", "<p>x</p>")).toThrow(/placeholder/);
    // Replacement patterns in the markup are taken literally.
    expect(injectBootMarkup("<!--boot-markup-->", "$& $1")).toBe("$& $1");
  });
});

describe("static export", () => {
  let outDir: string;

  beforeAll(async () => {
    outDir = await mkdtemp(path.join(tmpdir(), "corvanta-page-"));
    await build({
      root: webDir,
      configFile: path.join(webDir, "vite.config.ts"),
      logLevel: "silent",
      build: { outDir, emptyOutDir: true },
    });
  }, 120_000);

  afterAll(async () => {
    if (outDir) await rm(outDir, { recursive: true, force: true });
  });

  const read = (key: string) => readFile(path.join(outDir, key), "utf8");

  it("has a boot document that paints the starting panel before any script runs", async () => {
    const { document } = new JSDOM(await read("index.html")).window;
    expect(document.documentElement.lang).toBe("en");
    expect(document.querySelector("meta[charset]")?.getAttribute("charset")).toBe("UTF-8");
    expect(document.querySelector('meta[name="viewport"]')?.getAttribute("content")).toBe(
      "width=device-width, initial-scale=1",
    );
    expect(document.title).toBe("Corvanta Desktop");
    expect(document.querySelector('meta[name="description"]')?.getAttribute("content")).toBe(
      "Private local-first Corvanta knowledge base desktop shell.",
    );

    const root = document.getElementById("root")!;
    expect(root.querySelector(".desktop-titlebar-bar .desktop-titlebar-brand-local")?.textContent).toBe("Local");
    expect(root.querySelector(".desktop-window-controls, .desktop-update-control")).toBeNull();
    expect(root.querySelector(".boot-panel svg.spin")).not.toBeNull();
    expect(root.querySelector(".boot-panel h2")?.textContent).toBe("Starting Corvanta");
    expect(root.querySelector(".boot-panel p")?.textContent).toBe("Starting local Corvanta...");
  });

  it("links its style sheet and script from the root of the shell's scheme", async () => {
    const { document } = new JSDOM(await read("index.html")).window;
    const sheet = document.querySelector<HTMLLinkElement>('head link[rel="stylesheet"]')!;
    const script = document.querySelector<HTMLScriptElement>('head script[type="module"]')!;
    for (const [element, url] of [
      [sheet, sheet.getAttribute("href")!],
      [script, script.getAttribute("src")!],
    ] as const) {
      expect(url).toMatch(/^\/assets\/[^/]+$/);
      expect(element.hasAttribute("crossorigin")).toBe(false);
      await expect(read(url)).resolves.toBeTruthy();
    }
    const css = await read(sheet.getAttribute("href")!);
    expect(css).toContain("--desktop-titlebar-height:38px");
    expect(css).toContain(".boot-panel");

    // The facility modules are separate chunks that load on first use.
    const entry = await read(script.getAttribute("src")!);
    const chunks = await readdir(path.join(outDir, "assets"));
    const all = await Promise.all(chunks.map((name) => read(`assets/${name}`)));
    for (const command of [
      "plugin:autostart|is_enabled",
      "plugin:window|minimize",
      "plugin:updater|check",
      "corvanta://desktop-menu-action",
      "plugin:opener|open_url",
      "plugin:deep-link|get_current",
    ]) {
      expect(entry).not.toContain(command);
      expect(all.some((text) => text.includes(command))).toBe(true);
    }
  });

  it.each(["404.html", "404/index.html", "_not-found/index.html"])("serves the not-found document as %s", async (key) => {
    const { document } = new JSDOM(await read(key)).window;
    expect(document.title).toBe("404: This page could not be found.");
    expect(document.querySelector("h1")?.textContent).toBe("404");
    expect(document.body.textContent).toContain("This page could not be found.");
    expect(document.querySelector("style")?.textContent).toContain("prefers-color-scheme: dark");
  });
});
