// The standalone program without a display, driven through its page in Chromium: page files and virtual
// files through the resource provider, natives with their values and in the page's order, telemetry, refused
// requests, and a second launch handing its patch file to the running program.
// Usage: node app.test.mjs <path to build/bin/Kavel>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, openChromium, pageAddressPattern, patience, requireTools, startFixture, stopChild } from "./harness.mjs";

const program = process.argv[2];
requireTools ("chromium");

// A user of our own: library files the virtual files serve, and patch files to open.
const home = mkdtempSync (path.join (tmpdir (), "kavel-app-home-"));
const library = path.join (home, ".config", "Tolva Audio", "Kavel");
mkdirSync (library, { recursive : true });
writeFileSync (path.join (library, "SavedActs.json"), `[{"name":"older library"}]`); // older name, still read
writeFileSync (path.join (library, "Favorites.json"), ""); // empty: served as []
writeFileSync (path.join (library, "MidiMappings.json"), `[{"cc":7}]`);
const firstPatch = path.join (home, "first patch.kavel");
writeFileSync (firstPatch, JSON.stringify ({ modules : [ { id : "a", type : "poly" }, { id : "m", type : "master" } ], cables : [] }));
const secondPatch = path.join (home, "second.act");
writeFileSync (secondPatch, JSON.stringify ({ modules : [ { id : "d", type : "drums" } ] }));

const env = headlessEnv (home);

const app = startFixture (program, [ firstPatch ], pageAddressPattern, env);
const browser = await openChromium ();
const checks = new Checks ();
checks.stopWhenEnded (app);
const { check } = checks;

/** One request with every header ours, so the browser's URL clean-up and its own headers stay out of it. */
function rawRequest (port, method, target, headers = {}, body = "") {
    return new Promise ((resolve, reject) => {
        const req = http.request ({ host : "127.0.0.1", port, method, path : target, setHost : false,
                                    headers : { Host : `127.0.0.1:${port}`, Connection : "close", ...headers } },
                                  (res) => {
                                      let data = "";
                                      res.on ("data", (c) => (data += c));
                                      res.on ("end", () => resolve ({ status : res.statusCode, headers : res.headers, body : data }));
                                  });
        req.on ("error", reject);
        req.end (body);
    });
}

try {
    const [, address] = await app.found;
    const root = address.replace (/\?.*$/, "");
    const { port, pathname : base } = new URL (root);

    await check ("The first page address names the theme and no edition", async () => {
        assert.match (address, /\/\?osTheme=(dark|light)$/);
    });

    const page = await newPage (browser);
    const pageErrors = [];
    page.on ("pageerror", (e) => pageErrors.push (String (e)));
    const policyViolations = [];
    page.on ("console", (m) => { if (/Content Security Policy/.test (m.text ())) policyViolations.push (m.text ()); });
    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]");

    await check ("The page shows the host, the hardware and the patch opened on the command line", async () => {
        assert.equal (await page.textContent ("#edition"), "Standalone");
        assert.notEqual (await page.textContent ("#audioDevice"), "…");
        assert.match (await page.textContent ("#sampleRate"), /^\d+ Hz$/);
        assert.equal (await page.textContent ("#openedPatch"), "first patch.kavel (2 modules)");
        assert.equal (await page.getAttribute ("#link", "data-state"), "alive");
        assert.deepEqual (pageErrors, []);
    });

    await check ("The page runs under its content policy, and no page may frame it", async () => {
        assert.deepEqual (policyViolations, []);
        const framed = await page.evaluate (() => new Promise ((resolve) => {
            const frame = document.createElement ("iframe");
            frame.src = "index.html?framed";
            frame.onload = () => {
                let shown = false;
                try {
                    shown = frame.contentDocument?.querySelector ("#edition") != null;
                } catch {}
                frame.remove ();
                resolve (shown);
            };
            document.body.append (frame);
        }));
        assert.equal (framed, false);
    });

    await check ("Page files come with their MIME types; the root and a query or fragment give the index page", async () => {
        const types = await page.evaluate (async () => {
            const get = async (p) => { const r = await fetch (p); return [ r.status, r.headers.get ("content-type"), (await r.text ()).length ]; };
            return {
                root : await get ("./"), index : await get ("index.html?x=1#frag"), css : await get ("css/kavel.css"),
                js : await get ("js/main.js"), names : await get ("js/natives.js"), png : await get ("assets/kavel-logo.png"),
                missing : await get ("js/none.js"), folder : await get ("css"),
            };
        });
        assert.deepEqual (types.root.slice (0, 2), [ 200, "text/html; charset=utf-8" ]);
        assert.deepEqual (types.index, types.root);
        assert.deepEqual (types.css.slice (0, 2), [ 200, "text/css; charset=utf-8" ]);
        assert.deepEqual (types.js.slice (0, 2), [ 200, "application/javascript; charset=utf-8" ]);
        assert.deepEqual (types.names.slice (0, 2), [ 200, "application/javascript; charset=utf-8" ]);
        assert.deepEqual (types.png.slice (0, 2), [ 200, "image/png" ]);
        assert.equal (types.missing[0], 404);
        assert.equal (types.folder[0], 404);
    });

    await check ("Every virtual file answers from the library folder and the engine", async () => {
        const files = await page.evaluate (async () => {
            const out = {};
            for (const name of [ "saved-patches.json", "imported-patches.json", "favorites.json", "midi-mappings.json",
                                 "installed-packs.json", "last-session.json", "host-patch-state.json", "plugin-list.json",
                                 "plugin-state/a%20b", "imported-act.json" ]) {
                const r = await fetch (`__kavel/${name}`);
                out[name] = [ r.status, r.headers.get ("content-type"), await r.text () ];
            }
            const upper = await fetch ("__KAVEL/favorites.json");
            out.upperCase = [ upper.status ];
            return out;
        });
        const json = "application/json; charset=utf-8", text = "text/plain; charset=utf-8";
        assert.deepEqual (files["saved-patches.json"], [ 200, json, `[{"name":"older library"}]` ]);
        assert.deepEqual (files["imported-patches.json"], [ 200, json, "[]" ]);
        assert.deepEqual (files["favorites.json"], [ 200, json, "[]" ]);
        assert.deepEqual (files["midi-mappings.json"], [ 200, json, `[{"cc":7}]` ]);
        assert.deepEqual (files["installed-packs.json"], [ 200, json, "[]" ]);
        assert.deepEqual (files["last-session.json"], [ 200, text, "" ]);
        assert.deepEqual (files["host-patch-state.json"], [ 200, text, "" ]);
        assert.deepEqual (files["plugin-list.json"], [ 200, json, "[]" ]);
        assert.deepEqual (files["plugin-state/a%20b"], [ 200, text, "" ]);
        // The page fetched the opened patch at start; it is served only once.
        assert.deepEqual (files["imported-act.json"], [ 200, text, "" ]);
        assert.deepEqual (files.upperCase, [ 404 ]);
    });

    await check ("Paths that could leave the UI folder are refused", async () => {
        for (const target of [ "../index.html", "css/../index.html", "__kavel/../index.html", "/etc/passwd",
                               "\\etc\\passwd", "C:/index.html", "index.html:x" ]) {
            const r = await rawRequest (port, "GET", base + target);
            assert.ok (r.status >= 400, `${target} answered ${r.status}`);
            assert.doesNotMatch (r.body, /<html|root:/, target);
        }
        assert.equal ((await rawRequest (port, "GET", base + "index.html")).status, 200);
    });

    await check ("Natives complete with their values", async () => {
        const results = await page.evaluate (async () => {
            const { call } = await import ("./__webview/bridge.js");
            return {
                hostInfo : await call ("getHostInfo"),
                bpmHigh : await call ("setBpm", 300), bpmNone : await call ("setBpm"), bpm : await call ("setBpm", 100.5),
                playing : await call ("setPlaying", 1), stopped : await call ("setPlaying"),
                intensity : await call ("setSpatialIntensity", "abc"), spatial : await call ("setSpatialEnabled", false),
                resize : await call ("resizeEditor", 1200.5, 700.5), size : await call ("getEditorSize"),
                theme : await call ("getOsTheme"), chord : await call ("setChord", { root : 48, intervals : [ 0, 3, 7 ] }),
                setState : await call ("setHostPatchState", "{\"patch\":1}"), state : await call ("getHostPatchState"),
                served : await (await fetch ("__kavel/host-patch-state.json")).text (),
                ftp : await call ("openExternalUrl", "ftp://example.com"), upper : await call ("openExternalUrl", "HTTPS://example.com"),
                shell : await call ("openExternalUrl", "https://example.com/$(touch x)"),
                pending : await call ("consumePendingExternalKavel"), heartbeat : await call ("uiHeartbeat"),
                hardware : await call ("getHardwareInfo"), audioSettings : await call ("openAudioSettings"),
                harmony : await call ("harmonyGetState"), savedFavourites : await call ("saveFavorites", "[]"),
                sync : await call ("syncGraph", [ { id : "p", type : "poly" } ], []), param : await call ("setParam", "p", "cutoff", 2),
            };
        });
        assert.deepEqual (results.hostInfo, { isPlugin : false, isFx : false });
        assert.equal (results.bpmHigh, 165);
        assert.equal (results.bpmNone, 165);
        assert.equal (results.bpm, 100.5);
        assert.equal (results.playing, true);
        assert.equal (results.stopped, false);
        assert.equal (results.intensity, true);
        assert.equal (results.resize, true);
        assert.deepEqual (results.size, { w : 1440, h : 900 });
        assert.equal (results.theme, new URL (address).searchParams.get ("osTheme"));
        assert.equal (results.chord, true);
        assert.equal (results.state, "{\"patch\":1}");
        assert.equal (results.served, "{\"patch\":1}");
        assert.deepEqual ([ results.ftp, results.upper, results.shell ], [ false, false, false ]);
        assert.equal (results.pending, null);
        assert.equal (results.heartbeat, true);
        assert.deepEqual (Object.keys (results.hardware), [ "audioDevice", "sampleRate", "bufferSize", "midiInputs" ]);
        assert.equal (results.audioSettings, true);
        assert.ok (Array.isArray (results.harmony.chords) && typeof results.harmony.keyPc === "number");
        assert.equal (results.savedFavourites, true);
        assert.equal (results.sync, true);
        assert.equal (results.param, true);
    });

    await check ("Many calls fired at once run in the page's order and each completes once", async () => {
        const outcome = await page.evaluate (async () => {
            const { call } = await import ("./__webview/bridge.js");
            const { natives } = await import ("./js/natives.js");
            const pairs = [];
            for (let i = 0; i < 150; ++i)
                pairs.push (call ("setHostPatchState", `state ${i}`), call ("getHostPatchState"));
            // Every native of the table at once, with no arguments: each settles.
            const all = await Promise.allSettled (Object.keys (natives).filter ((n) => n !== "relaunchApp").map ((n) => call (n)));
            return { reads : (await Promise.all (pairs)).filter ((_, i) => i % 2 === 1),
                     rejected : all.filter ((r) => r.status === "rejected").map ((r) => String (r.reason)), count : all.length };
        });
        assert.deepEqual (outcome.reads, outcome.reads.map ((_, i) => `state ${i}`));
        assert.deepEqual (outcome.rejected, []);
        assert.equal (outcome.count, 82);
    });

    await check ("Telemetry arrives about every third tick of the 60 Hz timer", async () => {
        // The median of 80 intervals: a busy machine delays ticks but never adds any, so only a floor holds, and
        // reports a stalled browser receives in a burst (up to half of them) leave the median where it was.
        const median = await page.evaluate (async () => {
            const { on } = await import ("./__webview/bridge.js");
            const times = [];
            await new Promise ((resolve) => {
                const off = on ("telemetry", () => {
                    if (times.push (performance.now ()) === 81) {
                        off ();
                        resolve ();
                    }
                });
            });
            const intervals = times.slice (1).map ((t, i) => t - times[i]).sort ((a, b) => a - b);
            return intervals[40];
        });
        // Every third tick is 50 ms apart; every tick would be 16.7 ms, every other tick 33.3 ms.
        assert.ok (median >= 35, `the median telemetry interval was ${median.toFixed (1)} ms`);
    });

    await check ("Requests without the token, with a foreign Host or Origin, or from another page run nothing", async () => {
        const before = await page.evaluate (async () => (await import ("./__webview/bridge.js")).call ("getHostPatchState"));
        const callBody = JSON.stringify ({ stream : "x", callId : 1, name : "setHostPatchState", args : [ "intruder" ] });
        const json = { "Content-Type" : "application/json" };
        const noToken = await rawRequest (port, "GET", "/index.html");
        const wrongToken = await rawRequest (port, "GET", "/0123456789abcdef0123456789abcdef/index.html");
        const foreignHost = await rawRequest (port, "GET", base + "index.html", { Host : "evil.example:80" });
        const foreignOrigin = await rawRequest (port, "POST", base + "__webview/call", { ...json, Origin : "http://evil.example" }, callBody);
        for (const r of [ noToken, wrongToken, foreignHost, foreignOrigin ])
            assert.ok (r.status === 403 || r.status === 404, `answered ${r.status}`);

        const other = await browser.newPage ();
        await other.goto ("data:text/html,<p>elsewhere</p>");
        const fromOtherPage = await other.evaluate (async ({ target, body }) => {
            try {
                const r = await fetch (target, { method : "POST", headers : { "Content-Type" : "application/json" }, body });
                return `answered ${r.status}`;
            } catch {
                return "blocked";
            }
        }, { target : root + "__webview/call", body : callBody });
        await other.close ();
        assert.equal (fromOtherPage, "blocked");

        const after = await page.evaluate (async () => (await import ("./__webview/bridge.js")).call ("getHostPatchState"));
        assert.equal (after, before);
    });

    await check ("A second launch hands its patch file to the running program and ends", async () => {
        const second = spawnSync (program, [ secondPatch ], { env, cwd : home, timeout : patience, encoding : "utf8" });
        assert.equal (second.status, 0, second.stderr);
        assert.match (second.stdout, /handed over to the running instance/);
        assert.doesNotMatch (second.stdout, /Kavel page:/);
        // Not showing (no window), so the page learns of it at its next heartbeat.
        await page.waitForFunction (() => document.getElementById ("openedPatch").textContent === "second.act (1 modules)",
                                    null, { timeout : patience });
    });
} catch (err) {
    checks.failed = true;
    console.log (`not ok - ${err.stack}`);
} finally {
    await browser?.close ();
    await stopChild (app.child);
    rmSync (home, { recursive : true, force : true });
}
process.exit (checks.failed ? 1 : 0);
