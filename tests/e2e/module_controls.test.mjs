// Every control a module's panel shows moves the record field it names: for each module type, set the
// control as a musician would and read the module record in the next patch the page sends.
// Usage: node module_controls.test.mjs <path to build/bin/Kavel>
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, openChromium, pageAddressPattern, patience, recordCalls, requireTools, untilCall, startFixture, startJack, stopProgram } from "./harness.mjs";

const [ program ] = process.argv.slice (2);
requireTools ("chromium", "jackd");

// type → rows of [ what the musician does, control inside the panel, action, the record's value after it, expected ].
// Actions: [ "select", value ], [ "click" ], [ "fill", value ], [ "key", name ], [ "range", value ].
const table = {
    poly : [ [ "wave", "select[data-field=synthWave]", [ "select", "pulse" ], (m) => m.synthWave, "pulse" ],
             [ "mode", "select[data-field=synthMode]", [ "select", "acid" ], (m) => m.synthMode, "acid" ],
             [ "own envelope", "input[data-field=customEnv]", [ "click" ], (m) => m.customEnv, true ],
             [ "attack", "input[data-field=envA]", [ "fill", "0.3" ], (m) => m.envA, 0.3 ],
             [ "octave up", "[data-octave=up]", [ "click" ], (m) => m.octaveShift, 1 ],
             [ "mute", "[data-toggle=muted]", [ "click" ], (m) => m.muted, true ],
             [ "solo", "[data-toggle=solo]", [ "click" ], (m) => m.solo, true ] ],
    fmsynth : [ [ "mode", "select[data-field=synthMode]", [ "select", "metal" ], (m) => m.synthMode, "metal" ] ],
    pluck : [ [ "mode", "select[data-field=synthMode]", [ "select", "sitar" ], (m) => m.synthMode, "sitar" ] ],
    orbit : [ [ "mode", "select[data-field=synthMode]", [ "select", "synth" ], (m) => m.synthMode, "synth" ],
              [ "second ring off", "[data-ring='1']", [ "click" ], (m) => m.orbitRings, [ true, false, true ] ] ],
    cloud : [ [ "mode", "select[data-field=cloudMode]", [ "select", "cloud" ], (m) => m.cloudMode, "cloud" ] ],
    drone : [ [ "interval", "select[data-field=droneInterval]", [ "select", "sub" ], (m) => m.droneInterval, "sub" ],
              [ "octave down", "[data-octave=down]", [ "click" ], (m) => m.octaveShift, -1 ] ],
    noise : [ [ "mode", "select[data-field=noiseMode]", [ "select", "wind" ], (m) => m.noiseMode, "wind" ] ],
    drums : [ [ "kit", "select[data-field=synthMode]", [ "select", "lofi" ], (m) => m.synthMode, "lofi" ],
              [ "a hit", "[data-pad='0'][data-pad-step='2']", [ "click" ], (m) => m.drumPads[0].steps[2], 1 ],
              [ "the hit accented", "[data-pad='0'][data-pad-step='2']", [ "click" ], (m) => m.drumPads[0].steps[2], 2 ],
              [ "pad voice", "[data-pad-voice='1']", [ "select", "tom" ], (m) => m.drumPads[1].voiceType, "tom" ],
              [ "pad mute", "[data-pad-mute='3']", [ "click" ], (m) => m.drumPads[3].muted, true ],
              [ "length", "select[data-field=drumLengthSteps]", [ "select", "32" ], (m) => m.drumLengthSteps, 32 ],
              [ "a hit on the second page", "[data-drum-page='1']", [ "click" ], (m) => m.__drumPage, 1 ],
              [ "step 17", "[data-pad='4'][data-pad-step='16']", [ "click" ], (m) => m.drumPads[4].steps[16], 1 ],
              [ "own pattern off", "input[data-field=drumSeqEnabled]", [ "click" ], (m) => m.drumSeqEnabled, false ] ],
    lfo : [ [ "shape", "select[data-field=lfoShape]", [ "select", "sh" ], (m) => m.lfoShape, "sh" ],
            [ "sync", "input[data-field=synced]", [ "click" ], (m) => m.synced, true ],
            [ "unipolar", "input[data-field=bipolar]", [ "click" ], (m) => m.bipolar, false ],
            [ "hold", "input[data-field=frozen]", [ "click" ], (m) => m.frozen, true ] ],
    chaos : [ [ "mode", "select[data-field=chaosMode]", [ "select", "rossler" ], (m) => m.chaosMode, "rossler" ],
              [ "axis", "select[data-field=chaosAxis]", [ "select", "mix" ], (m) => m.chaosAxis, "mix" ],
              [ "re-seed", "[data-kick]", [ "click" ], (m) => m.chaosKick, 1 ] ],
    adsr : [ [ "mode", "select[data-field=adsrMode]", [ "select", "loop" ], (m) => m.adsrMode, "loop" ],
             [ "retrigger", "input[data-field=adsrRetrig]", [ "click" ], (m) => m.adsrRetrig, true ] ],
    arp : [ [ "mode", "select[data-field=arpMode]", [ "select", "inout" ], (m) => m.arpMode, "inout" ],
            [ "latch", "input[data-field=arpLatch]", [ "click" ], (m) => m.arpLatch, true ] ],
    stepseq : [ [ "direction", "select[data-field=seqDir]", [ "select", "ping" ], (m) => m.seqDir, "ping" ],
                [ "lowest octave", "select[data-field=seqMinOct]", [ "select", "3" ], (m) => m.seqMinOct, 3 ],
                [ "highest octave", "select[data-field=seqMaxOct]", [ "select", "6" ], (m) => m.seqMaxOct, 6 ],
                [ "a step off", "[data-step='3'][data-step-field=active]", [ "click" ], (m) => m.seqSteps[3].active, false ],
                [ "a note up", "[data-step='5'][data-step-field=offset]", [ "key", "ArrowUp" ], (m) => m.seqSteps[5].offset, 1 ],
                [ "a softer step", "[data-step='1'][data-step-field=velocity]", [ "key", "ArrowDown" ], (m) => m.seqSteps[1].velocity, 0.77 ],
                [ "a longer gate", "[data-step='2'][data-step-field=gate]", [ "key", "ArrowUp" ], (m) => m.seqSteps[2].gate, 0.76 ],
                [ "a ratchet", "[data-step='7'][data-step-field=ratchet]", [ "key", "ArrowUp" ], (m) => m.seqSteps[7].ratchet, 2 ],
                [ "length", "select[data-field=seqLength]", [ "select", "12" ], (m) => m.seqLength, 12 ] ],
    euclid : [ [ "lane steps", "[data-lane='0'] [data-lane-field=steps]", [ "fill", "8" ], (m) => m.euclidLanes[0].steps, 8 ],
               [ "lane hits", "[data-lane='1'] [data-lane-field=hits]", [ "fill", "7" ], (m) => m.euclidLanes[1].hits, 7 ],
               [ "lane rotation", "[data-lane='2'] [data-lane-field=rot]", [ "fill", "5" ], (m) => m.euclidLanes[2].rot, 5 ],
               [ "lane division", "[data-lane='0'] [data-lane-field=divIdx]", [ "fill", "2" ], (m) => m.euclidLanes[0].divIdx, 2 ],
               [ "lane note", "[data-lane='1'] [data-lane-field=note]", [ "fill", "-3" ], (m) => m.euclidLanes[1].note, -3 ],
               [ "lane mute", "[data-lane-mute='2']", [ "click" ], (m) => m.euclidLanes[2].muted, true ],
               [ "drum mode", "input[data-field=euclidDrumMode]", [ "click" ], (m) => m.euclidDrumMode, true ] ],
    mixer : [ [ "channel mute", "[data-strip='1'] [data-strip-toggle=muted]", [ "click" ], (m) => m.mixerChannels[1].muted, true ],
              [ "channel solo", "[data-strip='2'] [data-strip-toggle=solo]", [ "click" ], (m) => m.mixerChannels[2].solo, true ],
              [ "channel pan", "[data-strip-pan='3']", [ "range", "-0.5" ], (m) => m.mixerChannels[3].pan, -0.5 ] ],
    master : [ [ "dim", "input[data-field=dimmed]", [ "click" ], (m) => m.dimmed, true ],
               [ "mono", "input[data-field=mono]", [ "click" ], (m) => m.mono, true ] ],
    audioin : [ [ "monitor off", "input[data-field=monitor]", [ "click" ], (m) => m.monitor, false ] ],
    midiin : [ [ "channel", "select[data-field=midiChannel]", [ "select", "10" ], (m) => m.midiChannel, 10 ],
               [ "octave up", "[data-octave=up]", [ "click" ], (m) => m.octaveShift, 1 ] ],
    fx : [ [ "effect type", "select[data-fx-engine]", [ "select", "space" ], (m) => [ m.fxEngine, m.params.decay ], [ "space", 0.66 ] ] ],
};

const jack = await startJack ();
const home = mkdtempSync (path.join (tmpdir (), "kavel-controls-home-"));
const app = startFixture (program, [], pageAddressPattern, headlessEnv (home, { JACK_DEFAULT_SERVER : jack.name }));
const browser = await openChromium ();
const checks = new Checks ();
const { check } = checks;

try {
    const [, address] = await app.found;
    const page = await newPage (browser, { viewport : { width : 1280, height : 800 } });
    const pageErrors = [];
    page.on ("pageerror", (e) => pageErrors.push (String (e)));
    const calls = recordCalls (page);
    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]");

    const recordOf = (id) => calls.filter ((c) => c.name === "syncGraph").at (-1)?.args[0].find ((m) => m.id === id);
    const near = (a, b) => typeof b === "number" ? Math.abs (a - b) < 1e-6 : JSON.stringify (a) === JSON.stringify (b);

    const only = process.env.KAVEL_ONLY?.split (",");
    for (const [ type, rows ] of Object.entries (table).filter (([ t ]) => !only || only.includes (t))) {
        await check (`The ${type} panel's controls move their record fields`, async () => {
            await page.click ("#clearPatch");
            await page.waitForFunction (() => document.querySelectorAll ("#rack [data-id]").length === 0);
            await page.click (`#browser [data-add=${type}]`);
            const id = `${type}1`;
            await page.waitForSelector (`[data-id=${id}]`);
            for (const [ what, control, [ action, value ], field, expected ] of rows) {
                const target = page.locator (`[data-id=${id}] ${control}`);
                if (action === "select")
                    await target.selectOption (value);
                else if (action === "click")
                    await target.click ();
                else if (action === "fill") {
                    await target.fill (value);
                    await target.dispatchEvent ("change");
                } else if (action === "key") {
                    await target.focus ();
                    await page.keyboard.press (value);
                } else if (action === "range") {
                    await target.evaluate ((e, v) => { e.value = v; e.dispatchEvent (new Event ("change")); }, value);
                }
                const deadline = Date.now () + patience;
                let seen;
                while (!near (seen = field (recordOf (id) ?? {}), expected) && Date.now () < deadline)
                    await new Promise ((r) => setTimeout (r, 40));
                assert.ok (near (seen, expected), `${type} ${what}: ${JSON.stringify (seen)} instead of ${JSON.stringify (expected)} ${pageErrors.join (" ")}`);
            }
        });
    }

    await check ("A knob move goes out with setParam, not as a new patch", async () => {
        const syncs = calls.filter ((c) => c.name === "syncGraph").length;
        const knob = page.locator ("[data-id=fx1] [data-param-id=decay]");
        const box = await knob.boundingBox ();
        await page.mouse.move (box.x + box.width / 2, box.y + 12);
        await page.mouse.down ();
        await page.mouse.move (box.x + box.width / 2, box.y - 40, { steps : 6 });
        await page.mouse.up ();
        await untilCall (calls, (c) => c.name === "setParam" && c.args[0] === "fx1" && c.args[1] === "decay" && c.args[2] > 0.66,
                         "the knob's move goes out");
        assert.equal (calls.filter ((c) => c.name === "syncGraph").length, syncs);
        await page.keyboard.press ("Control+z"); // the whole gesture is one step back
        await page.waitForFunction (() => document.querySelector ("[data-id=fx1] [data-param-id=decay]")?.getAttribute ("aria-valuenow") === "0.660");
    });

    await check ("Copy and paste, a cable clicked and deleted, a cable dragged off its input, Delete on a module", async () => {
        await page.click ("#clearPatch");
        await page.click ("#browser [data-add=lfo]");
        await page.click ("#browser [data-add=poly]");
        await page.click ("#browser [data-add=master]");
        await page.waitForSelector ("[data-id=master1]");
        const syncs = () => calls.filter ((c) => c.name === "syncGraph");
        const until = async (test, what) => {
            const deadline = Date.now () + patience;
            while (!test (syncs ().at (-1).args) && Date.now () < deadline)
                await new Promise ((r) => setTimeout (r, 40));
            assert.ok (test (syncs ().at (-1).args), `${what}: ${JSON.stringify (syncs ().at (-1).args[1])}`);
        };
        await page.click ("[data-port='poly1:out:audio:out']"); // click, click: a cable too
        await page.click ("[data-port='master1:in:audio:in']");
        await page.click ("[data-port='lfo1:out:mod:mod']");
        await page.click ("[data-module-id=poly1][data-param-id=reso]");
        await until (([, cables ]) => cables.length === 2, "two cables");

        await page.click ("[data-id=poly1] header strong");
        await page.keyboard.press ("Control+c");
        await page.keyboard.press ("Control+v");
        await until (([ modules ]) => modules.some ((m) => m.id === "poly2" && m.synthMode === "poly"), "a pasted copy");

        // The audio cable picked up at the master's input and let go on the empty canvas is gone.
        const from = await page.locator ("[data-port='master1:in:audio:in']").boundingBox ();
        await page.mouse.move (from.x + from.width / 2, from.y + from.height / 2);
        await page.mouse.down ();
        await page.mouse.move (from.x + 60, from.y + 200, { steps : 6 });
        await page.mouse.up ();
        await until (([, cables ]) => cables.length === 1 && cables[0].kind === "mod", "the dragged-off cable removed");

        // The modulation cable clicked on its curve and deleted.
        const point = await page.evaluate (() => {
            const p = document.querySelector ("#wires path[data-cable]");
            for (let d = 0; d < p.getTotalLength (); d += 2) {
                const q = p.getPointAtLength (d).matrixTransform (p.getScreenCTM ());
                if (document.elementFromPoint (q.x, q.y) === p)
                    return [ q.x, q.y ];
            }
            return null;
        });
        assert.ok (point, "the cable shows somewhere");
        await page.mouse.click (...point);
        await page.keyboard.press ("Delete");
        await until (([, cables ]) => cables.length === 0, "the selected cable deleted");

        await page.click ("[data-id=lfo1] header strong");
        await page.keyboard.press ("Delete");
        await until (([ modules ]) => !modules.some ((m) => m.id === "lfo1"), "the selected module deleted");
        await page.keyboard.press ("Control+z");
        await until (([ modules ]) => modules.some ((m) => m.id === "lfo1"), "the module back");
    });

    await check ("The computer keyboard plays two octaves with its octave and velocity keys", async () => {
        await page.click ("#canvas", { position : { x : 5, y : 400 } });
        const notes = () => calls.filter ((c) => c.name === "triggerMidiNote" && c.args[3] === true).map ((c) => [ c.args[1], c.args[2] ]);
        const played = async (key) => {
            const count = notes ().length;
            await page.keyboard.down (key);
            await page.keyboard.up (key);
            const deadline = Date.now () + patience;
            while (notes ().length === count && Date.now () < deadline)
                await new Promise ((r) => setTimeout (r, 20));
            return notes ().at (-1);
        };
        assert.deepEqual ((await played ("z"))[0], 48);
        assert.deepEqual ((await played ("i"))[0], 72);
        await page.keyboard.press ("=");
        assert.deepEqual ((await played ("q"))[0], 72);
        await page.keyboard.press ("-");
        await page.keyboard.press ("9");
        const [ note, velocity ] = await played ("e");
        assert.equal (note, 64);
        assert.ok (velocity < 0.9, `softer: ${velocity}`);
    });

    await check ("Pieces outside the editor move a knob by event and hear of every change", async () => {
        const reasons = await page.evaluate (() => {
            window.changes = [];
            window.addEventListener ("kavel:patch-changed", (e) => window.changes.push (e.detail.reason));
            window.menus = [];
            window.addEventListener ("kavel:knob-menu", (e) => window.menus.push (e.detail));
            window.dispatchEvent (new CustomEvent ("kavel:set-param", { detail : { moduleId : "poly1", paramId : "cutoff", value : 0.25 } }));
            return window.changes;
        });
        assert.deepEqual (reasons, [ "param" ]);
        assert.equal (await page.getAttribute ("[data-module-id=poly1][data-param-id=cutoff]", "aria-valuenow"), "0.250");
        await untilCall (calls, (c) => c.name === "setParam" && c.args[0] === "poly1" && c.args[1] === "cutoff" && c.args[2] === 0.25,
                         "the knob's move goes out");
        await page.click ("[data-module-id=poly2][data-param-id=reso]", { button : "right" }); // the pasted copy lies on top
        const [ menu ] = await page.evaluate (() => window.menus);
        assert.deepEqual ([ menu.moduleId, menu.paramId ], [ "poly2", "reso" ]);
        await page.click ("[data-id=poly2] [data-toggle=muted]");
        await page.waitForFunction (() => window.changes.includes ("sync"));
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
