// Every port the page offers is one the engine links: the standalone program on JACK's dummy driver, each
// port's cable dragged on the page's canvas, and the engine's telemetry (levels, modulation, a recorded take)
// showing that something passes through it. Each case drags the probed cable last: before it the watched
// figure is quiet, after it the figure moves. The deep drone's notes input comes first: it hears note cables
// from sequencers, and the page offers no cable from the harmony module, whose notes the engine never links
// to it.
// Usage: node module_ports.test.mjs <path to build/bin/Kavel>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, openChromium, pageAddressPattern, patience, readWav, recordCalls, requireTools, startFixture, startJack, stopProgram } from "./harness.mjs";

const [ program ] = process.argv.slice (2);
requireTools ("chromium", "jackd", "jack_lsp", "jack_connect");

const jack = await startJack ();
const home = mkdtempSync (path.join (tmpdir (), "kavel-ports-home-"));
const env = headlessEnv (home, { JACK_DEFAULT_SERVER : jack.name, KAVEL_TEST_MIDI_STDIN : "1" });
const samples = path.join (home, ".config", "Tolva Audio", "Kavel", "Samples");

const app = startFixture (program, [], pageAddressPattern, env);
const browser = await openChromium ();
const checks = new Checks ();
checks.stopWhenEnded (app);
const { check } = checks;

/** The fundamental of a window by normalised autocorrelation, or 0 when it is quiet or unpitched. */
function pitchOf (x, rate) {
    let energy = 0;
    for (const v of x)
        energy += v * v;
    if (energy / x.length < 1e-6)
        return 0;
    const first = Math.floor (rate / 1000), last = Math.floor (rate / 30);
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

// What the engine reports, read from the page's last telemetry: a figure that is about zero while nothing
// passes the probed cable.
const masterLevel = (t) => Math.max (t?.masters?.master1?.l ?? 0, t?.masters?.master1?.r ?? 0);
const cutoffOffset = (t) => Math.abs (t?.modOffsets?.poly1?.cutoff ?? 0);
const energyOf = (id) => (t) => t?.energies?.[id] ?? 0;
const modValue = (id) => (t) => Math.abs (t?.mods?.[id]?.value ?? 0);

// A case: its cables as "from.port > to.port" (a knob for a modulation cable: "lfo1.mod > poly1@cutoff"), the
// last one probed; what moves once it is in; and what the page sets first. Module ids are the type and 1.
const chain = (...cables) => cables;
const cases = [
    // Audio sources into the master. The instruments get notes first, so each one sounds once it is heard.
    { cables : chain ("noise1.out > master1.in"), watch : masterLevel },
    { cables : chain ("drone1.out > master1.in"), watch : masterLevel },
    ...[ "poly", "fmsynth", "pluck", "orbit", "cloud", "drums" ].map ((type) => (
        { cables : chain (`stepseq1.out > ${type}1.notes`, `${type}1.out > master1.in`), watch : masterLevel })),
    { cables : chain ("player1.out > master1.in"), watch : masterLevel },
    { cables : chain ("player1.trk1 > master1.in"), watch : masterLevel },
    // Audio through the processors: noise in, their output to the master.
    ...[ "fx", "duck", "aiact" ].map ((type) => ({ cables : chain (`noise1.out > ${type}1.in`, `${type}1.out > master1.in`), watch : masterLevel })),
    ...[ "in", "in2", "in3", "in4" ].map ((port) => ({ cables : chain ("mixer1.out > master1.in", `noise1.out > mixer1.${port}`), watch : masterLevel })),
    { cables : chain ("stepseq1.out > adsr1.notes", "adsr1.out > master1.in", "noise1.out > adsr1.in"), watch : masterLevel },
    // Notes into the instruments, each heard through the master.
    ...[ "poly", "fmsynth", "pluck" ].map ((type) => ({ cables : chain (`${type}1.out > master1.in`, `stepseq1.out > ${type}1.notes`), watch : masterLevel })),
    { cables : chain ("poly1.out > master1.in", "euclid1.out > poly1.notes"), watch : masterLevel },
    { cables : chain ("poly1.out > master1.in", "arp1.out > poly1.notes", "stepseq1.out > arp1.notes"), watch : masterLevel },
    { cables : chain ("poly1.out > master1.in", "midiin1.out > poly1.notes"), watch : masterLevel, midi : true },
    ...[ "hrm_all", "hrm_chords", "hrm_bass" ].map ((port) => (
        { cables : chain ("poly1.out > master1.in", `harmony1.${port} > poly1.notes`), watch : masterLevel })),
    // The top line plays only when the harmony settings ask for one.
    { cables : chain ("poly1.out > master1.in", "harmony1.hrm_top > poly1.notes"), watch : masterLevel,
      setup : async (page) => {
          await page.click ("#tabs [data-tab=panel-harmony]");
          if (!await page.isVisible ("[data-harmony-config=toplineIdx]"))
              await page.click ("#panel-harmony details > summary");
          await page.selectOption ("[data-harmony-config=toplineIdx]", "2");
      } },
    { cables : chain ("stepseq1.out > adsr1.notes"), watch : modValue ("adsr1") },
    // The program's own output fed back to its input on the JACK server: the noise reaches the audio input.
    { cables : chain ("noise1.out > master1.in", "audioin1.out > fx1.in"), watch : energyOf ("fx1"), setup : () => loopBack () },
    // A script that sends its gate as control: notes in, modulation out.
    { cables : chain ("aiact1.mod > poly1@cutoff", "stepseq1.out > aiact1.notes"), watch : cutoffOffset, setup : async (page) => {
        await page.fill ("[data-script=aiact1]", "// @name Gate probe\n// @type mod\noutCV = gate;\n");
        await page.click ("[data-compile=aiact1]");
        await page.waitForSelector ("[data-id=aiact1] header strong >> text=Gate probe");
    } },
    // Modulation onto a knob.
    ...[ "lfo", "chaos", "macros" ].map ((type) => ({ cables : chain (`${type}1.mod > poly1@cutoff`), watch : cutoffOffset })),
    // The pad sends its distance from the centre, where it starts.
    { cables : chain ("xypad1.mod > poly1@cutoff"), watch : cutoffOffset, setup : async (page) => {
        for (let i = 0; i < 10; ++i)
            await page.press ("[data-module-id=xypad1][data-param-id=x]", "ArrowUp");
    } },
    { cables : chain ("noise1.out > envfol1.in", "envfol1.mod > poly1@cutoff"), watch : cutoffOffset },
    { cables : chain ("stepseq1.out > adsr1.notes", "adsr1.mod > poly1@cutoff"), watch : cutoffOffset },
];

// Ports no case here can drive, and why; each is covered elsewhere.
const notProbed = {
    "plugin:in:audio:in" : "a hosted plug-in's ports are its instance's (plugins_browser loads one)",
    "plugin:in:harmony:notes" : "a hosted plug-in's ports are its instance's",
    "plugin:out:audio:out" : "a hosted plug-in's ports are its instance's",
    "player:in:harmony:notes" : "notes retune a deck's grain tracks, which sound without them too: no figure starts from quiet",
};

/** Connects the program's first two JACK outputs to its first two inputs. */
function loopBack () {
    const jackEnv = { ...process.env, JACK_DEFAULT_SERVER : jack.name, JACK_NO_START_SERVER : "1" };
    // Each port's name, then an indented line of its properties ("properties: output,...").
    const lines = execFileSync ("jack_lsp", [ "-p" ], { env : jackEnv, encoding : "utf8" }).split ("\n");
    const own = (kind) => lines.flatMap ((line, i) => line && !/^\s/.test (line) && !line.startsWith ("system:")
                                                      && lines[i + 1]?.includes (kind) ? [ line ] : []);
    const outs = own ("output"), ins = own ("input");
    assert.ok (outs.length >= 2 && ins.length >= 2, `the program's JACK ports: ${lines.join (" | ")}`);
    for (let i = 0; i < 2; ++i)
        execFileSync ("jack_connect", [ outs[i], ins[i] ], { env : jackEnv });
}

const portOf = (end) => {
    const [ , id, at, port ] = end.match (/^([a-z]+\d+)([.@])(\w+)$/);
    return { id, type : id.replace (/\d+$/, ""), port, knob : at === "@" };
};
// A cable's kind by where it ends: on a knob (modulation), on a notes input, or on an audio input.
const kindOf = (cable) => {
    const to = portOf (cable.split (" > ")[1]);
    return to.knob ? "mod" : to.port === "notes" ? "harmony" : "audio";
};
const probedPorts = (cable) => {
    const [ from, to ] = cable.split (" > ").map (portOf);
    const kind = kindOf (cable);
    return kind === "mod" ? [ `${from.type}:out:mod:${from.port}` ]
                          : [ `${from.type}:out:${kind}:${from.port}`, `${to.type}:in:${kind}:${to.port}` ];
};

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
        window.telemetryCount = 0;
        on ("telemetry", (t) => { window.lastTelemetry = t; window.telemetryCount += 1; });
    });

    const lastSync = () => {
        const sync = calls.filter ((c) => c.name === "syncGraph").at (-1);
        return sync ? { modules : sync.args[0], cables : sync.args[1] } : null;
    };
    const waitForSync = async (test, what) => {
        for (const deadline = Date.now () + patience; Date.now () < deadline;) {
            const patch = lastSync ();
            if (patch && test (patch))
                return patch;
            await new Promise ((r) => setTimeout (r, 50));
        }
        throw new Error (`no syncGraph with ${what}: ${JSON.stringify (lastSync ())}`);
    };
    const telemetry = () => page.evaluate (() => ({ t : window.lastTelemetry, n : window.telemetryCount }));
    const centre = async (selector) => {
        const box = await page.locator (selector).boundingBox ();
        assert.ok (box, `${selector} is on screen`);
        return [ box.x + box.width / 2, box.y + box.height / 2 ];
    };
    const drag = async (from, to) => {
        const [ x1, y1 ] = await centre (from);
        const [ x2, y2 ] = await centre (to);
        await page.mouse.move (x1, y1);
        await page.mouse.down ();
        await page.mouse.move ((x1 + x2) / 2, (y1 + y2) / 2, { steps : 5 });
        await page.mouse.move (x2, y2, { steps : 5 });
        await page.mouse.up ();
    };
    const outSelector = (end, kind) => `[data-port='${end.id}:out:${kind}:${end.port}']`;
    const inSelector = (end, kind) => kind === "mod" ? `[data-module-id=${end.id}][data-param-id=${end.port}]`
                                                     : `[data-port='${end.id}:in:${kind}:${end.port}']`;
    const cableText = (c) => c.kind === "mod" ? `${c.fromAct}.${c.fromPort} > ${c.toAct}@${c.toParam}` : `${c.fromAct}.${c.fromPort} > ${c.toAct}.${c.toPort}`;
    /** Drags the cable on the canvas and waits for the page to send the patch holding it. */
    const cable = async (text) => {
        const [ from, to ] = text.split (" > ").map (portOf);
        const kind = kindOf (text);
        await drag (outSelector (from, kind), inSelector (to, kind));
        await waitForSync ((p) => p.cables.some ((c) => cableText (c) === text), text);
    };
    /** A fresh patch of one module of each type, the whole of it in view. */
    const freshPatch = async (types) => {
        await page.click ("#clearPatch");
        await waitForSync ((p) => p.modules.length === 0, "an empty patch");
        for (const type of types)
            await page.click (`#browser [data-add=${type}]`);
        await waitForSync ((p) => p.modules.length === types.length, `${types.join (", ")}`);
        await page.click ("#zoomFit");
    };
    /** The largest value of the figure over the next few telemetry events. */
    const figureOver = async (events, watch) => {
        let { n } = await telemetry ();
        const until = n + events;
        let most = 0;
        for (const deadline = Date.now () + patience; Date.now () < deadline;) {
            const now = await telemetry ();
            if (now.n !== n) {
                n = now.n;
                most = Math.max (most, watch (now.t));
            }
            if (n >= until)
                return most;
            await new Promise ((r) => setTimeout (r, 20));
        }
        throw new Error ("telemetry stopped");
    };
    /** Waits until the figure rises past the limit; feeds MIDI notes meanwhile when asked. */
    const untilFigure = async (watch, limit, what, midi = false) => {
        let seen = 0, note = 0;
        for (const deadline = Date.now () + patience; Date.now () < deadline;) {
            if (midi && note++ % 10 === 0)
                app.child.stdin.write ("90 3c 64\n");
            seen = watch ((await telemetry ()).t);
            if (seen > limit)
                return seen;
            await new Promise ((r) => setTimeout (r, 20));
        }
        throw new Error (`${what}: the figure stayed at ${seen}`);
    };

    await check ("The page is served the module catalogue the build tool wrote", async () => {
        const served = await page.evaluate (async () => (await fetch (new URL ("js/module-catalogue.js", location.href))).text ());
        assert.equal (served, readFileSync (path.join (path.dirname (program), "UI", "js", "module-catalogue.js"), "utf8"));
    });

    await page.click ("#play");

    await check ("The deep drone offers a notes input that takes no harmony cable, and its pitch follows a sequencer's notes", async () => {
        await freshPatch ([ "harmony", "stepseq", "drone", "master" ]);
        assert.equal (await page.locator ("[data-port='drone1:in:harmony:notes']").count (), 1, "the drone's notes input");
        // The harmony module's notes reach only the instruments that take every note: the page makes no such cable.
        await drag ("[data-port='harmony1:out:harmony:hrm_all']", "[data-port='drone1:in:harmony:notes']");
        await cable ("drone1.out > master1.in");
        assert.deepEqual (lastSync ().cables.map (cableText), [ "drone1.out > master1.in" ]);

        // Two steps a tritone apart: folded into the drone's range they stay a tritone apart.
        await page.selectOption ("[data-id=drone1] select[data-field=droneInterval]", "octave");
        await page.selectOption ("[data-id=stepseq1] select[data-field=seqQuantMode]", "chrom");
        await page.selectOption ("[data-id=stepseq1] select[data-field=seqLength]", "2");
        let patch = null;
        for (let i = 1; i <= 6; ++i) { // the grid is drawn anew after each step
            await page.focus ("[data-steps=stepseq1] [data-step='1'][data-step-field=offset]");
            await page.keyboard.press ("ArrowUp");
            patch = await waitForSync ((p) => p.modules.find ((m) => m.id === "stepseq1")?.seqSteps?.[1]?.offset === i, `a step at +${i}`);
        }
        assert.equal (patch.modules.find ((m) => m.id === "stepseq1").seqLength, 2);
        await cable ("stepseq1.out > drone1.notes");
        await untilFigure (masterLevel, 0.01, "the drone in the master");

        await page.click ("#recordStart");
        for (const deadline = Date.now () + patience; ((await telemetry ()).t?.recElapsed ?? 0) <= 4;) {
            assert.ok (Date.now () < deadline, "the take grows");
            await new Promise ((r) => setTimeout (r, 50));
        }
        await page.click ("#recordStop");
        await page.waitForSelector ("#recordState >> text=/take/");
        await page.fill ("#deckId", "nodeck");
        await page.fill ("#deckTrack", "t1");
        await page.click ("#recordToDeck");
        await page.waitForSelector ("#recordResult:not(:empty)");
        const take = readdirSync (samples).find ((f) => f.endsWith (".wav"));
        assert.ok (take, "the take was written");
        const { rate, left } = readWav (path.join (samples, take));
        const size = 4096, pitches = [];
        for (let at = 0; at + size <= left.length; at += size / 2) {
            const f = pitchOf (left.subarray (at, at + size), rate);
            if (f > 0)
                pitches.push (f);
        }
        pitches.sort ((a, b) => a - b);
        assert.ok (pitches.length >= 10, `pitched windows: ${pitches.length}`);
        const low = pitches[Math.floor (pitches.length * 0.15)], high = pitches[Math.floor (pitches.length * 0.85)];
        console.log (`# the drone's two notes: ${low.toFixed (1)} Hz and ${high.toFixed (1)} Hz`);
        // Without the notes the drone holds one pitch; two notes an octave apart would pass for one.
        assert.ok (high / low > 1.2 && high / low < 1.8, `low ${low.toFixed (1)} Hz and high ${high.toFixed (1)} Hz`);
    });

    await check ("Every port a module's panel offers is probed by a case below or named with its reason", async () => {
        const types = await page.$$eval ("#browser [data-add]", (bs) => bs.map ((b) => b.dataset.add));
        const probed = new Set ([ ...cases.flatMap ((c) => c.cables.flatMap (probedPorts)), "drone:in:harmony:notes", "master:in:audio:in" ]);
        const offered = [];
        for (const type of types) {
            await freshPatch ([ type ]);
            const ports = await page.$$eval ("#rack [data-port]", (ps) => ps.map ((p) => p.dataset.port));
            offered.push (...ports.map ((p) => p.replace (/^[a-z]+\d+:/, `${type}:`)));
        }
        assert.ok (offered.length > 40, `ports offered: ${offered.length}`);
        const missing = offered.filter ((p) => !probed.has (p) && !(p in notProbed));
        assert.deepEqual (missing, []);
    });

    for (const c of cases) {
        const last = c.cables.at (-1);
        await check (`${c.cables.join (", ")}: the engine passes what the last cable carries`, async () => {
            const types = [ ...new Set (c.cables.flatMap ((text) => text.split (" > ").map ((end) => portOf (end).type))) ];
            if (c.watch === masterLevel && !types.includes ("master"))
                types.push ("master");
            await freshPatch (types);
            await c.setup?.(page);
            if (types.includes ("drums")) // the drum machine plays its own pattern unless told not to
                await page.uncheck ("[data-id=drums1] input[data-field=drumSeqEnabled]");
            for (const text of c.cables.slice (0, -1))
                await cable (text);
            const before = await figureOver (15, c.watch);
            assert.ok (before < 0.003, `before ${last}: ${before}`);
            await cable (last);
            await untilFigure (c.watch, 0.01, `after ${last}`, c.midi);
        });
    }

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
