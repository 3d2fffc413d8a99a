// The standalone program with its main window on a virtual X server of its own:
// 1. the embedded view shows the page in the window (a screenshot's pixels);
// 2. with the page in Chromium instead, the window is showing, so a patch handed over by a second launch is
//    announced at once, heartbeats keep the watchdog quiet, and a page gone silent is reloaded with
//    "&recover=1" after 6.5 s.
// Usage: node app_window.test.mjs <path to build/bin/Kavel>
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, newPage, openChromium, pageAddressPattern, patience, recordCalls, requireTools, runtimeDir, startFixture, stopChild } from "./harness.mjs";

const program = process.argv[2];
requireTools ("chromium", "xprop", "import", "convert");

// A bare X server has no window manager, so atoms JUCE only looks up are missing; interning them stands in.
for (const atom of [ "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
                     "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_NAME", "_NET_WM_ICON" ]) {
    execFileSync ("xprop", [ "-root", "-f", atom, "8s", "-set", atom, "kavel" ]);
    execFileSync ("xprop", [ "-root", "-remove", atom ]);
}

const home = mkdtempSync (path.join (tmpdir (), "kavel-window-home-"));
mkdirSync (path.join (home, ".config"), { recursive : true });
const firstPatch = path.join (home, "opened.kavel");
writeFileSync (firstPatch, JSON.stringify ({ modules : [ { id : "a", type : "poly" } ] }));
const secondPatch = path.join (home, "handed over.kavel");
writeFileSync (secondPatch, JSON.stringify ({ modules : [ { id : "a", type : "poly" }, { id : "b", type : "fx" } ] }));
const env = { ...process.env, HOME : home, XDG_RUNTIME_DIR : runtimeDir (home), JACK_NO_START_SERVER : "1" };
const checks = new Checks ();
const { check } = checks;

const sleep = (ms) => new Promise ((r) => setTimeout (r, ms));


/** Share of the screen within 2% of the colour. */
function colourShare (shot, colour) {
    return Number (execFileSync ("convert", [ shot, "-fuzz", "2%", "-fill", "black", "+opaque", colour, "-fill", "white",
                                             "-opaque", colour, "-format", "%[fx:mean]", "info:" ], { encoding : "utf8" }));
}

await check ("The main window shows the page rendered by the embedded view", async () => {
    const app = startFixture (program, [], /^never$/, env);
    app.found.catch (() => {}); // the embedded view prints no address
    try {
        const shot = path.join (home, "window.png");
        let cards = 0, background = 0;
        // The page's cards (white in the light theme, #1a1b20 in the dark one) never appear in the splash;
        // on a busy machine WebKit may show a blank white page before the page's own colours.
        for (const deadline = Date.now () + patience; (cards < 0.1 || background < 0.1) && Date.now () < deadline;) {
            await sleep (500);
            execFileSync ("import", [ "-window", "root", shot ]);
            cards = colourShare (shot, "#ffffff") + colourShare (shot, "#1a1b20");
            background = colourShare (shot, "#f2f4f8") + colourShare (shot, "#111114");
        }
        assert.ok (cards > 0.1, `page cards cover ${cards} of the screen`);
        assert.ok (background > 0.1, `page background covers ${background} of the screen`);
        assert.ok (app.child.exitCode === null, "the program still runs");
    } finally {
        await stopChild (app.child);
    }
});

await check ("With the window showing, a second launch's patch is announced at once and heartbeats prevent reloads", async () => {
    const external = { ...env, KAVEL_WEBVIEW : "external" };
    const app = startFixture (program, [ firstPatch ], pageAddressPattern, external);
    const browser = await openChromium ();
    try {
        const [, address] = await app.found;
        const page = await newPage (browser);
        const calls = recordCalls (page);
        await page.goto (address);
        await page.waitForSelector ("body[data-ready=true]");
        await page.waitForFunction (() => document.getElementById ("openedPatch").textContent === "opened.kavel (1 modules)");

        await page.evaluate (async () => {
            const { on } = await import ("./__webview/bridge.js");
            window.announced = [];
            on ("externalKavelOpened", (name) => window.announced.push (name));
        });
        const second = spawnSync (program, [ secondPatch ], { env : external, timeout : patience, encoding : "utf8" });
        assert.equal (second.status, 0, second.stderr);
        assert.match (second.stdout, /handed over to the running instance/);
        await page.waitForFunction (() => window.announced.length > 0);
        assert.deepEqual (await page.evaluate (() => window.announced), [ "handed over.kavel" ]);
        await page.waitForFunction (() => document.getElementById ("openedPatch").textContent === "handed over.kavel (2 modules)");

        // Four more beats, 3 s apart, span longer than the watchdog's 6.5 s.
        const beats = () => calls.filter ((c) => c.name === "uiHeartbeat").length;
        const until = beats () + 4;
        for (const deadline = Date.now () + 4 * patience; beats () < until && Date.now () < deadline;)
            await sleep (100);
        assert.ok (beats () >= until, `the page sent ${beats ()} heartbeats`);
        await page.evaluate (async () => (await import ("./__webview/bridge.js")).call ("getHostInfo"));
        assert.ok (!app.output.some ((l) => l.includes ("recover=1")), app.output.join ("\n"));

        const silentFrom = Date.now ();
        await page.close ();
        while (!app.output.some ((l) => l.includes ("recover=1")) && Date.now () - silentFrom < patience)
            await sleep (100);
        const reloadAfter = Date.now () - silentFrom;
        const reload = app.output.find ((l) => l.includes ("recover=1"));
        assert.ok (reload, "the silent page was never reloaded");
        assert.match (reload, /\?osTheme=(dark|light)&recover=1$/);
        // 6.5 s after the last beat, which came up to 3 s before the page went silent; a busy machine only makes
        // it later, so the upper bound is one that only a watchdog of the wrong length reaches.
        assert.ok (reloadAfter > 3500 && reloadAfter < 30000, `reloaded ${reloadAfter} ms after the page went silent`);
    } finally {
        await browser.close ();
        await stopChild (app.child);
    }
});

rmSync (home, { recursive : true, force : true });
process.exit (checks.failed ? 1 : 0);
