// Hosted plug-ins in Chromium against the standalone program on JACK's dummy driver: scan a folder holding a
// small VST3 of our own, add a plug-in module from the palette, load the probe into it and hear it at the
// master, move its parameters, learn, and the error texts of a missing plug-in and of an editor that cannot open.
// Usage: node plugins.test.mjs <path to build/bin/Kavel> <folder holding "Hosting Probe.vst3">
import assert from "node:assert/strict";
import { cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, openChromium, pageAddressPattern, patience, recordCalls, requireTools, untilMasterMeter, startFixture, startJack,
         stopProgram } from "./harness.mjs";

const [ program, pluginFolder ] = process.argv.slice (2);
requireTools ("chromium", "jackd");

// The user's own VST3 folder holds the probe and nothing else.
const home = mkdtempSync (path.join (tmpdir (), "kavel-plugins-home-"));
mkdirSync (path.join (home, ".vst3"));
cpSync (path.join (pluginFolder, "Hosting Probe.vst3"), path.join (home, ".vst3", "Hosting Probe.vst3"), { recursive : true });

// Audio runs on a JACK dummy server of this run's own, so the master's level shows in telemetry.
const jack = await startJack ();
const env = headlessEnv (home, { JACK_DEFAULT_SERVER : jack.name });

const app = startFixture (program, [], pageAddressPattern, env);
const browser = await openChromium ();
const result = new Checks ();
result.stopWhenEnded (app);
const { check } = result;

try {
    const [, address] = await app.found;
    const page = await newPage (browser, { viewport : { width : 1280, height : 900 } });
    const pageErrors = [];
    page.on ("pageerror", (e) => pageErrors.push (String (e)));
    const calls = recordCalls (page);
    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]");
    const sentTo = (name) => calls.filter ((c) => c.name === name).map ((c) => c.args);
    // The calls a control makes reach the wire a moment after its event.
    const eventually = async (body) => {
        for (const deadline = Date.now () + patience;;) {
            try {
                return body ();
            } catch (err) {
                if (Date.now () > deadline)
                    throw err;
                await new Promise ((r) => setTimeout (r, 50));
            }
        }
    };

    await page.evaluate (async () => {
        const { on, call } = await import (new URL ("../__webview/bridge.js", new URL ("js/", location.href)).href);
        window.lastTelemetry = null;
        on ("telemetry", (t) => (window.lastTelemetry = t));
        window.nativeCall = call;
    });
    // Natives run and answer in the order the page called them: once this one answers, the page has the
    // answers of every earlier call.
    const afterEarlierCalls = () => page.evaluate (() => window.nativeCall ("getHostInfo"));
    const lastSync = () => calls.filter ((c) => c.name === "syncGraph").at (-1)?.args;
    const untilRecord = async (id, test, what) => {
        for (const deadline = Date.now () + patience; Date.now () < deadline;) {
            const m = lastSync ()?.[0]?.find ((x) => x.id === id);
            if (m && test (m))
                return m;
            await new Promise ((r) => setTimeout (r, 50));
        }
        assert.fail (`${what}: ${JSON.stringify (lastSync ()?.[0]?.find ((x) => x.id === id))}`);
    };
    const untilMaster = (test, what) => untilMasterMeter (page, test, what);
    const probe = "Hosting Probe — Kavel Test Bench (VST3)";
    let stateAtLoad = "";
    const replyOf = (id) => `[data-plugin-reply=${id}]`;
    const untilAnswered = (id) => page.waitForFunction ((sel) => document.querySelector (sel)?.textContent !== "loading…",
                                                        replyOf (id));

    await check ("A scan lists the plug-in found in the user's folder", async () => {
        await page.click ("#pluginScan");
        await page.waitForSelector (`#pluginList li:has-text('Hosting Probe')`, { state : "attached" });
        assert.equal (await page.textContent ("#pluginList li:has-text('Hosting Probe')"), probe);
        assert.notEqual (await page.textContent ("#pluginStatus"), "scanning…", "the scan's own progress text replaced the page's");
    });

    await check ("A plug-in module from the palette has audio and note ports and a chooser of the catalogue", async () => {
        await page.click ("[data-add=plugin]");
        await page.click ("[data-add=master]");
        await page.waitForSelector ("[data-id=master1]");
        for (const port of [ "plugin1:in:audio:in", "plugin1:out:audio:out", "plugin1:in:harmony:notes" ])
            assert.equal (await page.locator (`[data-port='${port}']`).count (), 1, port);
        await page.waitForSelector (`[data-plugin-chooser=plugin1] option:has-text('Hosting Probe')`, { state : "attached" });
        await page.click ("[data-port='plugin1:out:audio:out']");
        await page.click ("[data-port='master1:in:audio:in']");
        await untilRecord ("master1", () => lastSync ()[1].some ((c) => c.fromAct === "plugin1" && c.toAct === "master1"), "cable");
    });

    await check ("Picking the probe loads it into that module, names it in the record, and its tone reaches the master", async () => {
        await page.selectOption ("[data-plugin-chooser=plugin1]", { label : probe });
        await page.click ("[data-plugin-load=plugin1]");
        await untilAnswered ("plugin1");
        assert.equal (await page.textContent (replyOf ("plugin1")), "Hosting Probe by Kavel Test Bench (VST3)");
        const id = await page.inputValue ("[data-plugin-chooser=plugin1]");
        assert.deepEqual (sentTo ("loadPlugin").at (-1), [ "plugin1", id ]);
        const m = await untilRecord ("plugin1", (r) => r.pluginId === id && r.pluginStateBase64, "plug-in identity and state in the record");
        stateAtLoad = m.pluginStateBase64;
        assert.equal (m.pluginName, "Hosting Probe");
        assert.equal (m.pluginManufacturer, "Kavel Test Bench");
        assert.equal (m.pluginFormat, "VST3");
        await untilMaster ((m) => Math.max (m.l, m.r) > 0.02, "the probe's tone is heard");
        // Another edit sends the whole patch again; the running instance stays and keeps sounding.
        await page.click ("[data-add=lfo]");
        await untilRecord ("lfo1", () => true, "lfo added");
        await untilMaster ((m) => Math.max (m.l, m.r) > 0.02, "still heard after the next sync");
        assert.equal (await page.textContent (replyOf ("plugin1")), "Hosting Probe by Kavel Test Bench (VST3)", "the answer is kept over redraws");
    });

    await check ("Its parameter sliders move it, and loading again answers with the running instance", async () => {
        const names = await page.$$eval ("[data-plugin-params=plugin1] li span", (s) => s.map ((x) => x.textContent));
        for (const name of [ "Gain", "Tone Level", "Tone Pitch" ])
            assert.ok (names.includes (name), `${name} in ${names}`);
        const row = "[data-plugin-params=plugin1] li:has(span:text-is('Tone Level'))";
        const index = await page.$eval (row, (li) => Number (li.dataset.index));
        await page.locator (`${row} input`).fill ("0");
        await eventually (() => assert.deepEqual (sentTo ("setPluginParam").at (-1), [ "plugin1", index, 0 ]));
        await untilMaster ((m) => Math.max (m.l, m.r) < 0.005, "silent at tone level 0");
        await page.click ("[data-plugin-load=plugin1]");
        await untilAnswered ("plugin1");
        assert.equal (await page.inputValue (`${row} input`), "0");
    });

    await check ("The record follows the plug-in's state, and a saved patch brings the plug-in back with the moved value", async () => {
        const moved = await untilRecord ("plugin1", (r) => r.pluginStateBase64 && r.pluginStateBase64 !== stateAtLoad, "state after the move");
        const row = "[data-plugin-params=plugin1] li:has(span:text-is('Tone Level'))";
        await page.fill ("#patchName", "Probe at zero");
        await page.click ("#savePatch");
        await page.waitForSelector ("#savedPatches li[data-patch] >> text=Probe at zero");
        // The module goes, and with it the instance; the saved patch makes a new one from the record's state.
        await page.click ("[data-id=plugin1] button.remove");
        await untilRecord ("master1", () => !lastSync ()[0].some ((x) => x.id === "plugin1"), "plug-in module removed");
        await page.click ("#savedPatches li[data-patch] button.load");
        await untilRecord ("plugin1", (r) => r.pluginStateBase64 === moved.pluginStateBase64, "state sent with the saved patch");
        const stateOf = () => page.evaluate (async () => (await import ("./js/page-calls.js")).native.getPluginState ("plugin1"));
        for (const deadline = Date.now () + patience; (await stateOf ()) === "";) {
            assert.ok (Date.now () < deadline, "the plug-in instance came back");
            await new Promise ((r) => setTimeout (r, 100));
        }
        await page.click ("[data-plugin-load=plugin1]");
        await untilAnswered ("plugin1");
        await page.waitForSelector (`${row} input`);
        assert.equal (await page.inputValue (`${row} input`), "0");
    });

    await check ("A parameter mapped to the module's first knob plays the plug-in and is kept in the record", async () => {
        const row = "[data-plugin-params=plugin1] li:has(span:text-is('Tone Level'))";
        const index = await page.$eval (row, (li) => Number (li.dataset.index));
        await page.selectOption ("[data-plugin-map-add=plugin1]", String (index));
        await eventually (() => assert.deepEqual (sentTo ("setPluginMappedParams").at (-1), [ "plugin1", [ index ] ]));
        await untilRecord ("plugin1", (m) => JSON.stringify (m.pluginMappedParams) === JSON.stringify ([ index ]), "mapped in the record");
        const knob = `[data-plugin-mapped-for=plugin1] [data-plugin-mapped='${index}']`;
        await page.locator (knob).fill ("1");
        await eventually (() => assert.deepEqual (sentTo ("setParam").at (-1), [ "plugin1", "p0", 1 ]));
        await untilMaster ((m) => Math.max (m.l, m.r) > 0.02, "heard again at tone level 1 through the knob");
        // Unmapped, the knob goes and the record follows.
        await page.click ("[data-plugin-mapped-for=plugin1] li .remove");
        await untilRecord ("plugin1", (m) => (m.pluginMappedParams ?? []).length === 0, "unmapped in the record");
        assert.equal (await page.locator (knob).count (), 0);
        await page.click ("[data-plugin-audition=plugin1]");
        await eventually (() => assert.deepEqual (sentTo ("auditionPluginChord").at (-1), [ "plugin1" ]));
    });

    await check ("Learn names the module to the native side and stops with an empty id", async () => {
        await page.check ("[data-plugin-learn=plugin1]");
        await page.waitForSelector ("[data-plugin-learn=plugin1]:checked");
        await page.uncheck ("[data-plugin-learn=plugin1]");
        await eventually (() => assert.deepEqual (sentTo ("setPluginParamLearnModule").slice (-2), [ [ "plugin1" ], [ "" ] ]));
    });

    await check ("An editor that cannot open and a missing plug-in show the native side's error texts", async () => {
        await page.click ("[data-plugin-editor=plugin1]");
        await eventually (() => assert.deepEqual (sentTo ("openPluginEditor").at (-1), [ "plugin1" ]));
        // Without a display there is no editor window; the page shows why, or nothing when one opened.
        await afterEarlierCalls ();
        const editorText = await page.textContent (replyOf ("plugin1"));
        assert.ok (editorText === "Hosting Probe by Kavel Test Bench (VST3)" || editorText.startsWith ("Plugin"), editorText);

        await page.click ("[data-add=plugin]");
        await page.waitForSelector ("[data-plugin-chooser=plugin2]");
        await page.$eval ("[data-plugin-chooser=plugin2]", (list) => {
            list.append (Object.assign (document.createElement ("option"), { value : "VST3-Gone-0-0", textContent : "gone" }));
            list.value = "VST3-Gone-0-0";
        });
        await page.click ("[data-plugin-load=plugin2]");
        await page.waitForFunction ((sel) => document.querySelector (sel)?.textContent.startsWith ("Missing plugin: "), replyOf ("plugin2"));
        assert.equal (await page.locator ("[data-plugin-params=plugin2] li").count (), 0);
        assert.equal ((await untilRecord ("plugin2", () => true, "plugin2")).pluginId ?? "", "", "a failed load names nothing in the record");
        // Telemetry carries the module's load error too, on the card and on the catalogue card.
        await page.waitForFunction (() => document.querySelector ("[data-plugin-messages=plugin2]")?.textContent.startsWith ("Missing plugin: ")
                                          && document.querySelector ("#pluginMessages").textContent.includes ("plugin2: Missing plugin: "));
    });

    await check ("The page raised no script errors", async () => assert.deepEqual (pageErrors, []));
} catch (err) {
    result.fail (err);
} finally {
    await browser?.close ();
    await stopProgram (app);
    jack.stop ();
    rmSync (home, { recursive : true, force : true });
}
process.exit (result.failed ? 1 : 0);
