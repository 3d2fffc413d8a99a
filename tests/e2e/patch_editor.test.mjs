// The standalone program on JACK's dummy driver, its patch built on the page's canvas in Chromium as a
// musician would: modules from the browser, cables dragged between ports, steps set on the grid, a modulation
// cable dragged onto a knob with its depth; then Play, a take through the recorder whose pitch follows the
// steps, undo and redo, and a saved patch that comes back whole.
// Usage: node patch_editor.test.mjs <path to build/bin/Kavel>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, openChromium, pageAddressPattern, patience, readWav, recordCalls, requireTools, setPageHidden, startFixture, startJack, stopProgram, untilCall } from "./harness.mjs";

const [ program ] = process.argv.slice (2);
requireTools ("chromium", "jackd", "convert");

const jack = await startJack ();
const home = mkdtempSync (path.join (tmpdir (), "kavel-patch-home-"));
const env = headlessEnv (home, { JACK_DEFAULT_SERVER : jack.name });
const samples = path.join (home, ".config", "Tolva Audio", "Kavel", "Samples");

const app = startFixture (program, [], pageAddressPattern, env);
const browser = await openChromium ();
const checks = new Checks ();
checks.stopWhenEnded (app);
const { check } = checks;

/** The fundamental of a window by normalised autocorrelation, or 0 when it is quiet or unpitched: the shortest
    period whose correlation comes close to the best one, so a multiple of the period does not pass for it. */
function pitchOf (x, rate) {
    let energy = 0;
    for (const v of x)
        energy += v * v;
    if (energy / x.length < 1e-6)
        return 0;
    const first = Math.floor (rate / 1000), last = Math.floor (rate / 50);
    const r = new Float64Array (last + 2);
    for (let lag = first; lag <= last + 1; ++lag) {
        let s = 0, e1 = 0, e2 = 0;
        for (let i = 0; i + lag < x.length; ++i) {
            s += x[i] * x[i + lag];
            e1 += x[i] * x[i];
            e2 += x[i + lag] * x[i + lag];
        }
        r[lag] = s / Math.sqrt (e1 * e2 + 1e-12);
    }
    const best = Math.max (...r.subarray (first, last + 1));
    if (best < 0.6)
        return 0;
    for (let lag = first + 1; lag <= last; ++lag)
        if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1])
            return rate / lag;
    return 0;
}

try {
    const [, address] = await app.found;
    const page = await newPage (browser, { viewport : { width : 1280, height : 800 } });
    const pageErrors = [];
    page.on ("pageerror", (e) => pageErrors.push (String (e)));
    const calls = recordCalls (page);
    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]");
    await page.evaluate (async () => {
        const { on } = await import (new URL ("../__webview/bridge.js", new URL ("js/", location.href)).href);
        window.lastTelemetry = null;
        on ("telemetry", (t) => (window.lastTelemetry = t));
    });

    // The patch as the page last sent it.
    const lastSync = () => {
        const sync = calls.filter ((c) => c.name === "syncGraph").at (-1);
        return sync ? { modules : sync.args[0], cables : sync.args[1] } : null;
    };
    const waitForSync = async (test, what) => {
        const deadline = Date.now () + patience;
        while (Date.now () < deadline) {
            const patch = lastSync ();
            if (patch && test (patch))
                return patch;
            await new Promise ((r) => setTimeout (r, 50));
        }
        throw new Error (`no syncGraph with ${what}: ${JSON.stringify (lastSync ())}`);
    };
    const moduleOf = (patch, id) => patch.modules.find ((m) => m.id === id);
    const centre = async (selector) => {
        const box = await page.locator (selector).boundingBox ();
        assert.ok (box, `${selector} is on screen`);
        return [ box.x + box.width / 2, box.y + box.height / 2 ];
    };
    // A drag with the mouse, in steps, as a hand would.
    const drag = async (from, to) => {
        const [ x1, y1 ] = await centre (from);
        const [ x2, y2 ] = typeof to === "string" ? await centre (to) : [ x1 + to[0], y1 + to[1] ];
        await page.mouse.move (x1, y1);
        await page.mouse.down ();
        await page.mouse.move ((x1 + x2) / 2, (y1 + y2) / 2, { steps : 5 });
        await page.mouse.move (x2, y2, { steps : 5 });
        await page.mouse.up ();
    };

    await check ("The browser offers every module type by category and adds the one searched for", async () => {
        const types = await page.$$eval ("#browser [data-add]", (bs) => bs.map ((b) => b.dataset.add));
        for (const t of [ "poly", "fmsynth", "pluck", "cloud", "orbit", "drums", "drone", "noise", "player", "mixer", "audioin", "aiact", "fx",
                          "duck", "stepseq", "euclid", "arp", "envfol", "adsr", "master", "midiin", "harmony", "lfo", "chaos", "macros", "xypad" ])
            assert.ok (types.includes (t), t);
        await page.fill ("#moduleSearch", "poly an");
        assert.deepEqual (await page.$$eval ("#browser [data-add]:not([hidden])", (bs) => bs.map ((b) => b.dataset.add)), [ "poly" ]);
        await page.press ("#moduleSearch", "Enter");
        await page.waitForSelector ("[data-id=poly1]");
        await page.fill ("#moduleSearch", "");
        for (const type of [ "stepseq", "lfo", "fx", "master" ])
            await page.click (`#browser [data-add=${type}]`);
        await page.waitForSelector ("[data-id=master1]");
        // Panels are placed where nothing else is.
        const boxes = await page.$$eval ("#rack .module", (ms) => ms.map ((m) => m.getBoundingClientRect ().toJSON ()));
        for (const [ i, a ] of boxes.entries ())
            for (const b of boxes.slice (i + 1))
                assert.ok (a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top, "panels overlap");
    });

    await check ("Cables are dragged from port to port, kinds checked, and drawn beneath the panels", async () => {
        await drag ("[data-port='stepseq1:out:harmony:out']", "[data-port='poly1:in:harmony:notes']");
        await drag ("[data-port='poly1:out:audio:out']", "[data-port='fx1:in:audio:in']");
        await drag ("[data-port='fx1:out:audio:out']", "[data-port='master1:in:audio:in']");
        await drag ("[data-port='poly1:out:audio:out']", "[data-port='poly1:in:harmony:notes']"); // a kind mismatch: nothing
        const patch = await waitForSync ((p) => p.cables.length === 3, "three cables");
        assert.deepEqual (patch.cables.map ((c) => `${c.kind} ${c.fromAct}.${c.fromPort} > ${c.toAct}.${c.toPort}`),
                          [ "harmony stepseq1.out > poly1.notes", "audio poly1.out > fx1.in", "audio fx1.out > master1.in" ]);
        assert.equal (await page.locator ("#wires path[data-cable]").count (), 3);
        const z = await page.evaluate (() => [ getComputedStyle (document.querySelector ("#wires")).zIndex, getComputedStyle (document.querySelector ("#rack")).zIndex ]);
        assert.ok (Number (z[0]) < Number (z[1]), `cables beneath panels: ${z}`);
    });

    await check ("Eight steps, a wave and the LFO on the cutoff with a depth go into the records", async () => {
        await page.selectOption ("[data-id=stepseq1] select[data-field=seqLength]", "8");
        await page.selectOption ("[data-id=stepseq1] select[data-field=seqQuantMode]", "chrom");
        await waitForSync ((p) => moduleOf (p, "stepseq1").seqQuantMode === "chrom", "chromatic steps");
        for (let i = 0; i < 8; ++i) // low and high notes in turn, by dragging each note cell
            await drag (`[data-steps=stepseq1] [data-step="${i}"][data-step-field=offset]`, [ 0, i % 2 === 0 ? 200 : -200 ]);
        await page.selectOption ("[data-id=poly1] select[data-field=synthWave]", "tri");
        await drag ("[data-port='lfo1:out:mod:mod']", "[data-module-id=poly1][data-param-id=cutoff]");
        await waitForSync ((p) => p.cables.some ((c) => c.kind === "mod"), "a modulation cable");
        await drag ("[data-cable-depth]", [ 0, -40 ]);
        const patch = await waitForSync ((p) => p.cables.some ((c) => c.kind === "mod" && c.depth > 0.35), "a deeper modulation");
        const seq = moduleOf (patch, "stepseq1");
        assert.equal (seq.seqLength, 8);
        assert.deepEqual (seq.seqSteps.slice (0, 8).map ((s) => s.offset), [ -12, 12, -12, 12, -12, 12, -12, 12 ]);
        assert.equal (moduleOf (patch, "poly1").synthWave, "tri");
        const mod = patch.cables.find ((c) => c.kind === "mod");
        assert.deepEqual ([ mod.fromAct, mod.toAct, mod.toParam ], [ "lfo1", "poly1", "cutoff" ]);
        assert.ok (Math.abs (mod.depth - 0.55) < 0.02, `depth ${mod.depth}`);
    });

    await check ("Played, the master's level rises, the modulated knob shows its live value and a take's pitch follows the steps", async () => {
        await page.click ("#play");
        await page.waitForFunction (() => { const m = window.lastTelemetry?.masters?.master1; return m && Math.max (m.l, m.r) > 0.02; });
        await page.waitForFunction (() => Math.abs (window.lastTelemetry?.modOffsets?.poly1?.cutoff ?? 0) > 0.001);
        await page.waitForSelector ("[data-steps=stepseq1] [data-playing]");
        await page.click ("#recordStart");
        await page.waitForFunction (() => (window.lastTelemetry?.recElapsed ?? 0) > 3);
        await page.click ("#recordStop");
        await page.waitForSelector ("#recordState >> text=/take/");
        await page.fill ("#deckId", "nodeck");
        await page.fill ("#deckTrack", "t1");
        await page.click ("#recordToDeck");
        await page.waitForSelector ("#recordResult:not(:empty)");
        const take = readdirSync (samples).find ((f) => f.endsWith (".wav"));
        assert.ok (take, "the take was written");
        const { rate, left } = readWav (path.join (samples, take));
        const window = 4096, pitches = [];
        for (let at = 0; at + window <= left.length; at += window / 2) {
            const f = pitchOf (left.subarray (at, at + window), rate);
            if (f > 0)
                pitches.push (f);
        }
        pitches.sort ((a, b) => a - b);
        assert.ok (pitches.length >= 10, `pitched windows: ${pitches.length}`);
        const low = pitches[Math.floor (pitches.length * 0.15)], high = pitches[Math.floor (pitches.length * 0.85)];
        console.log (`# the take's low and high steps: ${low.toFixed (1)} Hz and ${high.toFixed (1)} Hz`);
        assert.ok (high / low > 1.8, `low ${low.toFixed (1)} Hz and high ${high.toFixed (1)} Hz steps`);
        await page.click ("#stop");
    });

    await check ("Playing, the page asks for at most one frame per paced tenth of a second, telemetry lays nothing out, and hidden it asks for none", async () => {
        await page.click ("#play");
        await page.waitForFunction (() => window.lastTelemetry?.isPlaying === true);
        // Frames asked for and telemetry events seen, counted in the page from here on.
        await page.evaluate (() => {
            const ask = window.requestAnimationFrame.bind (window);
            window.framesAsked = 0;
            window.requestAnimationFrame = (callback) => { ++window.framesAsked; return ask (callback); };
            window.telemetrySeen = 0;
            window.countingSince = performance.now ();
        });
        await page.evaluate (async () => {
            const { on } = await import (new URL ("../__webview/bridge.js", new URL ("js/", location.href)).href);
            on ("telemetry", () => ++window.telemetrySeen);
        });
        const cdp = await page.context ().newCDPSession (page);
        await cdp.send ("Performance.enable");
        const layouts = async () => (await cdp.send ("Performance.getMetrics")).metrics.find ((m) => m.name === "LayoutCount").value;
        const layoutsBefore = await layouts ();
        await page.waitForFunction (() => window.telemetrySeen >= 40);
        const { frames, ms } = await page.evaluate (() => ({ frames : window.framesAsked, ms : performance.now () - window.countingSince }));
        const layoutsDuring = (await layouts ()) - layoutsBefore;
        assert.ok (frames >= 1, "the playing patch is drawn");
        assert.ok (frames <= ms / 100 + 2, `${frames} frames in ${ms.toFixed (0)} ms`);
        // A text or class written with every report would lay the page out twenty times a second.
        assert.ok (layoutsDuring <= 2, `${layoutsDuring} layouts during 40 telemetry events`);

        // Hidden, as behind another tab: no frame is asked for until it shows again.
        const setHidden = (hidden) => setPageHidden (page, hidden);
        await setHidden (true);
        await page.evaluate (() => { window.framesAsked = 0; window.telemetrySeen = 0; });
        await page.waitForFunction (() => window.telemetrySeen >= 20);
        assert.equal (await page.evaluate (() => window.framesAsked), 0, "frames asked for while hidden");
        await setHidden (false);
        await page.waitForFunction (() => window.framesAsked > 0);
        await cdp.detach ();
        await page.click ("#stop");
    });

    await check ("Five undos and five redos give back the same patch", async () => {
        const before = JSON.stringify (lastSync ());
        await page.mouse.click (700, 760 - 64 - 20); // the canvas, so the keys reach the editor
        for (let i = 0; i < 5; ++i)
            await page.keyboard.press ("Control+z");
        await waitForSync ((p) => JSON.stringify (p) !== before && !p.cables.some ((c) => c.kind === "mod" && c.depth > 0.35) || false, "an undone edit");
        for (let i = 0; i < 5; ++i)
            await page.keyboard.press ("Control+Shift+z");
        await waitForSync ((p) => JSON.stringify (p) === before, "the patch redone");
    });

    await check ("A custom DSP module shows its script's error line, then its name and @param knobs moved with setParam", async () => {
        await page.click ("#browser [data-add=aiact]");
        await page.waitForSelector ("[data-id=aiact1] [data-param-id=p1]");
        await page.fill ("[data-script=aiact1]", "// @name Wobble\n// @subtitle Test tone\n// @param p1 \"DEPTH\" 30%\n// @param p2 \"RATE\" 70%\nx = 1;\ny = ;\noutL = inL;\noutR = inR;\n");
        await page.click ("[data-compile=aiact1]");
        await page.waitForSelector ("[data-id=aiact1] .gutter .error >> text=6");
        assert.match (await page.textContent ("[data-script-result=aiact1]"), /^line 6:/);
        const script = "// @name Wobble\n// @subtitle Test tone\n// @param p1 \"DEPTH\" 30%\n// @param p2 \"RATE\" 70%\noutL = inL * p1;\noutR = inR * p2;\n";
        await page.fill ("[data-script=aiact1]", script);
        await page.click ("[data-compile=aiact1]");
        await page.waitForSelector ("[data-id=aiact1] header strong >> text=Wobble");
        assert.deepEqual ((await page.$$eval ("[data-id=aiact1] .knob", (ks) => ks.map ((k) => k.getAttribute ("aria-label")))).slice (0, 2), [ "DEPTH", "RATE" ]);
        assert.equal (moduleOf (lastSync (), "aiact1").customDspCode, script);
        await page.focus ("[data-module-id=aiact1][data-param-id=p2]");
        await page.keyboard.press ("ArrowUp");
        await untilCall (calls, (c) => c.name === "setParam" && c.args[0] === "aiact1" && c.args[1] === "p2" && c.args[2] === 0.71,
                         "the script's knob moves with setParam");
    });

    await check ("A saved patch loads back with its positions, steps, modes and script", async () => {
        await page.click ("#zoomFit");
        const x = moduleOf (lastSync (), "lfo1").x;
        await drag ("[data-id=lfo1] header strong", [ 30, 20 ]);
        const moved = await waitForSync ((p) => moduleOf (p, "lfo1").x > x, "the move");
        const saved = JSON.stringify (moved.modules);
        await page.fill ("#patchName", "Canvas path");
        await page.click ("#savePatch");
        await page.waitForSelector ("#savedPatches li[data-patch] >> text=Canvas path");
        await page.reload ();
        await page.waitForSelector ("body[data-ready=true]");
        await page.click ("#clearPatch");
        await page.waitForFunction (() => document.querySelectorAll ("#rack [data-id]").length === 0);
        await page.click ("#savedPatches li[data-patch] button.load");
        await page.waitForSelector ("[data-id=aiact1] header strong >> text=Wobble");
        const back = lastSync ();
        assert.equal (JSON.stringify (back.modules), saved);
        const left = await page.$eval ("[data-id=lfo1]", (e) => e.style.left);
        assert.equal (left, `${moduleOf (back, "lfo1").x}px`);
    });

    await check ("Screenshots at 1280x800 and 760x480 show the canvas, a module panel and a cable in the page's colours", async () => {
        for (const [ width, height ] of [ [ 1280, 800 ], [ 760, 480 ] ]) {
            await page.setViewportSize ({ width, height });
            await page.click ("#zoomFit");
            const colours = await page.evaluate (() => {
                const css = getComputedStyle (document.documentElement);
                return { canvas : css.getPropertyValue ("--canvas").trim (), panel : css.getPropertyValue ("--panel").trim () };
            });
            const shot = path.join (home, `canvas-${width}.png`);
            await page.screenshot ({ path : shot });
            if (process.env.KAVEL_KEEP_SCREENSHOTS)
                copyFileSync (shot, path.join (process.env.KAVEL_KEEP_SCREENSHOTS, `canvas-${width}.png`));
            const colourAt = (x, y) => `#${execFileSync ("convert", [ shot, "-format", `%[hex:p{${Math.round (x)},${Math.round (y)}}]`, "info:" ],
                                                         { encoding : "utf8" }).trim ().slice (0, 6).toLowerCase ()}`;
            const canvasBox = await page.locator ("#canvas").boundingBox ();
            const empty = await page.evaluate (() => { // a point of the canvas that no panel covers
                const r = document.querySelector ("#canvas").getBoundingClientRect ();
                for (let y = r.bottom - 4; y > r.top; y -= 7)
                    for (let x = r.right - 4; x > r.left; x -= 7)
                        if (document.elementFromPoint (x, y)?.id === "canvas")
                            return [ x, y ];
                return null;
            });
            assert.ok (empty, "some canvas shows");
            assert.equal (colourAt (...empty), colours.canvas, `canvas colour at ${width}`);
            const panel = await page.locator ("[data-id=master1] .knobs").boundingBox ();
            assert.equal (colourAt (panel.x + panel.width - 2, panel.y + 2), colours.panel, `panel colour at ${width}`);
            const cable = await page.evaluate (() => { // a point on a cable's curve that no panel covers
                for (const p of document.querySelectorAll ("#wires path[data-cable]")) {
                    const length = p.getTotalLength ();
                    for (let d = 0; d < length; d += 3) {
                        const q = p.getPointAtLength (d).matrixTransform (p.getScreenCTM ());
                        if (document.elementFromPoint (q.x, q.y) === p)
                            return { x : q.x, y : q.y, colour : getComputedStyle (p).stroke };
                    }
                }
                return null;
            });
            assert.ok (cable, `a cable shows at ${width}`);
            const rgb = cable.colour.match (/\d+/g).map (Number);
            // The curve's centre falls between pixels: one pixel of the few around it carries the cable's own colour.
            const around = execFileSync ("convert", [ shot, "-crop", `5x5+${Math.round (cable.x) - 2}+${Math.round (cable.y) - 2}`, "txt:-" ],
                                         { encoding : "utf8" }).match (/#[0-9A-F]{6}/gi).map ((h) => h.slice (1).match (/../g).map ((x) => parseInt (x, 16)));
            assert.ok (around.some ((seen) => seen.every ((v, i) => Math.abs (v - rgb[i]) <= 12)), `cable colour at ${width}: ${rgb} not in ${around.join (" ")}`);
            assert.ok (canvasBox.width >= width * 0.6 && canvasBox.height >= height * 0.6, `the canvas takes the room at ${width}`);
            const keys = await page.locator ("#keys").boundingBox ();
            assert.ok (keys.y + keys.height <= height + 1, `the keyboard is on screen at ${width}`);
        }
        await page.setViewportSize ({ width : 1280, height : 800 });
    });

    await check ("The page raised no script errors", async () => assert.deepEqual (pageErrors, []));
} catch (err) {
    checks.failed = true;
    console.log (`not ok - setup\n${err.stack}`);
} finally {
    await browser?.close ();
    await stopProgram (app);
    jack.stop ();
    rmSync (home, { recursive : true, force : true });
}
process.exit (checks.failed ? 1 : 0);
