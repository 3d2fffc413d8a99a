// The page at rest: what showing the page costs while the program plays an eight-module patch and telemetry
// flows, against a blank page in the same run. The share of one core (from /proc) of the view's whole process
// tree, and of the program's bridge threads (its loopback server, named "kavel-bridge").
//   node bench/page_rest_bench.mjs chromium <build/bin/Kavel>
//       the page in headless Chromium: blank page, the web view layer's script alone, the page playing, the page
//       hidden, the page with an empty patch
//   node bench/page_rest_bench.mjs window <build/bin/Kavel> <build/bench/view_host_tap>   (on an X server)
//       the page in the program's own window: a blank page shown in that window, the web view layer's script
//       alone with telemetry flowing, then the page playing
// Needs chromium, jackd and tests/e2e's packages; bench/webview_bench.sh runs both under Xvfb.
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { findOnPath, headlessEnv, launchFlags, openChromium, pageAddressPattern, patience, runtimeDir, setPageHidden, startFixture, startJack, stopProgram } from "../tests/e2e/harness.mjs";

const [ mode, program, tap ] = process.argv.slice (2).map ((a, i) => (i > 0 ? path.resolve (a) : a));
const seconds = 10;
const hz = Number (execFileSync ("getconf", [ "CLK_TCK" ]).toString ());
const sleep = (ms) => new Promise ((r) => setTimeout (r, ms));

//== CPU from /proc ==============================================================================================
function ticksOf (statPath) {
    try {
        const stat = readFileSync (statPath, "utf8");
        const f = stat.slice (stat.lastIndexOf (")") + 2).split (" ");
        return Number (f[11]) + Number (f[12]);
    } catch {
        return 0;
    }
}
const read = (file) => { try { return readFileSync (file, "utf8"); } catch { return ""; } };
function tree (pid) {
    const out = [];
    try {
        for (const task of readdirSync (`/proc/${pid}/task`))
            for (const child of read (`/proc/${pid}/task/${task}/children`).trim ().split (/\s+/).filter (Boolean).map (Number))
                out.push (child, ...tree (child));
    } catch {}
    return out;
}
const comm = (pid) => read (`/proc/${pid}/comm`).trim ();
/** A Chromium process's part: browser, renderer, gpu-process, network or another utility. */
const chromiumPart = (pid) => {
    const cmdline = read (`/proc/${pid}/cmdline`);
    return cmdline.match (/--utility-sub-type=network\./) ? "network" : cmdline.match (/--type=([a-z-]+)/)?.[1] ?? "browser";
};
/** The program's threads by role: its loopback server's, its message thread (the main one), all of them. */
function programThreads (pid) {
    let tasks = [];
    try { tasks = readdirSync (`/proc/${pid}/task`).map (Number); } catch {}
    return { bridge : tasks.filter ((t) => read (`/proc/${pid}/task/${t}/comm`).trim () === "kavel-bridge"),
             message : tasks.filter ((t) => t === pid), all : tasks };
}

/** Share of one core over `seconds` for each named group of (pid, tid) pairs, the pairs listed at the start. */
async function measure (groups, parts = null) {
    const listed = Object.fromEntries (Object.entries (groups).map (([ name, list ]) => [ name, list () ]));
    for (const [ pid ] of parts ? listed.view : [])
        (listed[`view:${parts (pid)}`] ??= []).push ([ pid ]);
    const stat = ([ pid, tid ]) => tid === undefined ? `/proc/${pid}/stat` : `/proc/${pid}/task/${tid}/stat`;
    const before = Object.fromEntries (Object.entries (listed).map (([ name, list ]) => [ name, list.map ((p) => ticksOf (stat (p))) ]));
    const t0 = process.hrtime.bigint ();
    await sleep (seconds * 1000);
    const elapsed = Number (process.hrtime.bigint () - t0) / 1e9;
    return Object.fromEntries (Object.entries (listed).map (([ name, list ]) =>
        [ name, list.reduce ((sum, p, i) => sum + (ticksOf (stat (p)) - before[name][i]), 0) / hz / elapsed * 100 ]));
}

//== The patch ===================================================================================================
// Eight modules playing: a sequencer into two synthesizers, an LFO on a cutoff, effects, a mixer and the master.
const patch = {
    modules : [
        { id : "seq", type : "stepseq", x : 16, y : 16 }, { id : "poly", type : "poly", synthMode : "poly", x : 460, y : 16 },
        { id : "fm", type : "fmsynth", x : 700, y : 16 }, { id : "lfo", type : "lfo", x : 16, y : 300 },
        { id : "fx", type : "fx", fxEngine : "echo", x : 260, y : 300 }, { id : "space", type : "fx", fxEngine : "space", x : 500, y : 300 },
        { id : "mix", type : "mixer", x : 740, y : 300 }, { id : "master1", type : "master", x : 1060, y : 300 },
    ],
    cables : [
        { id : "c1", kind : "harmony", fromAct : "seq", fromPort : "out", toAct : "poly", toPort : "notes" },
        { id : "c2", kind : "harmony", fromAct : "seq", fromPort : "out", toAct : "fm", toPort : "notes" },
        { id : "c3", kind : "audio", fromAct : "poly", fromPort : "out", toAct : "fx", toPort : "in" },
        { id : "c4", kind : "audio", fromAct : "fx", fromPort : "out", toAct : "space", toPort : "in" },
        { id : "c5", kind : "audio", fromAct : "space", fromPort : "out", toAct : "mix", toPort : "in" },
        { id : "c6", kind : "audio", fromAct : "fm", fromPort : "out", toAct : "mix", toPort : "in2" },
        { id : "c7", kind : "audio", fromAct : "mix", fromPort : "out", toAct : "master1", toPort : "in" },
        { id : "c8", kind : "mod", fromAct : "lfo", fromPort : "mod", toAct : "poly", toPort : "", toParam : "cutoff", depth : 0.4 },
    ],
};

function freshHome () {
    const home = mkdtempSync (path.join (tmpdir (), "kavel-rest-"));
    const library = path.join (home, ".config", "Tolva Audio", "Kavel");
    mkdirSync (library, { recursive : true });
    writeFileSync (path.join (library, "LastSession.json"), JSON.stringify (patch));
    return home;
}

//== The bridge from outside the page ============================================================================
/** An event stream of the page's own, opened from here: natives called on it, telemetry read from it. */
function openStream (root) {
    const url = new URL ("__webview/events", root);
    const listeners = new Set ();
    let streamId = null, nextCallId = 1, request = null;
    const ready = new Promise ((resolve, reject) => {
        request = http.get (url, (res) => {
            if (res.statusCode !== 200)
                return reject (new Error (`event stream refused: ${res.statusCode}`));
            res.setEncoding ("utf8");
            let buffer = "";
            res.on ("data", (chunk) => {
                buffer += chunk;
                for (let end = buffer.indexOf ("\n\n"); end >= 0; end = buffer.indexOf ("\n\n")) {
                    const block = buffer.slice (0, end);
                    buffer = buffer.slice (end + 2);
                    const type = block.match (/^event: (.*)$/m)?.[1];
                    const data = block.match (/^data: (.*)$/m)?.[1];
                    if (type === "ready") {
                        streamId = JSON.parse (data).stream;
                        resolve ();
                    } else if (type !== undefined) {
                        for (const l of listeners)
                            l (type, data);
                    }
                }
            });
        });
        request.on ("error", reject);
    });
    const until = (test, what) => new Promise ((resolve, reject) => {
        let last = "";
        const timer = setTimeout (() => { listeners.delete (l); reject (new Error (`no ${what}; the last message: ${last.slice (0, 600)}`)); }, patience);
        const l = (type, data) => {
            last = data;
            const value = test (type, data);
            if (value !== undefined) {
                clearTimeout (timer);
                listeners.delete (l);
                resolve (value);
            }
        };
        listeners.add (l);
    });
    return {
        ready,
        until,
        telemetry : (test, what) => until ((type, data) => {
            if (type !== "event")
                return undefined;
            const { eventId, payload } = JSON.parse (data);
            return eventId === "telemetry" && test (payload) ? { payload, bytes : Buffer.byteLength (data) } : undefined;
        }, what),
        async call (name, ...args) {
            const callId = nextCallId++;
            const answer = until ((type, data) => {
                if (type !== "complete")
                    return undefined;
                const c = JSON.parse (data);
                return c.callId === callId ? c.result : undefined;
            }, `answer to ${name}`);
            const body = JSON.stringify ({ stream : streamId, callId, name, args });
            await new Promise ((resolve, reject) => {
                const req = http.request (new URL ("__webview/call", root), { method : "POST", headers : { "Content-Type" : "application/json",
                                                                                                          "Content-Length" : Buffer.byteLength (body) } },
                                          (res) => { res.resume (); res.statusCode === 204 ? resolve () : reject (new Error (`${name}: ${res.statusCode}`)); });
                req.on ("error", reject);
                req.end (body);
            });
            return answer;
        },
        close : () => request.destroy (),
    };
}

/** Plays the page's patch, once the page has built it (or, with buildPatch, once built from here), and says how
    big one telemetry message is. */
async function playThroughBridge (root, buildPatch = false) {
    const stream = openStream (root);
    await stream.ready;
    if (buildPatch && (await stream.call ("syncGraph", patch.modules, patch.cables, true)) !== true)
        throw new Error ("syncGraph refused the patch");
    await stream.telemetry ((t) => t.masters?.master1 !== undefined && Object.keys (t.waves ?? {}).length >= 5, "telemetry of the page's patch");
    await stream.call ("setPlaying", true);
    const { bytes } = await stream.telemetry ((t) => t.isPlaying && (t.masters.master1.l > 0 || t.masters.master1.r > 0), "sound from the patch");
    stream.close ();
    return bytes;
}

const pct = (v) => `${v.toFixed (2)} %`.padStart (9);
function report (title, rows, baseline, playing) {
    console.log (title);
    const width = Math.max (...rows.map (([ name ]) => name.length));
    console.log (`  ${"".padEnd (width)}  view tree    bridge   message  program (all threads)`);
    for (const [ name, m ] of rows) {
        const parts = Object.entries (m).filter (([ k ]) => k.startsWith ("view:")).map (([ k, v ]) => `${k.slice (5)} ${v.toFixed (1)}`);
        console.log (`  ${name.padEnd (width)}  ${pct (m.view)} ${pct (m.bridge)} ${pct (m.message)} ${pct (m.program)}`
                     + (parts.length > 0 ? `   (${parts.join (", ")})` : ""));
    }
    const total = (m) => m.view + m.bridge;
    console.log (`  playing/blank (view tree + bridge): ${(total (playing) / Math.max (total (baseline), 0.01)).toFixed (2)}; `
                 + `above the blank page: ${(total (playing) - total (baseline)).toFixed (2)} %`);
    console.log (`  target: view tree + bridge threads < 2 % of a core while playing: ${total (playing) < 2 ? "met" : "MISSED"} `
                 + `(${total (playing).toFixed (2)} %)`);
}

//== Headless Chromium ===========================================================================================
async function inChromium () {
    const jack = await startJack ();
    const home = freshHome ();
    const app = startFixture (program, [], pageAddressPattern, headlessEnv (home, { JACK_DEFAULT_SERVER : jack.name }));
    const browser = await openChromium ();
    try {
        const [, address] = await app.found;
        const ours = new Set ([ app.child.pid, ...tree (app.child.pid) ]);
        const chromium = () => tree (process.pid).filter ((p) => !ours.has (p) && comm (p) !== "jackd").map ((p) => [ p ]);
        const threads = (role) => () => programThreads (app.child.pid)[role].map ((t) => [ app.child.pid, t ]);
        const groups = { view : chromium, bridge : threads ("bridge"), message : threads ("message"), program : threads ("all") };
        const measureChromium = () => measure (groups, chromiumPart);
        const root = address.replace (/[?#].*$/, "").replace (/index\.html$/, "");

        // Chromium as a musician's browser runs it: started with the address, nothing driving or watching it (without
        // its sandbox, as Playwright starts it too, so that it runs as root).
        const plain = async (url, play) => {
            const profile = mkdtempSync (path.join (tmpdir (), "kavel-rest-chromium-"));
            const child = spawn (findOnPath ("chromium"), [ ...launchFlags, "--no-sandbox", `--user-data-dir=${profile}`, "--window-size=1280,800", url ],
                                 { stdio : "ignore", detached : true }); // its own process group, ended whole below
            try {
                const bytes = play ? await playThroughBridge (root) : 0;
                const processes = () => [ [ child.pid ], ...tree (child.pid).map ((p) => [ p ]) ];
                for (const deadline = Date.now () + patience; processes ().length < 4 && Date.now () < deadline;)
                    await sleep (100);
                await sleep (3000); // first paints and loads settle
                return { m : await measure ({ ...groups, view : processes }, chromiumPart), bytes };
            } finally {
                // The browser and all its helpers: a helper left behind goes on writing the profile.
                const group = (signal) => { try { process.kill (-child.pid, signal); } catch {} };
                const groupAlive = () => { try { process.kill (-child.pid, 0); return true; } catch { return false; } };
                group ("SIGTERM");
                for (const deadline = Date.now () + 5000; groupAlive () && Date.now () < deadline;)
                    await sleep (100);
                group ("SIGKILL");
                for (const deadline = Date.now () + patience; groupAlive () && Date.now () < deadline;)
                    await sleep (100);
                try {
                    rmSync (profile, { recursive : true, force : true, maxRetries : 10, retryDelay : 100 });
                } catch (err) {
                    console.warn (`could not remove ${profile}: ${err.message}`);
                }
            }
        };
        const plainBlank = await plain ("data:text/html,<!doctype html><title>blank</title><p>blank</p>", false);
        const plainPlaying = await plain (address, true);
        report (`page at rest in headless Chromium started with the address, ${seconds} s each, share of one core `
                + `(telemetry message ${plainPlaying.bytes} bytes):`,
                [ [ "blank page (baseline)", plainBlank.m ], [ "eight-module patch playing", plainPlaying.m ] ], plainBlank.m, plainPlaying.m);

        // The same through Playwright, for what only it can do: the layer alone, the page's own figures, the page
        // hidden, an empty patch. Its instrumentation of every network event costs the browser process too.
        const page = await browser.newPage ({ viewport : { width : 1280, height : 800 } });
        await page.goto ("data:text/html,<!doctype html><title>blank</title><p>blank</p>");
        await sleep (2000);
        const blank = await measureChromium ();

        // The web view layer alone: its script subscribed to telemetry on a page of the same origin that draws nothing.
        await page.route (`${root}rest-probe.html`, (r) => r.fulfill ({ contentType : "text/html", body : `<!doctype html><script type="module">
            import { on, call } from "./__webview/bridge.js";
            on ("telemetry", () => {});
            await call ("uiReady");
            document.title = "probe";</script>` }));
        await page.goto (`${root}rest-probe.html`);
        await page.waitForFunction (() => document.title === "probe");
        await sleep (1000);
        const layer = await measureChromium ();

        await page.goto (address);
        await page.waitForSelector ("body[data-ready=true]", { timeout : patience });
        await page.waitForSelector ("[data-id=master1]");
        await page.waitForFunction (() => document.getElementById ("playState")?.textContent !== "stopped");
        await sleep (2000); // first paints and loads settle
        const cdp = await page.context ().newCDPSession (page);
        await cdp.send ("Performance.enable");
        const metrics = async () => Object.fromEntries ((await cdp.send ("Performance.getMetrics")).metrics.map ((m) => [ m.name, m.value ]));
        const m0 = await metrics ();
        const playing = await measureChromium ();
        const m1 = await metrics ();
        const per = (name) => ((m1[name] - m0[name]) / seconds);

        // Hidden: headless Chromium never hides a page, so the page is told it is, as a browser tells a page
        // behind another tab; it asks for no frames and draws nothing until shown again.
        const setHidden = (hidden) => setPageHidden (page, hidden);
        await setHidden (true);
        await sleep (500);
        const h0 = await metrics ();
        const hidden = await measureChromium ();
        const h1 = await metrics ();
        await setHidden (false);
        const hiddenTasks = (h1.TaskDuration - h0.TaskDuration) / seconds * 1000;

        // The same page with nothing to draw: what the bridge and the telemetry event cost by themselves.
        await page.click ("#clearPatch");
        await page.waitForFunction (() => document.querySelectorAll ("#rack [data-id]").length === 0);
        await sleep (1000);
        const empty = await measureChromium ();

        report (`the same driven by Playwright, ${seconds} s each, share of one core:`,
                [ [ "blank page (baseline)", blank ], [ "the web view layer alone, telemetry on", layer ],
                  [ "eight-module patch playing", playing ], [ "the page playing, hidden", hidden ],
                  [ "the page with an empty patch", empty ] ], blank, playing);
        console.log (`  the page per second while playing: ${per ("LayoutCount").toFixed (1)} layouts (${(per ("LayoutDuration") * 1000).toFixed (2)} ms), `
                     + `${per ("RecalcStyleCount").toFixed (1)} style recalcs (${(per ("RecalcStyleDuration") * 1000).toFixed (2)} ms), `
                     + `script ${(per ("ScriptDuration") * 1000).toFixed (2)} ms, tasks ${(per ("TaskDuration") * 1000).toFixed (2)} ms; `
                     + `hidden: tasks ${hiddenTasks.toFixed (2)} ms`);
    } finally {
        await browser?.close ();
        await stopProgram (app);
        jack.stop ();
        rmSync (home, { recursive : true, force : true });
    }
}

//== The program's own window ====================================================================================
// The web view layer alone, in the window: the program started from a folder of its own whose page folder holds a
// page that subscribes to telemetry, keeps the watchdog fed and draws nothing. What it costs, every page pays
// before it draws anything.
const probePage = {
    "index.html" : "<!doctype html><title>probe</title><p>probe</p><script type=\"module\" src=\"probe.js\"></script>\n",
    "probe.js" : `import { call, on } from "./__webview/bridge.js";
on ("telemetry", () => {});
await call ("uiReady");
setInterval (() => call ("uiHeartbeat"), 2000);
`,
};

/** A copy of the program (a hard link where the file system allows it) that finds the probe as its page folder. */
function probeProgram (folder) {
    const bin = path.join (folder, "bin");
    mkdirSync (path.join (bin, "UI"), { recursive : true });
    const copy = path.join (bin, path.basename (program));
    try {
        linkSync (program, copy);
    } catch {
        copyFileSync (program, copy);
    }
    for (const [ name, text ] of Object.entries (probePage))
        writeFileSync (path.join (bin, "UI", name), text);
    return copy;
}

/** The program with its window; the view program started through the tap, showing the page, the probe page or
    a blank one. */
async function inWindow () {
    const view = path.join (path.dirname (program), "kavel-webview-host");
    if (!existsSync (view) || !existsSync (tap ?? ""))
        throw new Error ("usage: page_rest_bench.mjs window <Kavel> <view_host_tap>, with kavel-webview-host beside Kavel");
    const jack = await startJack ();
    const run = async (shown) => {
        const home = freshHome ();
        const urlFile = path.join (home, "page-address");
        const env = { ...process.env, HOME : home, XDG_RUNTIME_DIR : runtimeDir (home), JACK_NO_START_SERVER : "1",
                      JACK_DEFAULT_SERVER : jack.name, KAVEL_WEBVIEW_HOST : tap, KAVEL_BENCH_VIEW_HOST : view,
                      KAVEL_BENCH_URL_FILE : urlFile, KAVEL_BENCH_BLANK : shown === "blank" ? "1" : "0" };
        delete env.KAVEL_WEBVIEW;
        const probeFolder = shown === "probe" ? mkdtempSync (path.join (path.dirname (tap), "page-rest-probe-")) : null;
        const app = startFixture (probeFolder ? probeProgram (probeFolder) : program, [], /^never$/, env);
        app.found.catch (() => {});
        try {
            for (const deadline = Date.now () + patience; !existsSync (urlFile) && Date.now () < deadline;)
                await sleep (100);
            const address = readFileSync (urlFile, "utf8").trim ();
            const root = address.replace (/[?#].*$/, "").replace (/index\.html$/, "");
            const bytes = shown === "blank" ? 0 : await playThroughBridge (root, shown === "probe");
            // The view's processes: the tap, the view program and WebKit's own; they settle once the page has loaded.
            const viewTree = () => tree (app.child.pid).filter ((p) => comm (p) !== "jackd").map ((p) => [ p ]);
            for (const deadline = Date.now () + patience; viewTree ().length < 3 && Date.now () < deadline;)
                await sleep (100);
            await sleep (3000);
            const threads = (role) => () => programThreads (app.child.pid)[role].map ((t) => [ app.child.pid, t ]);
            const names = viewTree ().map (([ p ]) => comm (p)).join (", ");
            const m = await measure ({ view : viewTree, bridge : threads ("bridge"), message : threads ("message"), program : threads ("all") }, comm);
            return { m, bytes, names };
        } finally {
            await stopProgram (app);
            rmSync (home, { recursive : true, force : true });
            if (probeFolder)
                rmSync (probeFolder, { recursive : true, force : true });
        }
    };
    try {
        const blank = await run ("blank");
        const layer = await run ("probe");
        const playing = await run ("page");
        report (`page at rest in the program's own window, ${seconds} s each, share of one core (telemetry message ${playing.bytes} bytes; `
                + `view tree: ${playing.names}):`, [ [ "blank page in the window (baseline)", blank.m ],
                                                     [ "the web view layer alone, telemetry on", layer.m ],
                                                     [ "eight-module patch playing", playing.m ] ], blank.m, playing.m);
    } finally {
        jack.stop ();
    }
}

await (mode === "window" ? inWindow () : inChromium ());
process.exit (0);
