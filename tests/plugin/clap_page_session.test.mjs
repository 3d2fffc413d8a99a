// A patch built in the plug-in's page lives in the host's session: our CLAP test host keeps an instance with its
// editor open (the page address printed, driven here in Chromium), saves the state, destroys the instance, loads
// the state into a new one and renders: the same patch plays (pitch, and level against the first instance) and the
// new page shows it, with the chord edited in its harmony panel. A knob moved just before the page goes away is
// still stored. A state whose patch text cannot be read is shown, rebuilds nothing and is never written over.
// Usage: node clap_page_session.test.mjs <clap test host> <.clap> <instrument|effect> <kavel_wav_measure> <work dir>
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, openChromium, lineWaiter, pageAddressPattern, patience, requireTools } from "../e2e/harness.mjs";

const [ hostProgram, clap, edition, measureTool, workDir ] = process.argv.slice (2);
requireTools ("chromium");
const effect = edition === "effect";
mkdirSync (workDir, { recursive : true });
const home = mkdtempSync (path.join (tmpdir (), "kavel-clap-session-home-"));

// The host and its lines; next (pattern) waits for the first line after the last one taken that matches.
// Without DISPLAY, JUCE falls back to ":0", where another program's X server may come and go (and Xlib ends the
// process when it goes): a display that does not exist keeps the host headless for sure.
const env = { ...headlessEnv (home), DISPLAY : ":65535" };
const host = spawn (hostProgram, [ clap, "kavel-page", "--edition", edition ], { stdio : [ "pipe", "pipe", "inherit" ], env });
const { next } = lineWaiter (host.stdout, (line) => !/^(HOST|Kavel page)/.test (line));
const command = (text, answer) => {
    host.stdin.write (`${text}\n`);
    return next (answer);
};

const browser = await openChromium ();
const checks = new Checks ();
const { check } = checks;

async function openPage (address) {
    const page = await newPage (browser, { viewport : { width : 1280, height : 1000 } });
    const errors = [];
    page.on ("pageerror", (e) => errors.push (String (e)));
    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]");
    page.errors = errors;
    return page;
}
const rackIds = (page) => page.$$eval ("#rack [data-id]", (cards) => cards.map ((c) => c.dataset.id));
// The engine's copy of the patch, read as the page reads it.
const hostText = (page) => page.evaluate (async () => (await fetch ("__kavel/host-patch-state.json", { cache : "no-store" })).text ());
async function waitForHostText (page, predicate) {
    const deadline = Date.now () + patience;
    for (;;) {
        const text = await hostText (page);
        if (predicate (text))
            return text;
        if (Date.now () > deadline)
            throw new Error (`the engine's copy never matched: ${text.slice (0, 300)}`);
        await new Promise ((r) => setTimeout (r, 100));
    }
}
const parsed = (text) => {
    try {
        return JSON.parse (text);
    } catch {
        return null;
    }
};

const source = effect ? "audioin1" : "poly1";
const measure = (...args) => {
    const r = spawnSync (measureTool, args, { encoding : "utf8" });
    console.log (r.stdout.trim ().split ("\n").map ((l) => `# ${l}`).join ("\n"));
    assert.equal (r.status, 0, `${measureTool} ${args.join (" ")}`);
};

try {
    const [, firstAddress] = await next (pageAddressPattern);
    await next (/^HOST ready$/);
    let page = await openPage (firstAddress);

    await check (effect ? "A new effect opens empty and stores nothing but an empty patch"
                        : "A new instrument opens with a synthesizer into the master, stored in the engine", async () => {
        if (effect) {
            assert.deepEqual (await rackIds (page), []);
        } else {
            await page.waitForSelector ("#rack [data-id=master1]");
            assert.deepEqual (await rackIds (page), [ "poly1", "master1" ]);
            await waitForHostText (page, (text) => parsed (text)?.cables?.[0]?.id === "c1");
        }
    });

    await check ("A patch built in the page reaches the engine's copy", async () => {
        await page.click ("#clearPatch");
        await page.waitForFunction (() => document.querySelectorAll ("#rack [data-id]").length === 0);
        await page.click (`[data-add=${effect ? "audioin" : "poly"}]`);
        await page.click ("[data-add=master]");
        await page.waitForSelector ("#rack [data-id=master1]");
        await page.click (`[data-port="${source}:out:audio:out"]`);
        await page.click ("[data-port=\"master1:in:audio:in\"]");
        await page.waitForSelector ("#cables li[data-cable=c1]");
        // The knob's own way in from outside the editor, as MIDI learn moves it.
        await page.evaluate (() => window.dispatchEvent (new CustomEvent ("kavel:set-param",
            { detail : { moduleId : "master1", paramId : "volume", value : 0.4 } })));
        await waitForHostText (page, (text) => parsed (text)?.cables?.[0]?.fromAct === source
                                               && parsed (text).modules.find ((m) => m.id === "master1")?.params?.volume === 0.4);
    });

    await check ("A chord edited in the harmony panel reaches the engine's copy", async () => {
        await page.click ("[data-harmony-edit='0']");
        await page.selectOption ("[data-harmony-edit-root]", "9");
        await page.selectOption ("[data-harmony-edit-quality]", "3");
        await page.click ("[data-harmony-edit-apply]");
        await waitForHostText (page, (text) => parsed (text)?.harmonyState?.chords?.[0]?.rootPc === 9
                                               && parsed (text).harmonyState.chords[0].qualityIdx === 3);
    });

    await check ("After save, a new instance with the state plays the same patch and its page shows it", async () => {
        await command (`render ${path.join (workDir, "first.wav")}`, /^HOST rendered$/);
        await command (`save ${path.join (workDir, "state.bin")}`, /^HOST saved \d+$/);
        await page.close ();
        host.stdin.write ("reopen\n");
        const [, address] = await next (pageAddressPattern);
        await next (/^HOST reopened$/);
        // The page shows the patch once the new instance's message thread has rebuilt the graph from the state.
        page = await openPage (address);
        await command (`render ${path.join (workDir, "second.wav")}`, /^HOST rendered$/);
        const second = path.join (workDir, "second.wav"), first = path.join (workDir, "first.wav");
        measure (second, "--from", "0.3", "--length", "0.5", "--min-rms-db", effect ? "-30" : "-55", "--hz", effect ? "1000" : "440",
                 "--cents", "20", "--against", first, "--min-gain-db", "-0.5", "--max-gain-db", "0.5");
        assert.deepEqual (await rackIds (page), [ source, "master1" ]);
        assert.equal (await page.getAttribute ("[data-module-id=master1][data-param-id=volume]", "aria-valuenow"), "0.400");
        assert.equal (await page.locator ("#cables li[data-cable=c1]").count (), 1);
        const chord = await page.evaluate (async () => (await (await import ("./js/page-calls.js")).native.harmonyGetState ())?.chords?.[0]);
        assert.deepEqual ([ chord?.rootPc, chord?.qualityIdx ], [ 9, 3 ], "the edited chord came back");
    });

    await check ("A knob moved just before the editor's page goes away is in the engine's copy", async () => {
        // No wait for the page's own store: the page is gone before its few-times-a-second store comes due.
        await page.evaluate (() => window.dispatchEvent (new CustomEvent ("kavel:set-param",
            { detail : { moduleId : "master1", paramId : "volume", value : 0.55 } })));
        await page.reload ();
        await page.waitForSelector ("body[data-ready=true]");
        await waitForHostText (page, (text) => parsed (text)?.modules?.find ((m) => m.id === "master1")?.params?.volume === 0.55);
        assert.equal (await page.getAttribute ("[data-module-id=master1][data-param-id=volume]", "aria-valuenow"), "0.550");
    });

    await check ("A state the host restores while the page is open rebuilds the page", async () => {
        await command ("restore {\"modules\":[{\"id\":\"noise1\",\"type\":\"noise\"},{\"id\":\"master1\",\"type\":\"master\"}],\"cables\":[]}",
                       /^HOST restored$/);
        await page.waitForSelector ("#rack [data-id=noise1]");
        assert.deepEqual (await rackIds (page), [ "noise1", "master1" ]);
    });

    // text | what the test says
    for (const [ text, says ] of [ [ "not json{", "not JSON" ], [ "{\"modules\":5,\"cables\":[]}", "JSON of the wrong shape" ] ]) {
        await check (`A restored patch text that is ${says} rebuilds nothing, is shown, and is not written over`, async () => {
            const before = await rackIds (page);
            await command (`restore ${text}`, /^HOST restored$/);
            await page.waitForSelector ("#hostPatchMessage:not([hidden])");
            assert.deepEqual (await rackIds (page), before);
            // Leaving the page stores nothing; the next page finds the same text and says so again.
            await page.reload ();
            await page.waitForSelector ("body[data-ready=true]");
            await page.waitForSelector ("#hostPatchMessage:not([hidden])");
            assert.equal (await hostText (page), text);
            // The page stays usable: an edit replaces the unreadable text with the page's patch.
            await page.click ("[data-add=master]");
            await waitForHostText (page, (text) => Array.isArray (parsed (text)?.modules) && parsed (text).modules.some ((m) => m.type === "master"));
            await page.waitForSelector ("#hostPatchMessage", { state : "hidden" });
        });
    }
    assert.deepEqual (page.errors, []);
} catch (err) {
    checks.failed = true;
    console.log (`not ok - ${err.stack}`);
} finally {
    await browser?.close ();
    host.stdin.end ("quit\n");
    await new Promise ((r) => { host.once ("exit", r); setTimeout (() => { host.kill ("SIGKILL"); r (); }, 10000); });
    rmSync (home, { recursive : true, force : true });
}
process.exit (checks.failed || host.exitCode ? 1 : 0);
