// The effect engine's sub-mode choices and the audio deck's track controls, driven in Chromium against the
// standalone program on JACK's dummy driver: what the page sends the native side, what telemetry shows on
// the deck's card, and what reaches the master.
// Usage: node deck_fx.test.mjs <path to build/bin/Kavel>
import assert from "node:assert/strict";
import { cpSync, linkSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, openChromium, pageAddressPattern, patience, recordCalls, requireTools, untilCall, untilMasterMeter, startFixture, startJack,
         stopProgram } from "./harness.mjs";

const [ built ] = process.argv.slice (2);
requireTools ("chromium", "jackd");

/** A 16-bit stereo WAV: a sine in both channels, or only in the left one. */
function sineWav (seconds, hz, { leftOnly = false, rate = 48000 } = {}) {
    const frames = Math.round (seconds * rate);
    const data = Buffer.alloc (frames * 4);
    for (let i = 0; i < frames; ++i) {
        const v = Math.round (Math.sin (2 * Math.PI * hz * i / rate) * 0.5 * 32767);
        data.writeInt16LE (v, i * 4);
        data.writeInt16LE (leftOnly ? 0 : v, i * 4 + 2);
    }
    const head = Buffer.alloc (44);
    head.write ("RIFF", 0);
    head.writeUInt32LE (36 + data.length, 4);
    head.write ("WAVEfmt ", 8);
    head.writeUInt32LE (16, 16);
    head.writeUInt16LE (1, 20);
    head.writeUInt16LE (2, 22);
    head.writeUInt32LE (rate, 24);
    head.writeUInt32LE (rate * 4, 28);
    head.writeUInt16LE (4, 32);
    head.writeUInt16LE (16, 34);
    head.write ("data", 36);
    head.writeUInt32LE (data.length, 40);
    return Buffer.concat ([ head, data ]);
}

// The program runs from a folder of its own, so a factory folder can sit beside it.
const binDir = path.dirname (built);
const runDir = mkdtempSync (path.join (binDir, "..", "e2e-deck-"));
const program = path.join (runDir, path.basename (built));
try {
    linkSync (built, program);
} catch {
    copyFileSync (built, program);
}
cpSync (path.join (binDir, "UI"), path.join (runDir, "UI"), { recursive : true });
mkdirSync (path.join (runDir, "FactorySamples"));
writeFileSync (path.join (runDir, "FactorySamples", "pad loop.wav"), sineWav (1, 330));

const home = mkdtempSync (path.join (tmpdir (), "kavel-deck-home-"));
const tonePath = path.join (home, "tone by path.wav");
writeFileSync (tonePath, sineWav (1, 550));

const jack = await startJack ();
const env = headlessEnv (home, { JACK_DEFAULT_SERVER : jack.name });

const app = startFixture (program, [], pageAddressPattern, env);
const browser = await openChromium ();
const result = new Checks ();
result.stopWhenEnded (app);
const { check, fail } = result;

try {
    const [, address] = await app.found;
    const page = await newPage (browser, { viewport : { width : 1400, height : 1000 } });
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

    // The module record as the native side last received it with "syncGraph".
    const lastSync = () => calls.filter ((c) => c.name === "syncGraph").at (-1)?.args;
    const record = (id) => lastSync ()?.[0]?.find ((m) => m.id === id);
    const untilRecord = async (id, test, what) => {
        for (const deadline = Date.now () + patience; Date.now () < deadline;) {
            const m = record (id);
            if (m && test (m))
                return m;
            await new Promise ((r) => setTimeout (r, 50));
        }
        assert.fail (`${what}: ${JSON.stringify (record (id))} after ${JSON.stringify (calls.filter ((c) => c.name === "syncGraph").map ((c) => c.args[0].map ((m) => m.id)))}`);
    };
    const untilMaster = (test, what) => untilMasterMeter (page, test, what);

    await check ("Each effect type offers its sub-mode and switches, and they reach the module record", async () => {
        await page.click ("[data-add=fx]");
        await page.waitForSelector ("[data-id=fx1]");
        const cases = [
            [ "filter", "mode", "highpass", [] ],
            [ "degrade", "degradeMode", "vinyl", [] ],
            [ "space", "reverbMode", "plate", [ "frozen" ] ],
            [ "duck", "duckCurve", "chop", [] ],
            [ "autopan", "panWave", "orbit", [ "bassMono" ] ],
            [ "crystals", "fxSubMode", "fifth", [] ],
            [ "stutter", "fxSubMode", "rev", [] ],
            [ "distortion", "fxSubMode", "scream", [] ],
            [ "utility", null, null, [ "mono", "swapLR", "phaseInvert" ] ],
        ];
        for (const [ engine, field, value, flags ] of cases) {
            await page.selectOption ("[data-fx-engine=fx1]", engine);
            await untilRecord ("fx1", (m) => m.fxEngine === engine, engine);
            await page.waitForFunction ((want) => [ ...document.querySelectorAll ("[data-id=fx1] [data-fx-field]") ]
                .map ((x) => x.dataset.fxField).join () === want, field ?? "")
                .catch (() => assert.fail (`${engine} offers ${field}`));
            if (field) {
                await page.selectOption (`[data-id=fx1] [data-fx-field=${field}]`, value);
                await untilRecord ("fx1", (m) => m[field] === value, `${engine} ${field}`);
            }
            for (const flag of flags) {
                await page.check (`[data-id=fx1] [data-fx-flag=${flag}]`);
                await untilRecord ("fx1", (m) => m[flag] === true, `${engine} ${flag}`);
            }
        }
        // Sub-modes stay on the record across type changes: the utility's flags are still set, the filter's mode too.
        assert.equal (record ("fx1").mode, "highpass");
        for (const flag of [ "mono", "swapLR", "phaseInvert" ])
            await page.uncheck (`[data-id=fx1] [data-fx-flag=${flag}]`);

        // The custom chain: its stages as words of the sub-mode text; the comb stage alone when the text is empty.
        await page.selectOption ("[data-fx-engine=fx1]", "aiact");
        await untilRecord ("fx1", (m) => m.fxEngine === "aiact", "aiact");
        const stages = () => page.$$eval ("[data-id=fx1] [data-fx-flag]", (b) => b.filter ((x) => x.checked).map ((x) => x.dataset.fxFlag));
        assert.deepEqual (await stages (), [], "the distortion's \"scream\" names no stage");
        const steps = [ [ "check", "pump", "pump" ], [ "check", "crush", "crush+pump" ], [ "uncheck", "crush", "pump" ],
                        [ "uncheck", "pump", "none" ], [ "check", "comb", "comb" ] ];
        for (const [ action, stage, text ] of steps) {
            await page[action] (`[data-id=fx1] [data-fx-flag=${stage}]`);
            await untilRecord ("fx1", (m) => m.fxSubMode === text, `${action} ${stage}`);
        }
        assert.deepEqual (await stages (), [ "comb" ]);

        // The duck module has its curve too.
        await page.click ("[data-add=duck]");
        await page.waitForSelector ("[data-id=duck1] [data-fx-field=duckCurve]");
        await page.selectOption ("[data-id=duck1] [data-fx-field=duckCurve]", "wave");
        await untilRecord ("duck1", (m) => m.duckCurve === "wave", "duck curve");
        await page.click ("[data-id=duck1] button.remove");
        await page.selectOption ("[data-fx-engine=fx1]", "utility");
    });

    await check ("A new deck's track plays its factory loop through the master", async () => {
        await page.click ("[data-add=player]");
        await page.click ("[data-add=master]");
        await page.waitForSelector ("[data-id=master1]");
        const deck = await untilRecord ("player1", (m) => m.tracks?.length === 1, "one track");
        assert.equal (deck.tracks[0].sampleId, "felt-tape");
        assert.equal (deck.tracks[0].volume, 0.8, "the track record carries its level, not the reader's 0");
        await page.click ("[data-port='player1:out:audio:out']");
        await page.click ("[data-port='master1:in:audio:in']");
        await page.click ("#play");
        await untilMaster ((m) => Math.max (m.l, m.r) > 0.02, "the loop is heard");
        await page.waitForFunction (() => Number (document.querySelector ("[data-wave=t1]")?.dataset.peak) > 0.1);
    });

    await check ("A WAV dropped on the deck becomes a track of its own that plays", async () => {
        await page.check ("[data-id=player1] [data-track-flag=muted]");
        await untilRecord ("player1", (m) => m.tracks[0].muted === true, "t1 muted");
        await untilMaster ((m) => Math.max (m.l, m.r) < 0.005, "silent with the only track muted");

        const bytes = [ ...sineWav (6, 440, { leftOnly : true }) ];
        const drop = await page.evaluateHandle ((data) => {
            const transfer = new DataTransfer ();
            transfer.items.add (new File ([ new Uint8Array (data) ], "left tone.wav", { type : "audio/wav" }));
            return transfer;
        }, bytes);
        await page.dispatchEvent ("[data-deck=player1]", "drop", { dataTransfer : drop });
        const deck = await untilRecord ("player1", (m) => m.tracks[1]?.filePath, "t2 names its stored file");
        assert.equal (deck.tracks[1].id, "t2");
        assert.equal (deck.tracks[1].sampleId, "custom");
        assert.equal (deck.tracks[1].name, "left tone.wav");
        assert.ok (deck.tracks[1].filePath.startsWith (home) && deck.tracks[1].filePath.endsWith ("left tone.wav"), deck.tracks[1].filePath);
        await untilMaster ((m) => m.l > 0.02, "the uploaded tone is heard");
        assert.equal (await page.textContent ("[data-deck-status=player1]"), "left tone.wav loaded");
        // The deck's ports follow its tracks.
        assert.equal (await page.locator ("[data-port='player1:out:audio:trk2']").count (), 1);
        assert.equal (await page.locator ("[data-port='player1:out:audio:trk3']").count (), 0);
    });

    await check ("The utility's channel swap reaches the native effect: the left-only tone comes out on the right", async () => {
        // Deck → utility → master in place of the direct cable.
        await page.click ("#cables li:has-text('player1.out → master1.in') button.remove");
        await page.click ("[data-port='player1:out:audio:out']");
        await page.click ("[data-port='fx1:in:audio:in']");
        await page.click ("[data-port='fx1:out:audio:out']");
        await page.click ("[data-port='master1:in:audio:in']");
        await untilMaster ((m) => m.l > 0.02 && m.l > 3 * m.r, "left before the swap");
        await page.check ("[data-id=fx1] [data-fx-flag=swapLR]");
        await untilRecord ("fx1", (m) => m.swapLR === true, "swap on the record");
        await untilMaster ((m) => m.r > 0.02 && m.r > 3 * m.l, "right after the swap");
        await page.uncheck ("[data-id=fx1] [data-fx-flag=swapLR]");
    });

    await check ("The selected track's knobs go out for that track and stay on its record", async () => {
        await page.check ("[data-select-track=t2]");
        await page.waitForSelector ("[data-selected-track=t2]");
        await page.locator ("[data-id=player1] [data-track-param=trkPitch]").fill ("0.75");
        await page.locator ("[data-id=player1] [data-track-param=trkVolume]").fill ("0.4");
        // The calls reach the recorder after the page sends them.
        await untilCall (calls, (c) => c.name === "setParam" && c.args[0] === "player1" && c.args[1] === "trkVolume" && c.args[2] === 0.4,
                         "trkVolume 0.4 sent");
        const sent = calls.filter ((c) => c.name === "setParam" && c.args[0] === "player1").map ((c) => c.args.slice (1));
        assert.deepEqual (sent.slice (-3), [ [ "__selTrk", 1 ], [ "trkPitch", 0.75 ], [ "trkVolume", 0.4 ] ]);
        // The next whole patch carries the fields the native side made of them.
        await page.selectOption ("[data-id=player1] [data-track-field=mode]", "loop");
        const deck = await untilRecord ("player1", (m) => m.tracks[1].mode === "loop", "mode loop");
        assert.equal (deck.tracks[1].pitchSt, 12);
        assert.equal (deck.tracks[1].volume, 0.5);
        assert.equal (deck.params.__selTrk, 1);
        assert.equal (await page.inputValue ("[data-id=player1] [data-track-param=trkPitch]"), "0.75");
    });

    await check ("Scrub and retrigger move the playhead that telemetry shows on the card", async () => {
        // Every t2 playhead telemetry brings, with the page's time it came: a jump is told from playing by the
        // first report after the click, however late a busy machine delivers it.
        await page.evaluate (async () => {
            const { on } = await import (new URL ("../__webview/bridge.js", new URL ("js/", location.href)).href);
            window.heads = [];
            on ("telemetry", (t) => {
                const p = t.decks?.player1?.t2?.playhead;
                if (p !== undefined)
                    window.heads.push ({ at : performance.now (), p : Number (p) });
            });
        });
        const heads = () => page.evaluate (() => window.heads.map ((h) => h.p.toFixed (3)).join (" "));
        await page.waitForFunction (() => window.heads.some ((h) => h.p >= 0.02 && h.p <= 0.45))
            .catch (async () => assert.fail (`playing from the start: ${await heads ()}`));
        // The first report after the click that differs from the playhead before it by more than playing moves
        // it between two reports, and how long after the click it came.
        const jumpAfter = async (click, what) => {
            const before = await page.evaluate (() => ({ at : performance.now (), n : window.heads.length }));
            await click ();
            const jump = await page.waitForFunction ((n) => {
                for (let i = Math.max (1, n); i < window.heads.length; ++i)
                    if (Math.abs (window.heads[i].p - window.heads[i - 1].p) > 0.2)
                        return window.heads[i];
                return false;
            }, before.n).then ((h) => h.jsonValue ()).catch (async () => assert.fail (`${what}: ${await heads ()}`));
            return { p : jump.p, seconds : (jump.at - before.at) / 1000 };
        };
        // At twice its speed (pitched up an octave) the 6 s track moves a third of its length a second.
        const moved = (seconds) => seconds / 3 + 0.02;
        const box = await page.locator ("[data-wave=t2]").boundingBox ();
        const scrub = await jumpAfter (() => page.mouse.click (box.x + box.width * 0.75, box.y + box.height / 2), "scrubbed");
        assert.ok (scrub.p >= 0.74 && scrub.p <= 0.75 + moved (scrub.seconds), `scrubbed to ${scrub.p} after ${scrub.seconds} s`);
        const restart = await jumpAfter (() => page.click ("[data-retrigger=t2]"), "restarted");
        assert.ok (restart.p <= moved (restart.seconds), `restarted at ${restart.p} after ${restart.seconds} s`);
    });

    await check ("A track takes a file by path, a built-in loop or a factory file, and shows a missing one", async () => {
        await page.check ("[data-select-track=t1]");
        await page.waitForSelector ("[data-selected-track=t1]");
        await page.fill ("[data-id=player1] [data-track-path=t1]", tonePath);
        await page.press ("[data-id=player1] [data-track-path=t1]", "Enter");
        let deck = await untilRecord ("player1", (m) => m.tracks[0].filePath === tonePath, "t1 by path");
        assert.equal (deck.tracks[0].name, "tone by path.wav");
        assert.ok (calls.some ((c) => c.name === "loadAudioPathIntoDeck" && c.args[1] === "t1" && c.args[2] === tonePath));

        // A built-in loop replaces the track under a new id: the old track's audio would stay otherwise.
        await page.selectOption ("[data-id=player1] [data-track-loop=t1]", "dub-break");
        deck = await untilRecord ("player1", (m) => m.tracks[0].sampleId === "dub-break", "built-in loop");
        assert.equal (deck.tracks[0].id, "t3");
        assert.equal (deck.tracks[0].filePath, "");
        assert.equal (deck.tracks[0].muted, true, "the track keeps its settings");
        await page.waitForFunction (() => Number (document.querySelector ("[data-wave=t3]")?.dataset.peak) > 0.1);

        await page.fill ("[data-id=player1] [data-track-factory=t3]", "no such loop.wav");
        await page.press ("[data-id=player1] [data-track-factory=t3]", "Enter");
        deck = await untilRecord ("player1", (m) => m.tracks[0].filePath === "factory:no such loop.wav", "factory reference");
        const missingId = deck.tracks[0].id;
        await page.waitForFunction ((id) => document.querySelector (`[data-missing="${id}"]`)?.textContent === "missing", missingId);

        await page.fill (`[data-id=player1] [data-track-factory=${missingId}]`, "pad loop.wav");
        await page.press (`[data-id=player1] [data-track-factory=${missingId}]`, "Enter");
        deck = await untilRecord ("player1", (m) => m.tracks[0].filePath === "factory:pad loop.wav", "factory file");
        const foundId = deck.tracks[0].id;
        await page.waitForFunction ((id) => {
            const wave = document.querySelector (`[data-wave="${id}"]`);
            return Number (wave?.dataset.peak) > 0.5 && document.querySelector (`[data-missing="${id}"]`)?.textContent === "";
        }, foundId);
    });

    await check ("A track's own port cables out, and removing a track keeps the selection on a track", async () => {
        await page.click ("[data-port='player1:out:audio:trk2']");
        await page.click ("[data-port='master1:in:audio:in']");
        await page.waitForFunction (() => [ ...document.querySelectorAll ("#cables li span") ].some ((s) => s.textContent === "player1.trk2 → master1.in"));
        assert.ok (lastSync ()[1].some ((c) => c.fromAct === "player1" && c.fromPort === "trk2" && c.toAct === "master1"));

        await page.check ("[data-select-track=t2]");
        await page.waitForSelector ("[data-selected-track=t2]");
        await page.locator ("[data-id=player1] [data-remove-track]").first ().click ();
        const deck = await untilRecord ("player1", (m) => m.tracks.length === 1, "one track left");
        assert.equal (deck.tracks[0].id, "t2");
        assert.equal (deck.params.__selTrk, 0);
        await page.waitForSelector ("[data-selected-track=t2]");
    });

    await check ("The deck's default track mode and per-track space reach the record and survive the next edit", async () => {
        assert.equal (await page.inputValue ("[data-id=player1] [data-deck-field=deckMode]"), "warp", "an empty mode plays as warp");
        assert.equal (await page.isChecked ("[data-id=player1] [data-deck-flag=spatialPerTrack]"), true, "on unless the record says otherwise");
        await page.selectOption ("[data-id=player1] [data-deck-field=deckMode]", "grain");
        await untilRecord ("player1", (m) => m.deckMode === "grain", "deck mode");
        await page.uncheck ("[data-id=player1] [data-deck-flag=spatialPerTrack]");
        const deck = await untilRecord ("player1", (m) => m.spatialPerTrack === false, "per-track space off");
        assert.equal (deck.deckMode, "grain", "the second edit keeps the first");
        await page.click ("[data-id=player1] [data-add-track]");
        await untilRecord ("player1", (m) => m.tracks.length === 2 && m.deckMode === "grain" && m.spatialPerTrack === false,
                           "a track edit keeps both fields");
        assert.equal (await page.inputValue ("[data-id=player1] [data-deck-field=deckMode]"), "grain");
        assert.equal (await page.isChecked ("[data-id=player1] [data-deck-flag=spatialPerTrack]"), false);
    });

    await check ("The page raised no script errors", async () => assert.deepEqual (pageErrors, []));
} catch (err) {
    fail (err);
} finally {
    await browser?.close ();
    await stopProgram (app);
    jack.stop ();
    rmSync (home, { recursive : true, force : true });
    rmSync (runDir, { recursive : true, force : true });
}
process.exit (result.failed ? 1 : 0);
