// The packages as a user and a distribution's reviewer meet them: what the
// .deb and the .rpm hold, what the desktop's and the distributions' own
// checkers say about them, and the .deb installed for real, started, and
// removed again.
//
//   CORVANTA_E2E_DEB=<file.deb> CORVANTA_E2E_RPM=<file.rpm> e2e/run.sh <build dir> e2e/package/package.test.mjs
//
// The installed-program test needs root (dpkg -i); it refuses to touch a
// machine that has the package installed already and removes what it
// installed even when it fails.

import test from "node:test";
import assert from "node:assert/strict";
import { lstat, mkdtemp, open, readFile, readlink, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import {
  SERVER_PORT,
  createSandbox,
  isListening,
  repoRoot,
  serverIsHealthy,
  waitFor,
  waitForServerPortFree,
} from "../lib/harness.mjs";
import { sampleServerProcesses } from "../lib/servers.mjs";
import { PACKAGE, dpkg, installDeb, packageInstalled, run, runOk } from "./dpkg.mjs";
import { closeWindow, property, waitForWindow } from "../lib/x11.mjs";

const SCHEME_TYPE = "x-scheme-handler/corvanta";
const RESOURCE_DIR = "/usr/lib/corvanta-desktop";
const ICON_SIZES = [16, 32, 48, 64, 128, 256, 512];
const deb = process.env.CORVANTA_E2E_DEB;
const rpm = process.env.CORVANTA_E2E_RPM;

async function have(tool) {
  return (await run("sh", ["-c", `command -v ${tool}`])).code === 0;
}

/** Key/value pairs of a desktop entry's main section. */
function desktopEntry(text) {
  const entry = {};
  let inMain = false;
  for (const line of text.split("\n")) {
    if (/^\[.*\]$/.test(line)) inMain = line === "[Desktop Entry]";
    else if (inMain && /^[^#=]+=/.test(line)) {
      const at = line.indexOf("=");
      entry[line.slice(0, at).trim()] = line.slice(at + 1).trim();
    }
  }
  return entry;
}

/** Width and height from a PNG file's header. */
async function pngSize(file) {
  const handle = await open(file);
  try {
    const { buffer } = await handle.read(Buffer.alloc(24), 0, 24, 0);
    assert.equal(buffer.toString("latin1", 12, 16), "IHDR", `${file} is not a PNG`);
    return [buffer.readUInt32BE(16), buffer.readUInt32BE(20)];
  } finally {
    await handle.close();
  }
}

/** The .deb unpacked into a temporary folder, removed after the test. */
async function unpackDeb(t) {
  const root = await mkdtemp(path.join(os.tmpdir(), "corvanta-deb-"));
  t.after(() => rm(root, { recursive: true, force: true }));
  await runOk("dpkg-deb", ["-x", deb, root]);
  return root;
}

/** The paths of the .deb that are not folders, and where its symbolic links point. */
async function debFiles() {
  const listing = await runOk("dpkg-deb", ["--contents", deb]);
  const files = new Map();
  for (const line of listing.split("\n").filter(Boolean)) {
    const [mode] = line.split(/\s+/);
    if (mode.startsWith("d")) continue;
    const name = line.slice(line.indexOf("./") + 1);
    const [file, target] = name.split(" -> ");
    files.set(file, target ?? null);
  }
  return files;
}

const debMissing = !deb && "CORVANTA_E2E_DEB names no .deb (run `make test-package`)";
const rpmMissing = !rpm && "CORVANTA_E2E_RPM names no .rpm (run `make test-package`)";

// ---------------------------------------------------------------------------
// What the packages hold

const withDeb = { skip: debMissing };

test("the .deb holds the stripped shipped program, the server package and the desktop integration", withDeb, async (t) => {
  const files = await debFiles();
  const field = async (name) => (await runOk("dpkg-deb", ["--field", deb, name])).trim();
  const id = path.basename([...files.keys()].find((f) => f.startsWith("/usr/share/applications/")), ".desktop");

  // The version is the release's, build stamp kept.
  const version = await field("Version");
  assert.match(version, /^\d+\.\d+\.\d+(~[0-9A-Za-z.]+)?\+\d{12}$/);
  assert.equal(path.basename(deb), `${PACKAGE}_${version}_amd64.deb`);

  // Exactly these: one program, the shipped one (no automation or test variant).
  const expected = [
    `${RESOURCE_DIR}/corvanta-server/entry.json`,
    `${RESOURCE_DIR}/corvanta-server/server/index.mjs`,
    `${RESOURCE_DIR}/corvanta-server/server/dashboard.html`,
    `${RESOURCE_DIR}/corvanta-server/bin/node`,
    `/usr/share/applications/${id}.desktop`,
    `/usr/share/metainfo/${id}.metainfo.xml`,
    `/usr/share/icons/hicolor/scalable/apps/${id}.svg`,
    ...ICON_SIZES.map((n) => `/usr/share/icons/hicolor/${n}x${n}/apps/${id}.png`),
    "/usr/share/doc/corvanta-desktop/copyright",
    "/usr/share/doc/corvanta-desktop/changelog.gz",
    "/usr/share/man/man1/corvanta-desktop.1.gz",
    "/usr/bin/corvanta-desktop",
  ];
  assert.deepEqual([...files.keys()].sort(), expected.sort());
  // The sample server runs on the system's Node.js, through a link that stays inside /usr.
  const nodeLink = files.get(`${RESOURCE_DIR}/corvanta-server/bin/node`);
  assert.equal(path.resolve(`${RESOURCE_DIR}/corvanta-server/bin`, nodeLink), "/usr/bin/node");
  assert.ok(!path.isAbsolute(nodeLink), `bin/node -> ${nodeLink}`);

  const root = await unpackDeb(t);
  const sections = await runOk("readelf", ["--section-headers", "--wide", path.join(root, "usr/bin/corvanta-desktop")]);
  assert.doesNotMatch(sections, /\.symtab|\.debug_/, "the program is stripped");
  for (const n of ICON_SIZES) {
    assert.deepEqual(await pngSize(path.join(root, `usr/share/icons/hicolor/${n}x${n}/apps/${id}.png`)), [n, n]);
  }

  // Libraries come from dpkg-shlibdeps; the rest is what the program runs.
  const depends = (await field("Depends")).split(/,\s*/);
  const runs = ["nodejs", "desktop-file-utils", "xdg-utils", "bubblewrap", "xdg-dbus-proxy"];
  for (const name of ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libc6", ...runs]) {
    assert.ok(depends.some((d) => d.split(" ")[0] === name), `Depends names ${name}: ${depends.join(", ")}`);
  }
  assert.match(await field("Recommends"), /\bpkexec\b/);
});

test("the desktop entry takes corvanta links and names the icon and the window class", withDeb, async (t) => {
  const root = await unpackDeb(t);
  const files = await debFiles();
  const desktopFile = [...files.keys()].find((f) => f.startsWith("/usr/share/applications/"));
  const id = path.basename(desktopFile, ".desktop");
  const entry = desktopEntry(await readFile(path.join(root, desktopFile), "utf8"));

  assert.equal(entry.Exec, "corvanta-desktop %u");
  assert.equal(entry.MimeType, `${SCHEME_TYPE};`);
  // One identity towards the desktop: the entry's name, its icon and the window class the program gives its windows.
  assert.equal(entry.Icon, id);
  assert.equal(entry.StartupWMClass, id);
  for (const key of ["Name", "GenericName", "Comment", "Categories"]) {
    assert.ok(entry[key], `${key} is set`);
  }
  // The same checkers a distribution runs, with nothing to say, hints included.
  const validated = await run("desktop-file-validate", [path.join(root, desktopFile)]);
  assert.deepEqual([validated.code, validated.stdout + validated.stderr], [0, ""]);
});

test("AppStream finds nothing wrong with the installed tree, pedantic checks included", withDeb, async (t) => {
  if (!(await have("appstreamcli"))) return t.skip("appstreamcli is not installed (Debian package appstream)");
  const root = await unpackDeb(t);
  const metainfo = [...(await debFiles()).keys()].find((f) => f.startsWith("/usr/share/metainfo/"));
  // The file on its own with every pedantic remark, then the tree it lives
  // in: its launchable names the desktop entry, which names the icon.
  for (const args of [["validate", path.join(root, metainfo)], ["validate-tree", root]]) {
    const result = await run("appstreamcli", [...args, "--no-net", "--pedantic", "--no-color"]);
    assert.equal(result.code, 0, result.stdout + result.stderr);
    // Pedantic remarks do not fail validation; they are fixed instead.
    assert.doesNotMatch(result.stdout, /^[EWIP]: /m, result.stdout);
  }
});

test("lintian has no errors and no warnings for the .deb", { skip: debMissing }, async (t) => {
  if (!(await have("lintian"))) return t.skip("lintian is not installed (Debian package lintian)");
  const result = await run("lintian", ["--no-tag-display-limit", deb]);
  const findings = result.stdout.split("\n").filter((line) => /^[EW]: /.test(line));
  assert.deepEqual(findings, [], result.stdout + result.stderr);
  assert.ok(result.code === 0, `lintian failed:\n${result.stdout}${result.stderr}`);
});

test("the .rpm comes from the same install rules and rpmlint finds no errors", { skip: rpmMissing }, async (t) => {
  if (!(await have("rpm"))) return t.skip("rpm is not installed (Debian package rpm)");
  if (deb) {
    const format = "[%{FILEMODES:perms} %{FILENAMES}\n]";
    const entries = await runOk("rpm", ["--query", "--package", rpm, "--queryformat", format]);
    const notFolders = entries
      .split("\n")
      .filter((line) => line && !line.startsWith("d"))
      .map((line) => line.slice(line.indexOf(" ") + 1))
      // rpm adds a link from the program's build id for its debuggers.
      .filter((file) => !file.startsWith("/usr/lib/.build-id/"));
    // The .rpm carries its changelog in its header rather than as a file.
    const fromDeb = [...(await debFiles()).keys()].filter((f) => !f.endsWith("/changelog.gz"));
    assert.deepEqual(notFolders.sort(), fromDeb.sort());
  }
  const requires = await runOk("rpm", ["--query", "--requires", "--package", rpm]);
  for (const name of ["nodejs", "desktop-file-utils", "xdg-utils", "bubblewrap", "xdg-dbus-proxy"]) {
    assert.match(requires, new RegExp(`^${name}\\b`, "m"));
  }

  if (!(await have("rpmlint"))) return t.skip("rpmlint is not installed (Debian package rpmlint)");
  // The settings name each filtered finding with its reason.
  const result = await run("rpmlint", ["-c", path.join(repoRoot, "desktop/packaging/rpmlint.toml"), rpm]);
  const summary = result.stdout.match(/(\d+) errors?, (\d+) warnings?/);
  assert.ok(summary, `rpmlint printed no summary:\n${result.stdout}${result.stderr}`);
  assert.equal(Number(summary[1]), 0, result.stdout);
});

// ---------------------------------------------------------------------------
// The .deb installed

/** Whether `file` exists, links included whatever they point at. */
async function exists(file) {
  try {
    await lstat(file);
    return true;
  } catch {
    return false;
  }
}

test("the installed program starts its own server, frames the dashboard, and dpkg -r removes every file", withDeb, async (t) => {
  if (process.getuid() !== 0) return t.skip("installing a package needs root");
  assert.ok(!(await packageInstalled()), `${PACKAGE} is installed already; the test leaves that installation alone`);

  const listed = await installDeb(t, deb);
  const desktopFile = listed.find((f) => /^\/usr\/share\/applications\/.+\.desktop$/.test(f));
  const id = path.basename(desktopFile, ".desktop");
  const entry = desktopEntry(await readFile(desktopFile, "utf8"));

  // The desktop knows the program as the scheme's handler before it ever ran.
  const cache = await readFile("/usr/share/applications/mimeinfo.cache", "utf8");
  assert.match(cache, new RegExp(`^${SCHEME_TYPE}=(.*;)?${id.replace(/\./g, "\\.")}\\.desktop;`, "m"));

  // A user who never ran it: a fresh home, the data in its default place.
  const sandbox = await createSandbox(t, { env: { CORVANTA_DATA_DIR: undefined } });
  const query = await runOk("xdg-mime", ["query", "default", SCHEME_TYPE], { env: sandbox.env });
  assert.equal(query.trim(), `${id}.desktop`);

  await waitForServerPortFree();
  const program = sandbox.spawn("/usr/bin/corvanta-desktop");
  const window = await waitForWindow();

  // The launcher matches the window to this entry by its class, and the window shows the program's icon.
  assert.equal(entry.StartupWMClass, id);
  assert.deepEqual(await property(window, "WM_CLASS"), [`"${id}"`, `"${id}"`]);
  // xprop draws each icon of the property under a heading "Icon (W x H):".
  const icon = await runOk("xprop", ["-id", String(window), "_NET_WM_ICON"]);
  const iconSizes = [...icon.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
  assert.ok(iconSizes.includes("32x32"), `_NET_WM_ICON sizes: ${iconSizes.join(", ") || "none"}`);

  // The server that answers is the one of the installed resource directory.
  await waitFor(serverIsHealthy, { timeout: 60_000, what: "the server to answer /api/health" });
  const [server] = await waitFor(async () => {
    const pids = await sampleServerProcesses(sandbox);
    return pids.length ? pids : null;
  }, { what: "the server process" });
  assert.equal(await readlink(`/proc/${server}/cwd`), `${RESOURCE_DIR}/corvanta-server/server`);

  // The page frames the dashboard once the server is healthy; the server logs the frame's request.
  const log = path.join(sandbox.dirs.home, ".corvanta", "data", "sidecar.log");
  await waitFor(async () => / GET \/dashboard 200 /.test(await readFile(log, "utf8").catch(() => "")), {
    timeout: 30_000,
    what: "the framed dashboard's request in sidecar.log",
  });

  await closeWindow(window);
  assert.deepEqual(await program.wait(), { code: 0, signal: null }, program.stderr);
  await waitFor(async () => !(await isListening(SERVER_PORT)), { what: "the server to stop with the program" });

  // Removing the package takes every file it brought; only folders other packages own stay.
  const removed = await dpkg(["--remove", PACKAGE]);
  assert.equal(removed.code, 0, removed.stdout + removed.stderr);
  const left = [];
  for (const file of listed) {
    if (!(await exists(file))) continue;
    const owners = await run("dpkg-query", ["--search", file]);
    if (owners.code !== 0 || !(await lstat(file)).isDirectory()) left.push(file);
  }
  assert.deepEqual(left, []);
  const after = await readFile("/usr/share/applications/mimeinfo.cache", "utf8").catch(() => "");
  assert.doesNotMatch(after, new RegExp(`${id.replace(/\./g, "\\.")}\\.desktop`));
});
