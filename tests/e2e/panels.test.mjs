// The page's panels driven in Chromium against the standalone program on JACK's dummy driver: the harmony
// timeline (generate, lock, reroll, edit and hear a chord, the progression saved and loaded with the patch),
// MIDI learn with controller values fed through the program's test MIDI input, and a drum pad sample
// uploaded from the page that sounds on its pad.
// Usage: node panels.test.mjs <path to build/bin/Kavel>
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, patience, openChromium, pageAddressPattern, recordCalls, requireTools, startFixture, startJack, stopProgram } from "./harness.mjs";

const [ program ] = process.argv.slice (2);
requireTools ("chromium", "jackd");

/** A 16-bit mono WAV of a decaying sine. */
function toneWav (seconds, hz, rate = 48000) {
    const frames = Math.round (seconds * rate);
    const data = Buffer.alloc (frames * 2);
    for (let i = 0; i < frames; ++i)
        data.writeInt16LE (Math.round (Math.sin (2 * Math.PI * hz * i / rate) * Math.exp (-3 * i / frames) * 0.8 * 32767), i * 2);
    const head = Buffer.alloc (44);
    head.write ("RIFF", 0);
    head.writeUInt32LE (36 + data.length, 4);
    head.write ("WAVEfmt ", 8);
    head.writeUInt32LE (16, 16);
    head.writeUInt16LE (1, 20);
    head.writeUInt16LE (1, 22);
    head.writeUInt32LE (rate, 24);
    head.writeUInt32LE (rate * 2, 28);
    head.writeUInt16LE (2, 32);
    head.writeUInt16LE (16, 34);
    head.write ("data", 36);
    head.writeUInt32LE (data.length, 40);
    return Buffer.concat ([ head, data ]);
}

const home = mkdtempSync (path.join (tmpdir (), "kavel-panels-home-"));
const jack = await startJack ();
const env = headlessEnv (home, { JACK_DEFAULT_SERVER : jack.name, KAVEL_TEST_MIDI_STDIN : "1" });
const app = startFixture (program, [], pageAddressPattern, env);
let stopping = false;
app.child.on ("exit", (code, signal) => {
    if (!stopping)
        console.log (`# the program ended early: code ${code}, signal ${signal}\n# ${app.output.slice (-80).join ("\n# ")}`);
});
const browser = await openChromium ();
const result = new Checks ();
const { check, fail } = result;
const midi = (...bytes) => app.child.stdin.write (`${bytes.map ((b) => b.toString (16)).join (" ")}\n`);

try {
    const [, address] = await app.found;
    const page = await newPage (browser, { viewport : { width : 1400, height : 1000 } });
    const pageErrors = [];
    page.on ("pageerror", (e) => pageErrors.push (String (e)));
    page.on ("console", (m) => { if (m.type () === "error") pageErrors.push (`${m.text ()} ${m.location ()?.url ?? ""}`); });
    const calls = recordCalls (page);
    const open = async () => {
        await page.goto (address);
        await page.waitForSelector ("body[data-ready=true]")
            .catch (() => assert.fail (`the page did not start: ${pageErrors.join (" | ")}`));
        await page.evaluate (async () => {
            const { on } = await import (new URL ("../__webview/bridge.js", new URL ("js/", location.href)).href);
            window.lastTelemetry = null;
            on ("telemetry", (t) => (window.lastTelemetry = t));
        });
    };
    await open ();

    const symbols = () => page.$$eval ("[data-harmony-timeline] .harmony-slot .symbol", (s) => s.map ((x) => x.textContent));
    // Waits for the timeline to show what test (symbols) accepts; a panel redraw follows every answer.
    // Waits for the timeline to show what test (symbols) accepts, polled from the test's side: the page's
    // content policy evaluates no test source.
    const untilSymbols = async (test, what) => {
        let s = [];
        for (const deadline = Date.now () + patience; Date.now () < deadline; await new Promise ((r) => setTimeout (r, 50))) {
            s = await symbols ();
            if (test (s))
                return s;
        }
        assert.fail (`${what}: ${JSON.stringify (s)}`);
    };
    // Clicks Generate and waits for its answer to be drawn.
    const answers = () => page.$eval ("[data-harmony-timeline]", (t) => Number (t.dataset.answers ?? 0));
    const generate = async () => {
        const n = await answers ();
        await page.click ("[data-harmony-generate]");
        await page.waitForFunction ((n) => Number (document.querySelector ("[data-harmony-timeline]").dataset.answers) > n, n);
    };
    const cable = async (from, to) => {
        await page.click (`[data-port="${from}"]`);
        await page.click (`[data-port="${to}"]`);
    };

    await check ("Without a harmony module the chord picker sets the chord from the engine's quality table", async () => {
        await page.selectOption ("[data-chord-picker-root]", { label : "E" });
        await page.selectOption ("[data-chord-picker-quality]", { label : "Minor 7th (m7)" });
        await page.click ("[data-chord-picker-set]");
        await page.waitForSelector (".harmony-picker :text('Chord Em7')");
        assert.deepEqual (calls.filter ((c) => c.name === "setChord").at (-1).args,
                          [ { rootPc : 4, root : 52, quality : "Minor 7th (m7)", name : "Em7", intervals : [ 0, 3, 7, 10 ] } ]);
        await page.click ("[data-add=harmony]");
        await page.waitForSelector (".harmony-picker", { state : "hidden" });
    });

    await check ("The harmony panel generates a progression and shows its chord symbols to scale", async () => {
        await page.click ("[data-add=poly]");
        await page.click ("[data-add=master]");
        await cable ("harmony1:out:harmony:hrm_all", "poly1:in:harmony:notes");
        await cable ("poly1:out:audio:out", "master1:in:audio:in");
        await page.uncheck ("[data-harmony-keep-locked]");
        await page.click ("[data-harmony-generate]");
        await untilSymbols ((s) => s.length >= 2 && s.every ((x) => /^[A-G]/.test (x)), "symbols after generating");
        // Widths follow the slots' lengths in beats.
        const slots = await page.$$eval ("[data-harmony-timeline] .harmony-slot", (s) => s.map ((x) => [ x.getBoundingClientRect ().width, Number (x.style.flexGrow) ]));
        const perBeat = slots.map (([ w, beats ]) => w / beats);
        assert.ok (Math.max (...perBeat) / Math.min (...perBeat) < 1.35, `widths per beat ${perBeat}`);
    });

    await check ("Settings go to the engine one by one and the panel redraws from its answer", async () => {
        await page.click ("#panel-harmony summary");
        const answered = async (selector, value) => {
            const n = await answers ();
            await page.selectOption (selector, value).catch (() => page.fill (selector, value).then (() => page.press (selector, "Enter")));
            await page.waitForFunction ((n) => Number (document.querySelector ("[data-harmony-timeline]").dataset.answers) > n, n);
            return calls.filter ((c) => c.name === "harmonyUpdateConfig").at (-1).args;
        };
        assert.deepEqual (await answered ("[data-harmony-config=lengthBars]", "2"), [ { lengthBars : 2 }, true ]);
        assert.equal (await page.getAttribute ("[data-harmony-timeline]", "data-total-beats"), "8");
        // Out of range, the engine's clamp is what the panel shows.
        await answered ("[data-harmony-config=lengthBars]", "40");
        assert.equal (await page.inputValue ("[data-harmony-config=lengthBars]"), "16");
        assert.equal (await page.getAttribute ("[data-harmony-timeline]", "data-total-beats"), "64");
        await answered ("[data-harmony-config=lengthBars]", "4");
        assert.deepEqual (await answered ("[data-harmony-config=moodIdx]", { label : "Jazz / Late-Night Lounge" }), [ { moodIdx : 6 }, true ]);
        assert.equal (await page.inputValue ("[data-harmony-config=moodIdx]"), "6");
    });

    await check ("A locked slot keeps its chord through generations while the others change", async () => {
        await page.click ("[data-harmony-lock='1']");
        await page.waitForSelector ("[data-slot='1'][data-locked=true]");
        const locked = await page.textContent ("[data-slot='1'] .symbol");
        await page.check ("[data-harmony-keep-locked]");
        const before = await symbols ();
        let changed = false;
        for (let i = 0; i < 12 && !changed; ++i) {
            await generate ();
            const now = await symbols ();
            const lockedNow = await page.$$eval ("[data-locked=true] .symbol", (s) => s.map ((x) => x.textContent));
            assert.deepEqual (lockedNow, [ locked ], `the locked chord after generation ${i + 1}: ${JSON.stringify (now)}`);
            changed = JSON.stringify (now) !== JSON.stringify (before);
        }
        assert.ok (changed, "twelve generations changed no other slot");
        assert.deepEqual (calls.filter ((c) => c.name === "harmonyGenerate").at (-1).args, [ true ]);
    });

    await check ("Rerolling a locked slot unlocks it; deleting a slot gives its time to a neighbour", async () => {
        await page.click ("[data-harmony-reroll='1']");
        await page.waitForSelector ("[data-slot='1'][data-locked=false]");
        const count = (await symbols ()).length;
        const total = await page.getAttribute ("[data-harmony-timeline]", "data-total-beats");
        await page.click ("[data-harmony-delete='1']");
        await untilSymbols ((s) => s.length === count - 1, "after deleting slot 2");
        assert.equal (await page.getAttribute ("[data-harmony-timeline]", "data-total-beats"), total);
        const beats = await page.$$eval ("[data-harmony-timeline] .harmony-slot", (s) => s.reduce ((n, x) => n + Number (x.style.flexGrow), 0));
        assert.equal (beats, Number (total), "the slots still fill the loop");
    });

    await check ("A slot edited to A minor 7 over C is named so and its notes sound on the Poly", async () => {
        await page.click ("[data-harmony-edit='0']");
        await page.selectOption ("[data-harmony-edit-root]", "9");
        await page.selectOption ("[data-harmony-edit-quality]", { label : "Minor 7th (m7)" });
        await page.selectOption ("[data-harmony-edit-bass]", "0");
        await page.click ("[data-harmony-edit-apply]");
        await untilSymbols ((s) => s[0] === "Am7/C", "the edited slot");
        // The edit plays the chord: the harmony module's sounding notes are its pitch classes, and the Poly sounds.
        await page.waitForFunction (() => {
            const notes = window.lastTelemetry?.harmony?.activeNotes ?? [];
            return notes.length >= 3 && notes.every ((n) => [ 9, 0, 4, 7 ].includes (n.n % 12))
                   && (window.lastTelemetry?.energies?.poly1 ?? 0) > 0.001;
        }, null).catch (async () => assert.fail (`telemetry: ${JSON.stringify (await page.evaluate (() => [ window.lastTelemetry?.harmony, window.lastTelemetry?.energies ]))}`));
    });

    await check ("The progression is saved with the patch and comes back when the patch is loaded", async () => {
        const saved = await symbols ();
        await page.fill ("#patchName", "progression");
        await page.click ("#savePatch");
        await page.waitForSelector ("#savedPatches [data-patch] .load");
        await open ();
        await page.uncheck ("[data-harmony-keep-locked]");
        for (let i = 0; i < 12 && JSON.stringify (await symbols ()) === JSON.stringify (saved); ++i)
            await generate ();
        assert.notDeepEqual (await symbols (), saved, "a new progression before loading");
        await page.click ("#savedPatches [data-patch] .load");
        await untilSymbols ((s) => JSON.stringify (s) === JSON.stringify (saved), "the saved progression");
    });

    await check ("The morph pad places every module on the stage; the stage's switch and the modulators are playable", async () => {
        await page.click ("[data-add=xypad]");
        await page.click ("[data-add=macros]");
        await page.waitForSelector ("[data-xy-player=xypad1]");
        const pad = await page.$ ("[data-morph-pad]");
        await pad.scrollIntoViewIfNeeded ();
        const box = await pad.boundingBox ();
        await page.mouse.move (box.x + box.width * 0.5, box.y + box.height * 0.5);
        await page.mouse.down ();
        await page.mouse.move (box.x + box.width * 0.75, box.y + box.height * 0.25, { steps : 3 });
        await page.mouse.up ();
        const last = () => calls.filter ((c) => c.name === "applyMorphBatch").at (-1)?.args;
        for (let i = 0; i < 100 && last ()?.[1] !== true; ++i)
            await page.evaluate (() => new Promise (requestAnimationFrame));
        const [ batch, glide ] = last () ?? assert.fail ("no morph batch sent");
        assert.equal (glide, true, "the release glides");
        const ids = await page.$$eval ("[data-id]", (cards) => cards.map ((c) => c.dataset.id));
        assert.deepEqual (batch.map ((e) => e.id).sort (), [ ...ids ].sort ());
        for (const e of batch)
            assert.ok (Math.abs (e.sx - 0.5) < 0.05 && Math.abs (e.sy - 0.5) < 0.05, JSON.stringify (e));

        await page.check ("[data-spatial-enabled]");
        await page.locator ("[data-spatial-intensity]").fill ("0.3");
        const xyPad = await page.$ ("[data-xy-player=xypad1]");
        await xyPad.scrollIntoViewIfNeeded ();
        const xy = await xyPad.boundingBox ();
        await page.mouse.click (xy.x + xy.width * 0.2, xy.y + xy.height * 0.1);
        await page.locator ("[data-macro-player=macros1]").fill ("0.9");
        const sent = (name) => calls.filter ((c) => c.name === name).map ((c) => c.args);
        await page.waitForFunction (() => Number (document.querySelector ("[data-module-id=macros1][data-param-id=tension]")?.getAttribute ("aria-valuenow")) === 0.9);
        assert.deepEqual (sent ("setSpatialEnabled").at (-1), [ true ]);
        assert.deepEqual (sent ("setSpatialIntensity").at (-1), [ 0.3 ]);
        const x = sent ("setParam").filter (([ id, p ]) => id === "xypad1" && p === "x").at (-1)?.[2];
        const y = sent ("setParam").filter (([ id, p ]) => id === "xypad1" && p === "y").at (-1)?.[2];
        assert.ok (Math.abs (x - 0.2) < 0.05 && Math.abs (y - 0.9) < 0.05, `xy pad at ${x}, ${y}`);
        assert.deepEqual (sent ("setParam").at (-1), [ "macros1", "tension", 0.9 ]);
    });

    await check ("A knob learns a controller and follows its values", async () => {
        const knob = "[data-module-id=poly1][data-param-id=cutoff]";
        const knobValue = async () => Number (await page.getAttribute (knob, "aria-valuenow"));
        await page.click (knob, { button : "right" });
        await page.click ("[data-midi-learn]");
        await page.waitForSelector ("[data-midi-learn-cancel]:not([hidden])");
        midi (0xb0, 74, 10);
        await page.waitForSelector ("[data-midi-mappings] [data-cc='74'][data-target='poly1.cutoff']");
        for (const [ value, want ] of [ [ 127, 1 ], [ 0, 0 ], [ 64, 64 / 127 ] ]) {
            midi (0xb0, 74, value);
            await page.waitForFunction (([ k, w ]) => Math.abs (Number (document.querySelector (k).getAttribute ("aria-valuenow")) - w) < 0.011, [ knob, want ])
                .catch (async () => assert.fail (`CC value ${value}: knob at ${await knobValue ()}`));
        }
        // The mapping was stored for the next session.
        const stored = await page.evaluate (async () => (await fetch ("__kavel/midi-mappings.json", { cache : "no-store" })).json ());
        assert.deepEqual (stored.map ((m) => [ m.cc, m.actId, m.paramId ]), [ [ 74, "poly1", "cutoff" ] ]);
        // Removed, the controller no longer moves the knob.
        await page.click ("[data-midi-mappings] [data-cc='74'] .remove");
        await page.waitForFunction (() => !document.querySelector ("[data-midi-mappings] [data-cc]"));
        const at = await knobValue ();
        midi (0xb0, 74, 127);
        midi (0x90, 60, 100); // a note after it: once its event is seen, the controller was handled
        await page.waitForSelector ("#keys [data-note='60'].hardware");
        assert.equal (await knobValue (), at);
        midi (0x80, 60, 0);
        await page.waitForSelector ("#keys [data-note='60']:not(.hardware)");
    });

    await check ("A sample uploaded on pad 3 sounds when that pad is played", async () => {
        await page.click ("[data-add=drums]");
        await cable ("drums1:out:audio:out", "master1:in:audio:in");
        await page.setInputFiles ("[data-drum-samples=drums1] [data-pad-file='2']",
                                  { name : "Rim 440.wav", mimeType : "audio/wav", buffer : toneWav (0.5, 440) });
        await page.waitForFunction (() => window.lastTelemetry?.drums?.drums1?.pads?.[2]?.loaded === true, null);
        await page.waitForSelector ("[data-drum-samples=drums1] [data-pad-name='2']:text('Rim 440')");
        // The pad plays its sample, not its synth voice: a silent sample keeps the master silent when the pad
        // fires, the tone sounds. Each time: silence first, then the pad's button on the card, then the master's
        // level in the telemetry that shows the pad's flash.
        const level = () => page.evaluate (() => Math.max (window.lastTelemetry?.masters?.master1?.l ?? 0, window.lastTelemetry?.masters?.master1?.r ?? 0));
        const firePad = async () => {
            await page.waitForFunction (() => Math.max (window.lastTelemetry?.masters?.master1?.l ?? 0, window.lastTelemetry?.masters?.master1?.r ?? 0) < 0.001
                                              && window.lastTelemetry.drums.drums1.pads[2].flash < 0.01)
                .catch (() => assert.fail ("the master never fell silent"));
            await page.click ("[data-id=drums1] [data-pad-hit='2']");
            await page.waitForFunction (() => window.lastTelemetry.drums.drums1.pads[2].flash > 0.1);
            return level ();
        };
        const loud = await firePad ();
        assert.ok (loud > 0.05, `the tone on pad 3 reached the master at ${loud}`);
        await page.setInputFiles ("[data-drum-samples=drums1] [data-pad-file='2']",
                                  { name : "silence.wav", mimeType : "audio/wav", buffer : toneWav (0.5, 0) });
        await page.waitForSelector ("[data-drum-samples=drums1] [data-pad-name='2']:text('silence')");
        const quiet = await firePad ();
        assert.ok (quiet < 0.001, `the silent sample on pad 3 reached the master at ${quiet}`);
        await page.setInputFiles ("[data-drum-samples=drums1] [data-pad-file='2']",
                                  { name : "Rim 440.wav", mimeType : "audio/wav", buffer : toneWav (0.5, 440) });
        await page.waitForSelector ("[data-drum-samples=drums1] [data-pad-name='2']:text('Rim 440')");
        // A file that is no audio says so on its pad and leaves the sample loaded.
        await page.setInputFiles ("[data-drum-samples=drums1] [data-pad-file='2']",
                                  { name : "notes.txt", mimeType : "text/plain", buffer : Buffer.alloc (400, 65) });
        await page.waitForSelector ("[data-drum-samples=drums1] [data-pad='2'] .pad-note:text('did not load')");
        assert.equal (await page.evaluate (() => window.lastTelemetry.drums.drums1.pads[2].loaded), true);
    });

    await check ("The page ran without script errors", async () => {
        assert.deepEqual (pageErrors.filter ((e) => !e.includes ("/favicon.ico")), []);
    });
} catch (err) {
    fail (err);
} finally {
    await browser?.close ();
    stopping = true;
    await stopProgram (app);
    jack.stop ();
}
process.exit (result.failed ? 1 : 0);
