// The installed program (on a virtual X server of its own, run from a temporary install root, with nothing
// pointing it at the build tree):
// 1. its window shows the page drawn by the installed view program (a screenshot's pixels);
// 2. a view program that ends is started again once; when it ends a second time the window says so;
// 3. with the view program removed, the window says so with the page address, and the program, driven
//    through that address in Chromium, keeps playing (its master level in telemetry on JACK's dummy driver).
// Usage: node installed_window.test.mjs <install root>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, newPage, openChromium, pageAddressPattern, patience, requireTools, runtimeDir, startFixture, startJack, stopChild }
    from "../e2e/harness.mjs";

const root = process.argv[2];
const program = path.join (root, "usr/bin/kavel");
const viewProgram = path.join (root, "usr/lib/kavel/kavel-webview-host");
requireTools ("chromium", "xprop", "import", "convert", "jackd");
execFileSync (path.join (import.meta.dirname ?? path.dirname (new URL (import.meta.url).pathname), "../e2e/window_manager_atoms.sh"));

const home = mkdtempSync (path.join (tmpdir (), "kavel-installed-home-"));
mkdirSync (path.join (home, ".config"), { recursive : true });
const env = { ...process.env, HOME : home, XDG_RUNTIME_DIR : runtimeDir (home), JACK_NO_START_SERVER : "1" };
delete env.KAVEL_WEBVIEW_HOST;
delete env.KAVEL_WEBVIEW;
const checks = new Checks ();
const { check } = checks;
const sleep = (ms) => new Promise ((r) => setTimeout (r, ms));

/** Share of the screen within 2% of the colour. */
function colourShare (shot, colour) {
    return Number (execFileSync ("convert", [ shot, "-fuzz", "2%", "-fill", "black", "+opaque", colour, "-fill", "white",
                                             "-opaque", colour, "-format", "%[fx:mean]", "info:" ], { encoding : "utf8" }));
}

/** Screenshots until test(shot) holds or the outer limit passes; answers the last verdict's numbers. */
async function screenUntil (test) {
    const shot = path.join (home, "screen.png");
    let last;
    for (const deadline = Date.now () + patience; !last?.ok && Date.now () < deadline;) {
        await sleep (250);
        execFileSync ("import", [ "-window", "root", shot ]);
        last = test (shot);
    }
    return last;
}

// The page's cards (white in the light theme, #1a1b20 in the dark one) and background; the splash has no cards.
const pageShown = (shot) => {
    const cards = colourShare (shot, "#ffffff") + colourShare (shot, "#1a1b20");
    const background = colourShare (shot, "#f2f4f8") + colourShare (shot, "#111114");
    return { ok : cards > 0.1 && background > 0.1, cards, background };
};
// The "no view program" message: its amber strip and button on the dark panel.
const messageShown = (shot) => {
    const accent = colourShare (shot, "#f5b942");
    return { ok : accent > 0.004, accent };
};

/** The view programs this program started (children named kavel-webview-host). */
function viewChildren (pid) {
    const out = [];
    for (const entry of readdirSync ("/proc")) {
        if (!/^\d+$/.test (entry))
            continue;
        try {
            const stat = readFileSync (`/proc/${entry}/stat`, "utf8");
            const name = stat.slice (stat.indexOf ("(") + 1, stat.lastIndexOf (")"));
            const parent = Number (stat.slice (stat.lastIndexOf (")") + 2).split (" ")[1]);
            if (parent === pid && name.startsWith ("kavel-webview-h"))
                out.push (Number (entry));
        } catch {}
    }
    return out;
}

async function waitFor (what, test, ms = patience) {
    const end = Date.now () + ms;
    for (;;) {
        const value = test ();
        if (value)
            return value;
        if (Date.now () > end)
            assert.fail (`timed out waiting for ${what}`);
        await sleep (100);
    }
}

await check ("The installed program shows its page in its window; a view program that ends is restarted once, then the window says so", async () => {
    assert.ok (existsSync (viewProgram), viewProgram);
    const app = startFixture (program, [], /^never$/, { ...env });
    app.found.catch (() => {});
    try {
        const shown = await screenUntil (pageShown);
        assert.ok (shown.ok, `page cards ${shown.cards}, background ${shown.background}`);

        const [first] = await waitFor ("the view program", () => viewChildren (app.child.pid).at (0) && viewChildren (app.child.pid));
        process.kill (first, "SIGKILL");
        const [second] = await waitFor ("a restarted view program", () => {
            const now = viewChildren (app.child.pid);
            return now.length > 0 && now[0] !== first && now;
        });
        const again = await screenUntil (pageShown);
        assert.ok (again.ok, `after the restart: page cards ${again.cards}, background ${again.background}`);

        process.kill (second, "SIGKILL");
        const message = await screenUntil (messageShown);
        assert.ok (message.ok, `message colour covers ${message.accent}`);
        assert.deepEqual (viewChildren (app.child.pid), [], "restarted only once");
        assert.ok (app.output.some ((l) => pageAddressPattern.test (l)), "the address is printed too");
        assert.equal (app.child.exitCode, null, "the program still runs");
    } finally {
        await stopChild (app.child);
    }
});

await check ("Without its view program the window shows the message and address, and the program keeps playing", async () => {
    const away = `${viewProgram}.removed`;
    renameSync (viewProgram, away);
    const jack = await startJack ();
    const app = startFixture (program, [], pageAddressPattern, { ...env, JACK_DEFAULT_SERVER : jack.name });
    const browser = await openChromium ();
    try {
        const [, address] = await app.found;
        const message = await screenUntil (messageShown);
        assert.ok (message.ok, `message colour covers ${message.accent}`);

        const page = await newPage (browser);
        await page.goto (address);
        await page.waitForSelector ("body[data-ready=true]");
        const level = await page.evaluate (async (limit) => {
            const { on, call } = await import (new URL ("../__webview/bridge.js", new URL ("js/", location.href)).href);
            let latest = 0;
            on ("telemetry", (t) => {
                const m = t?.masters?.out;
                if (m)
                    latest = Math.max (m.l, m.r);
            });
            await call ("syncGraph", [ { id : "n", type : "noise" }, { id : "out", type : "master" } ],
                        [ { id : "c", kind : "audio", fromAct : "n", toAct : "out" } ], true);
            await call ("setPlaying", true);
            for (const deadline = Date.now () + limit; latest <= 0.001 && Date.now () < deadline;)
                await new Promise ((r) => setTimeout (r, 100));
            return latest;
        }, patience);
        assert.ok (level > 0.001, `master level ${level}`);
        assert.equal (app.child.exitCode, null, "the program still runs");
    } finally {
        await browser?.close ();
        await stopChild (app.child);
        jack.stop ();
        renameSync (away, viewProgram);
    }
});

rmSync (home, { recursive : true, force : true });
process.exit (checks.failed ? 1 : 0);
