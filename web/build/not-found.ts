// The document the shell serves for the not-found routes. It is plain static
// HTML with its own inline style: it must read well even when nothing else of
// the page loads.

export const NOT_FOUND_PATHS = ["404.html", "404/index.html", "_not-found/index.html"] as const;

export function notFoundDocument(): string {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>404: This page could not be found.</title>
<meta name="description" content="Private local-first Corvanta knowledge base desktop shell.">
<style>
html, body { height: 100%; margin: 0; }
body {
  display: flex;
  align-items: center;
  justify-content: center;
  background: #fff;
  color: #000;
  font-family: system-ui, -apple-system, "Segoe UI", sans-serif;
}
.not-found { display: flex; align-items: center; }
.not-found h1 {
  margin: 0 18px 0 0;
  padding: 0 18px 0 0;
  border-right: 1px solid rgba(0, 0, 0, 0.3);
  font-size: 26px;
  font-weight: 500;
  line-height: 48px;
}
.not-found h2 { margin: 0; font-size: 14px; font-weight: 400; line-height: 48px; }
@media (prefers-color-scheme: dark) {
  body { background: #000; color: #fff; }
  .not-found h1 { border-right-color: rgba(255, 255, 255, 0.3); }
}
</style>
</head>
<body>
<div class="not-found"><h1>404</h1><h2>This page could not be found.</h2></div>
</body>
</html>
`;
}
