// The whole patch document through the page of the standalone program: a DSP script module and a harmony
// progression edited in the page survive a save into the library, a page reload and "loadSavedActs".
// Usage: node session.test.mjs <path to build/bin/Kavel>
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, openChromium, pageAddressPattern, requireTools, startFixture, stopChild } from "./harness.mjs";

const program = process.argv[2];
requireTools ("chromium");

const home = mkdtempSync (path.join (tmpdir (), "kavel-session-home-"));
const library = path.join (home, ".config", "Tolva Audio", "Kavel");
const app = startFixture (program, [], pageAddressPattern, headlessEnv (home));
const browser = await openChromium ();
const checks = new Checks ();
const { check } = checks;

const script = "// @name Half\n// @type fx\noutL = inL * 0.5;\noutR = inR * 0.5;\n";

// Page calls as the page's own controls make them: through its modules, in its own JavaScript.
const pageCall = (page, name, ...args) => page.evaluate (async ([ name, args ]) => {
    const { native } = await import ("./js/page-calls.js");
    return native[name] (...args);
}, [ name, args ]);
const harmonyEdit = (page, rootPc, quality) => page.evaluate (async ([ rootPc, quality ]) => {
    const { native } = await import ("./js/page-calls.js");
    const { patchChanged } = await import ("./js/host-state.js");
    const state = await native.harmonyEditSlot (0, rootPc, quality, -1);
    patchChanged ("harmony");
    return state;
}, [ rootPc, quality ]);
const firstChord = (state) => ({ rootPc : state?.chords?.[0]?.rootPc, qualityIdx : state?.chords?.[0]?.qualityIdx });

try {
    const [, address] = await app.found;
    const page = await newPage (browser, { viewport : { width : 1280, height : 1000 } });
    const pageErrors = [];
    page.on ("pageerror", (e) => pageErrors.push (String (e)));
    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]");

    await check ("A script compiles on its card and a chord is edited", async () => {
        for (const type of [ "harmony", "aiact", "master" ])
            await page.click (`[data-add=${type}]`);
        await page.waitForSelector ("[data-script=aiact1]");
        await page.fill ("[data-script=aiact1]", script);
        await page.click ("[data-compile=aiact1]");
        await page.waitForFunction (() => /instructions/.test (document.querySelector ("[data-script-result=aiact1]")?.textContent));
        assert.deepEqual (firstChord (await harmonyEdit (page, 9, 3)), { rootPc : 9, qualityIdx : 3 });
    });

    await check ("The saved library entry holds the script and the progression", async () => {
        await page.fill ("#patchName", "Script and chords");
        await page.click ("#savePatch");
        await page.waitForSelector ("#savedPatches li[data-patch] >> text=Script and chords");
        const [ entry ] = JSON.parse (readFileSync (path.join (library, "SavedPatches.json"), "utf8"));
        const dsp = entry.patch.modules.find ((m) => m.id === "aiact1");
        assert.equal (dsp.customDspCode, script);
        assert.deepEqual (firstChord (entry.patch.harmonyState), { rootPc : 9, qualityIdx : 3 });
        assert.ok (Number.isFinite (entry.patch.bpm));
    });

    await check ("After a reload and other edits, loading the entry brings back both", async () => {
        await page.reload ();
        await page.waitForSelector ("body[data-ready=true]");
        await harmonyEdit (page, 2, 0);
        await page.click ("#clearPatch");
        await page.waitForFunction (() => document.querySelectorAll ("#rack [data-id]").length === 0);
        const listed = JSON.parse (await pageCall (page, "loadSavedActs"));
        assert.equal (listed[0].patch.modules.find ((m) => m.id === "aiact1").customDspCode, script);
        await page.click ("#savedPatches li[data-patch] button.load");
        await page.waitForSelector ("[data-script=aiact1]");
        assert.equal (await page.inputValue ("[data-script=aiact1]"), script);
        // The progression is restored after the rack is built: the library says when the whole entry is in.
        await page.waitForFunction (() => document.getElementById ("libraryStatus")?.textContent === "Loaded \"Script and chords\"");
        assert.deepEqual (firstChord (await pageCall (page, "harmonyGetState")), { rootPc : 9, qualityIdx : 3 });
        assert.deepEqual (pageErrors, []);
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
