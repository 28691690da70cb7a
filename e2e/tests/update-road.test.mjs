// The whole update road in the real window: the menu's "Check for Updates..."
// finds a release on a feed of this machine, the update control offers it,
// a press stops the server, downloads, verifies and installs a real Debian
// package, and the program starts again as the file now at its path. A
// package signed with another key fails and installs nothing; so does a
// signed package that is not the announced release of ours for this
// machine; a process racing the install at the privilege step cannot change
// what is installed, and a program ended during that step has nothing
// installed at all, even when another process takes its pid; a feed with
// nothing newer says so. Before the install the program keeps a copy of the
// knowledge base, which holds the notes written before the update; while a
// server still answers on the port it takes none and installs nothing. Impostors of pkexec, sudo and the password dialogs
// early on PATH are never run.
//
// The program is the update-road build (tests' own feed and key, built by
// run.sh), copied into the sandbox with the sample server package beside it.
// /usr/bin/pkexec is a stand-in laid over /usr/bin in the program's own mount
// namespace that runs the install directly (we are root); see
// fixtures/update-road.mjs.

import test from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { access, mkdir, readFile, readdir, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

import {
  fixturesDir,
  isAlive,
  launch,
  processArguments,
  processExecutable,
  programs,
  serverIsHealthy,
  waitFor,
} from "../lib/harness.mjs";
import { activateMenuItem, enableAccessibility, webText } from "../lib/a11y.mjs";
import { waitForPanel } from "../lib/boot-page.mjs";
import { elementCentre, pointer } from "../lib/input.mjs";
import { waitForHealthyStatus } from "../lib/page.mjs";
import { entryScripts, programWithServerPackage } from "../lib/server-package.mjs";
import { startExternalServer } from "../lib/servers.mjs";
import { installOfferedUpdate, updateControl, waitForControl } from "../lib/update-control.mjs";
import { waitForWindow } from "../lib/x11.mjs";
import {
  PACKAGE_NAME,
  buildPackage,
  impostorsForPath,
  installedPackage,
  purgePackage,
  signPackage,
  standInsForSystem,
  startReleaseHost,
} from "../fixtures/update-road.mjs";

const execFileAsync = promisify(execFile);
const CURRENT_VERSION = "0.72.0+202609230626";
/** Packages that must never end up installed; purged after each test all the same. */
const FOREIGN_PACKAGES = ["swapped-in-unsigned-package", "probe-other-package", "pid-taker-package"];
/** All the environment the program's privilege programs may get. */
const DISPLAY_VARIABLES = new RegExp(
  "^(DISPLAY|WAYLAND_DISPLAY|XAUTHORITY|XDG_RUNTIME_DIR|DBUS_SESSION_BUS_ADDRESS|XDG_SESSION_TYPE|HOME|LANG|LANGUAGE|LC_\\w+)=",
);

/**
 * Launches the update-road build from a folder of the sandbox, beside a
 * release host that serves `release`, with accessibility on (the menu is
 * used through it). `prepare(sandbox, exe)` answers the release: { version,
 * packageBytes, signature }. /usr/bin/pkexec is the stand-in, pausing at the
 * file `pause(sandbox)` names when that is given; a folder of impostors
 * (sandbox root/impostors) comes first on PATH, and LD_LIBRARY_PATH names a
 * folder of the user's. `data(sandbox)` prepares the data directory first.
 */
async function launchAgainstRelease(
  t,
  { entryScript = entryScripts.sample, prepare, pause = () => undefined, data = async () => {} },
) {
  for (const name of [PACKAGE_NAME, ...FOREIGN_PACKAGES]) {
    await purgePackage(name);
    t.after(() => purgePackage(name));
  }
  let exe;
  let host;
  const fixture = await launch(t, {
    before: async (sandbox) => {
      await enableAccessibility(sandbox);
      await data(sandbox);
      ({ exe } = await programWithServerPackage(sandbox, entryScript, { source: programs.updateRoad }));
      host = await startReleaseHost(t, await prepare(sandbox, exe));
      const impostors = await impostorsForPath(path.join(sandbox.dirs.root, "impostors"));
      Object.assign(sandbox.env, host.programEnv, {
        PATH: `${impostors}:${sandbox.env.PATH}`,
        LD_LIBRARY_PATH: impostors,
      });
    },
    program: () => exe,
    usrBin: (sandbox) =>
      standInsForSystem(path.join(sandbox.dirs.root, "usr-bin"), {
        log: path.join(sandbox.dirs.root, "pkexec.log"),
        pause: pause(sandbox),
      }),
  });
  return { ...fixture, host };
}

/** The start time of process `pid` (field 22 of its stat line). */
async function startTime(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19];
}

/**
 * What the pkexec stand-in was handed, once it has: the port's state when it
 * started, the program's pid, start time and descriptor for root's script,
 * the package tool, the environment it got, and the command's exit status
 * once there is one.
 */
async function privilegeStep(sandbox) {
  const log = path.join(sandbox.dirs.root, "pkexec.log");
  const lines = (await waitFor(() => readFile(log, "utf8").catch(() => null), { what: "the privilege step" }))
    .trim()
    .split("\n");
  // port, /bin/sh, -c, the script, its name, pid, start time, descriptor, the tool.
  assert.deepEqual(lines.slice(1, 3), ["/bin/sh", "-c"], lines.join("\n"));
  assert.equal(lines[4], "corvanta-install");
  return {
    port: lines[0],
    pid: Number(lines[5]),
    start: lines[6],
    fd: Number(lines[7]),
    tool: lines.slice(8),
    env: (await readFile(`${log}.env`, "utf8")).trim().split("\n"),
    status: await readFile(`${log}.status`, "utf8").then((text) => text.trim(), () => null),
  };
}

/** A small file for a package that should not touch the program. */
async function marker(sandbox) {
  const file = path.join(sandbox.dirs.root, "marker");
  await writeFile(file, "installed by the end-to-end update tests\n");
  return file;
}

/** The page's console lines the driven program wrote to its output so far. */
function consoleLines(output) {
  // Each line reads "<source>:<line>:<column>: CONSOLE <LEVEL> <text> <values>".
  return output.stderr.split("\n").filter((line) => line.includes(" CONSOLE ") && line.includes("[corvanta-desktop]"));
}

const cases = [
  { name: "a package that leaves the program's file alone", replacesProgram: false },
  { name: "a package that replaces the running program's file by rename, as an upgrade does", replacesProgram: true },
];

for (const { name, replacesProgram } of cases) {
  test(`the update road with ${name}: found from the menu, installed, and the program starts again`, async (t) => {
    const { driver, sandbox, program, exe, output } = await launchAgainstRelease(t, {
      prepare: async (box, programExe) => {
        // The new version is the same build: what counts is which file runs.
        const files = replacesProgram
          ? { [programExe]: programs.updateRoad }
          : { [path.join(box.dirs.root, "installed", "marker")]: await marker(box) };
        const packageBytes = await buildPackage(box.dirs.root, { files });
        return { version: "0.73.0", packageBytes, signature: await signPackage(box.dirs.root, packageBytes) };
      },
    });
    const id = await waitForWindow();
    const server = (await waitForHealthyStatus(driver)).pid;
    const args = await processArguments(program);
    const startedAt = await startTime(program);
    const oldFile = await stat(exe);

    // On a slow start the page's own check (15 s in) may have found the
    // update already; the menu would then install it rather than check.
    if ((await updateControl(driver))?.status !== "available") {
      await activateMenuItem(sandbox, program, "Help", "Check for Updates...");
    }
    const offered = await waitForControl(driver, "available");
    assert.deepEqual(offered, {
      status: "available",
      title: "New version available",
      meta: "Version 0.73.0",
      label: "New version available",
      enabled: true,
    });

    const restarted = await installOfferedUpdate(driver, id, { sandbox, exe, pid: program });

    // The server was stopped before the package went in, and the install ran.
    const pkexec = await privilegeStep(sandbox);
    assert.equal(pkexec.port, "port 15419 closed", "the server was stopped before the install");
    // The system's dpkg read the verified bytes from the program's sealed
    // copy, which root's side opened while the program still ran.
    assert.deepEqual(pkexec.tool, ["/usr/bin/dpkg", "-i"]);
    assert.equal(pkexec.pid, program);
    assert.equal(pkexec.start, startedAt);
    assert.equal(pkexec.status, "0");
    // Nothing on the user's PATH ran, and no variable of theirs reached root.
    await assert.rejects(readFile(path.join(sandbox.dirs.root, "impostors", "ran.log")), "no impostor ran");
    // (The stand-in's shell adds PWD itself.)
    assert.deepEqual(
      pkexec.env.filter((line) => !DISPLAY_VARIABLES.test(line) && !line.startsWith("PWD=")),
      ["PATH=/usr/sbin:/usr/bin:/sbin:/bin"],
      pkexec.env.join("\n"),
    );
    assert.equal(await isAlive(server), false, "the managed server is gone");
    assert.deepEqual(await installedPackage(), { status: "install ok installed", version: "0.73.0" });

    // The page logged the download as it went.
    const lines = consoleLines(output);
    const started = lines.findIndex((line) => line.includes("[corvanta-desktop] Update download started"));
    const finished = lines.findIndex((line) => line.includes("[corvanta-desktop] Update download finished"));
    assert.ok(started >= 0 && finished > started, lines.join("\n"));
    assert.ok(
      lines.slice(started, finished).some((line) => line.includes("[corvanta-desktop] Update download progress")),
      lines.join("\n"),
    );

    // The new copy has the old one's arguments and runs the file now at the path.
    assert.deepEqual(await processArguments(restarted), args);
    assert.equal(await processExecutable(restarted), exe, "not a deleted file");
    const newFile = await stat(exe);
    assert.equal((await stat(`/proc/${restarted}/exe`)).ino, newFile.ino);
    if (replacesProgram) assert.notEqual(newFile.ino, oldFile.ino, "the package put a new file in place");
    else assert.equal(newFile.ino, oldFile.ino);

    // ...and it shows the boot page again, which starts the server anew.
    await waitForWindow();
    await waitFor(serverIsHealthy, { timeout: 60_000, what: "the new copy's server" });
    const text = await webText(sandbox, restarted);
    assert.ok(text.some((part) => part.includes("Corvanta")), JSON.stringify(text));
  });
}

test("a package signed with another key fails the update: nothing is installed, and the control hides again", async (t) => {
  const { driver, sandbox, program, host } = await launchAgainstRelease(t, {
    entryScript: entryScripts.failing("no server needed"),
    prepare: async (box) => {
      const packageBytes = await buildPackage(box.dirs.root, {
        files: { [path.join(box.dirs.root, "installed", "marker")]: await marker(box) },
      });
      return {
        version: "0.73.0",
        packageBytes,
        signature: await signPackage(box.dirs.root, packageBytes, { otherKey: true }),
      };
    },
  });
  const id = await waitForWindow();
  // This time the page's own check, 15 s after it started, finds the update.
  // No later check is due for an hour, so nothing but the failure's own
  // reset changes the control afterwards.
  await waitForControl(driver, "available", { timeout: 60_000 });
  assert.equal(host.server.requests.filter((request) => request.path.endsWith("latest.json")).length, 1);
  await pointer.click(await elementCentre(driver, id, ".desktop-update-button"));

  assert.deepEqual(await waitForControl(driver, "error"), {
    status: "error",
    title: "Update failed",
    meta: "Update failed. Retry, or reopen Corvanta Desktop and check again.",
    label: "Update failed",
    enabled: true,
  });
  assert.equal(await installedPackage(), null);
  await assert.rejects(readFile(path.join(sandbox.dirs.root, "pkexec.log")), "the install never ran");
  await waitFor(async () => (await updateControl(driver)) === null, { what: "the control to hide again" });
  assert.equal(await isAlive(program), true, "the program carries on");
});

test("a check from the menu with nothing newer on the feed says the program is up to date, then hides", async (t) => {
  const { driver, sandbox, program, host } = await launchAgainstRelease(t, {
    entryScript: entryScripts.failing("no server needed"),
    prepare: async () => ({ version: CURRENT_VERSION }),
  });
  await waitForWindow();
  await waitForPanel(driver, "Corvanta is not ready");

  await activateMenuItem(sandbox, program, "Help", "Check for Updates...");
  assert.deepEqual(await waitForControl(driver, "up-to-date"), {
    status: "up-to-date",
    title: "Corvanta Desktop is up to date",
    meta: "Corvanta Desktop is up to date.",
    label: "Corvanta Desktop is up to date",
    enabled: false,
  });
  assert.ok(host.server.requests.some((request) => request.path.endsWith("latest.json")), "the feed was asked");
  await waitFor(async () => (await updateControl(driver)) === null, { what: "the control to hide again" });
});

/** A package's postinst that leaves `file` behind: whether it ever ran as root. */
const postinstTouching = (file) => `#!/bin/sh\ntouch '${file}'\n`;

/** The menu's check, unless the page's own check has offered the update already. */
async function checkUntilOffered(driver, sandbox, program) {
  if ((await updateControl(driver))?.status !== "available") {
    await activateMenuItem(sandbox, program, "Help", "Check for Updates...");
  }
  return waitForControl(driver, "available", { timeout: 60_000 });
}

/**
 * The set-up of the privilege-step cases: the update-road build offered a
 * signed release that leaves a marker, pkexec's stand-in waiting for the file
 * "authorized" in the sandbox's root, and beside it another process's own
 * package, unsigned, `rival.name` 6.6.6 in the file `rival.file` of the
 * sandbox's root, whose postinst leaves `rival.ran` there if it ever runs as
 * root. Answers once the update is offered: launch's fixture, the window's id
 * and the path of the rival package.
 */
async function offeredWithRivalPackage(t, rival) {
  let rivalPackage;
  const fixture = await launchAgainstRelease(t, {
    entryScript: entryScripts.failing("no server needed"),
    prepare: async (box) => {
      const rivalBytes = await buildPackage(box.dirs.root, {
        name: rival.name,
        version: "6.6.6",
        postinst: postinstTouching(path.join(box.dirs.root, rival.ran)),
      });
      rivalPackage = path.join(box.dirs.root, rival.file);
      await writeFile(rivalPackage, rivalBytes);
      return harmlessRelease(box);
    },
    pause: (box) => path.join(box.dirs.root, "authorized"),
  });
  const id = await waitForWindow();
  await checkUntilOffered(fixture.driver, fixture.sandbox, fixture.program);
  return { ...fixture, id, rivalPackage };
}

test("a process racing the install at the privilege step cannot change what root installs", async (t) => {
  const { driver, sandbox, program, exe, id, rivalPackage: racer } = await offeredWithRivalPackage(t, {
    name: "swapped-in-unsigned-package",
    file: "swapped-in.deb",
    ran: "swapped-postinst-ran",
  });

  // The racer waits for the install to reach pkexec, which then waits for the "user".
  const racing = execFileAsync(
    process.execPath,
    [path.join(fixturesDir, "swap-package.mjs"), String(program), path.join(sandbox.dirs.root, "pkexec.log"), racer],
    { timeout: 120_000 },
  );
  const installing = installOfferedUpdate(driver, id, { sandbox, exe, pid: program, timeout: 120_000 });
  const report = JSON.parse((await racing).stdout);
  await writeFile(path.join(sandbox.dirs.root, "authorized"), "");
  await installing;

  // Root's side was pointed at the program's sealed copy, and nothing the racer tried changed it.
  assert.match(report.handed, new RegExp(`^/proc/${program}/fd/\\d+$`));
  assert.equal((await privilegeStep(sandbox)).status, "0");
  const tried = (target, how) => report.attempts.find((a) => a.target === target && a.how === how)?.outcome;
  assert.equal(tried(report.handed, "write"), "EPERM", JSON.stringify(report));
  assert.ok(
    report.attempts.some((a) => a.target.startsWith("/memfd:corvanta-update") && a.outcome === "EPERM"),
    JSON.stringify(report),
  );
  assert.deepEqual(
    report.attempts.filter((a) => a.outcome === "done"),
    [],
    "no attempt to change the package succeeded",
  );
  assert.deepEqual(report.tempFiles, [], "no package file lies in a folder of the user");

  // The verified package went in, the racer's did not, and its postinst never ran.
  assert.deepEqual(await installedPackage(), { status: "install ok installed", version: "0.73.0" });
  assert.equal(await installedPackage("swapped-in-unsigned-package"), null);
  await assert.rejects(access(path.join(sandbox.dirs.root, "swapped-postinst-ran")));
  assert.equal(
    await readFile(path.join(sandbox.dirs.root, "installed", "marker"), "utf8"),
    "installed by the end-to-end update tests\n",
  );
});

test("a program ended during the privilege step has nothing installed, even when another takes its pid", async (t) => {
  // The package is the one of the process that takes the pid.
  const { driver, sandbox, program, id, rivalPackage: takerPackage } = await offeredWithRivalPackage(t, {
    name: "pid-taker-package",
    file: "pid-taker.deb",
    ran: "taker-postinst-ran",
  });
  await pointer.click(await elementCentre(driver, id, ".desktop-update-button"));

  // While the "user" types the password, the program is killed and its pid freed...
  const step = await privilegeStep(sandbox);
  assert.equal(step.pid, program);
  process.kill(program, "SIGKILL");
  const pidIsFree = () => access(`/proc/${program}`).then(() => false, () => true);
  await waitFor(pidIsFree, { what: "the program's pid to be free" });
  // ...and another process takes it, holding its own package at the descriptor root's side will open.
  const { stdout } = await execFileAsync(
    "/usr/bin/python3",
    [path.join(fixturesDir, "take-pid.py"), String(program), String(step.fd), takerPackage],
    { timeout: 60_000 },
  );
  const taker = Number(stdout.trim());
  t.after(() => {
    try {
      process.kill(taker, "SIGKILL");
    } catch {}
  });
  assert.equal(taker, program, "the pid was taken");

  await writeFile(path.join(sandbox.dirs.root, "authorized"), "");
  const ended = await waitFor(async () => (await privilegeStep(sandbox)).status, { what: "the privilege step to end" });
  assert.equal(ended, "125", "root's side saw that the pid is no longer the program's");
  assert.equal(await installedPackage(), null);
  assert.equal(await installedPackage("pid-taker-package"), null);
  await assert.rejects(access(path.join(sandbox.dirs.root, "taker-postinst-ran")));
  await assert.rejects(access(path.join(sandbox.dirs.root, "installed", "marker")));
});

test("signed packages that are not the announced release of our package for this machine install nothing", async (t) => {
  const machine = (await execFileAsync("dpkg", ["--print-architecture"])).stdout.trim();
  const other = machine === "arm64" ? "amd64" : "arm64";
  const cases = [
    {
      what: "another package",
      build: { name: "probe-other-package" },
      text: `the update package is \`probe-other-package\`, not \`${PACKAGE_NAME}\``,
    },
    {
      what: "an older release of ours",
      build: { version: "0.1.0" },
      text: "the update package has version `0.1.0`, not the announced `0.73.0`",
    },
    {
      what: "ours for another machine",
      build: { architecture: other },
      text: `the update package is for the architecture \`${other}\`, not \`${machine}\``,
    },
  ];
  let root;
  const release = async ({ build }) => {
    const packageBytes = await buildPackage(root, {
      ...build,
      postinst: postinstTouching(path.join(root, "postinst-ran")),
    });
    return { version: "0.73.0", packageBytes, signature: await signPackage(root, packageBytes) };
  };
  const { driver, sandbox, program, host, output } = await launchAgainstRelease(t, {
    entryScript: entryScripts.failing("no server needed"),
    prepare: async (box) => {
      root = box.dirs.root;
      return release(cases[0]);
    },
  });
  const id = await waitForWindow();

  for (const [index, refused] of cases.entries()) {
    await t.test(refused.what, async () => {
      if (index > 0) host.serveRelease(await release(refused));
      await checkUntilOffered(driver, sandbox, program);
      await pointer.click(await elementCentre(driver, id, ".desktop-update-button"));
      await waitForControl(driver, "error", { timeout: 60_000 });

      // The program says what differed, and the page was told so.
      // The control may still show the previous case's error while this
      // case's install runs, so the refusal gets the install's own time.
      await waitFor(async () => output.stderr.includes(refused.text), {
        timeout: 60_000,
        what: "the refusal on standard error",
      });
      assert.ok(
        output.stderr.includes(`[corvanta-desktop] update is not the announced deb package: ${refused.text}\n`),
        output.stderr,
      );
      assert.ok(
        consoleLines(output).some((line) => line.includes("Update install failed") && line.includes(refused.text)),
        consoleLines(output).join("\n"),
      );
      // Nothing reached the package tool, nothing is installed, no maintainer script ran.
      await assert.rejects(readFile(path.join(sandbox.dirs.root, "pkexec.log")), "the install never ran");
      for (const name of [PACKAGE_NAME, "probe-other-package"]) assert.equal(await installedPackage(name), null);
      await assert.rejects(access(path.join(root, "postinst-ran")));
      assert.equal(await isAlive(program), true, "the program carries on");
    });
  }
});

/** The copies of the knowledge base in the sandbox's data directory: their folder names. */
const keptCopies = (sandbox) => readdir(path.join(sandbox.dirs.corvantaData, "backups")).catch(() => []);

/** A package that leaves the program alone, signed with the release key. */
async function harmlessRelease(box) {
  const packageBytes = await buildPackage(box.dirs.root, {
    files: { [path.join(box.dirs.root, "installed", "marker")]: await marker(box) },
  });
  return { version: "0.73.0", packageBytes, signature: await signPackage(box.dirs.root, packageBytes) };
}

test("the update keeps a copy of the knowledge base first: the notes written before it are in the copy", async (t) => {
  const { driver, sandbox, program, exe } = await launchAgainstRelease(t, { prepare: harmlessRelease });
  const id = await waitForWindow();
  await waitForHealthyStatus(driver);
  const written = await fetch("http://127.0.0.1:15419/api/v1/notes", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ text: "Written before the update" }),
  }).then((response) => response.json());

  await checkUntilOffered(driver, sandbox, program);
  const restarted = await installOfferedUpdate(driver, id, { sandbox, exe, pid: program });
  assert.deepEqual(await installedPackage(), { status: "install ok installed", version: "0.73.0" });

  // One copy, named by the version that was running, holding the note.
  const copies = await keptCopies(sandbox);
  assert.equal(copies.length, 1, copies.join(", "));
  assert.match(copies[0], /^0\.72\.0\+202609230626-\d{8}T\d{6}Z$/);
  const kept = path.join(sandbox.dirs.corvantaData, "backups", copies[0]);
  assert.deepEqual(JSON.parse(await readFile(path.join(kept, "storage", "notes", `${written.id}.json`), "utf8")), written);
  await assert.rejects(access(path.join(kept, "sidecar.log")), "the server's log stays out");

  // The updated program starts, and its server has the note.
  await waitForWindow();
  await waitFor(serverIsHealthy, { timeout: 60_000, what: "the new copy's server" });
  const { notes } = await fetch("http://127.0.0.1:15419/api/v1/notes").then((response) => response.json());
  assert.deepEqual(
    notes.map((note) => note.id),
    [written.id],
  );
  assert.equal(await isAlive(restarted), true);
});

test("a server still answering on the port at install time: no copy is taken, nothing is installed, and the control says why", async (t) => {
  const { driver, sandbox, program } = await launchAgainstRelease(t, {
    entryScript: entryScripts.failing("no server needed"),
    prepare: harmlessRelease,
  });
  const id = await waitForWindow();
  await waitForPanel(driver, "Corvanta is not ready");
  // A server the program did not start, which its stop before the install leaves alone.
  await startExternalServer(sandbox);

  await checkUntilOffered(driver, sandbox, program);
  await pointer.click(await elementCentre(driver, id, ".desktop-update-button"));
  const refused = await waitForControl(driver, "error", { timeout: 60_000 });
  assert.equal(
    refused.meta,
    "Corvanta's server is still running, so no copy of your knowledge base can be taken; the update was not installed.",
  );
  assert.equal(await installedPackage(), null);
  await assert.rejects(readFile(path.join(sandbox.dirs.root, "pkexec.log")), "the install never ran");
  assert.deepEqual(await keptCopies(sandbox), []);
  assert.equal(await isAlive(program), true, "the program carries on");
});

/** Every file and folder under `folder`: its path, mode, modification time and (for a file) its bytes in base64. */
async function treeState(folder) {
  const state = {};
  for (const entry of await readdir(folder, { recursive: true })) {
    const file = path.join(folder, entry);
    const info = await stat(file);
    state[entry] = [info.mode, info.mtimeMs, info.isFile() ? (await readFile(file)).toString("base64") : null];
  }
  return state;
}

test("too little space for the copy: the control gives both sizes, nothing is installed, the data is untouched", async (t) => {
  const { driver, sandbox, program } = await launchAgainstRelease(t, {
    entryScript: entryScripts.failing("no server needed"),
    prepare: harmlessRelease,
    // A knowledge base of 4 MB on a file system of 16 MB: the copy and its margin cannot fit.
    data: async (box) => {
      const data = box.dirs.corvantaData;
      await mkdir(data, { recursive: true });
      await execFileAsync("mount", ["-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", data]);
      box.defer(() => execFileAsync("umount", ["--lazy", data]));
      await mkdir(path.join(data, "pgdata", "base"), { recursive: true });
      await writeFile(path.join(data, "pgdata", "PG_VERSION"), "17\n");
      await writeFile(path.join(data, "pgdata", "base", "1"), Buffer.alloc(3_000_000, 7));
      await mkdir(path.join(data, "storage", "notes"), { recursive: true });
      await writeFile(path.join(data, "storage", "notes", "kept.json"), Buffer.alloc(1_000_000, 9));
    },
  });
  const id = await waitForWindow();
  await waitForPanel(driver, "Corvanta is not ready");
  const parts = ["pgdata", "storage"];
  const before = await Promise.all(parts.map((part) => treeState(path.join(sandbox.dirs.corvantaData, part))));

  await checkUntilOffered(driver, sandbox, program);
  await pointer.click(await elementCentre(driver, id, ".desktop-update-button"));
  const refused = await waitForControl(driver, "error", { timeout: 60_000 });
  assert.match(
    refused.meta,
    /^Not enough free space to keep a copy of your knowledge base before updating: it needs \d.* (kB|MB), \d.* (kB|MB) are free\.$/,
  );
  assert.equal(await installedPackage(), null);
  await assert.rejects(readFile(path.join(sandbox.dirs.root, "pkexec.log")), "the install never ran");
  assert.deepEqual(await keptCopies(sandbox), []);
  const after = await Promise.all(parts.map((part) => treeState(path.join(sandbox.dirs.corvantaData, part))));
  assert.deepEqual(after, before, "the data directory's files are unchanged");
  assert.equal(await isAlive(program), true, "the program carries on");
});
