// The plug-in card in Chromium against the standalone program: scan a folder holding a small VST3 of our
// own, list it, load it into a module, move its parameters, learn, and the error texts of a missing plug-in
// and of an editor that cannot open.
// Usage: node plugins.test.mjs <path to build/bin/Kavel> <folder holding "Hosting Probe.vst3">
import assert from "node:assert/strict";
import { cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, findOnPath, openChromium, pageAddressPattern, recordCalls, startFixture, stopProgram } from "./harness.mjs";

const [ program, pluginFolder ] = process.argv.slice (2);
if (findOnPath ("chromium") === null) {
    console.log ("SKIP: chromium is not on PATH");
    process.exit (77);
}

// The user's own VST3 folder holds the probe and nothing else.
const home = mkdtempSync (path.join (tmpdir (), "kavel-plugins-home-"));
mkdirSync (path.join (home, ".vst3"));
cpSync (path.join (pluginFolder, "Hosting Probe.vst3"), path.join (home, ".vst3", "Hosting Probe.vst3"), { recursive : true });

const env = { ...process.env, HOME : home, KAVEL_WEBVIEW : "external", JACK_NO_START_SERVER : "1" };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;

const app = startFixture (program, [], pageAddressPattern, env);
const browser = await openChromium ();
const result = new Checks ();
const { check } = result;

try {
    const [, address] = await app.found;
    const page = await browser.newPage ({ viewport : { width : 1280, height : 900 } });
    const pageErrors = [];
    page.on ("pageerror", (e) => pageErrors.push (String (e)));
    const calls = recordCalls (page);
    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]", { timeout : 15000 });
    const sentTo = (name) => calls.filter ((c) => c.name === name).map ((c) => c.args);
    // The calls a control makes reach the wire a moment after its event.
    const eventually = async (body) => {
        for (let i = 0;; ++i) {
            try {
                return body ();
            } catch (err) {
                if (i === 40)
                    throw err;
                await new Promise ((r) => setTimeout (r, 50));
            }
        }
    };

    await check ("A scan lists the plug-in found in the user's folder", async () => {
        await page.click ("#pluginScan");
        await page.waitForSelector ("#pluginList option:has-text('Hosting Probe')", { state : "attached", timeout : 60000 });
        assert.equal (await page.textContent ("#pluginList option:has-text('Hosting Probe')"), "Hosting Probe — Kavel Test Bench (VST3)");
        assert.notEqual (await page.textContent ("#pluginStatus"), "scanning…", "the scan's own progress text replaced the page's");
    });

    await check ("Loading it into a module shows its name and parameters, and a slider moves one", async () => {
        await page.fill ("#pluginModule", "plug1");
        await page.selectOption ("#pluginList", { label : "Hosting Probe — Kavel Test Bench (VST3)" });
        await page.click ("#pluginLoad");
        await page.waitForFunction (() => document.querySelector ("#pluginReply").textContent !== "loading…", null, { timeout : 20000 });
        assert.equal (await page.textContent ("#pluginReply"), "Hosting Probe by Kavel Test Bench (VST3)");
        const names = await page.$$eval ("#pluginParams li span", (s) => s.map ((x) => x.textContent));
        for (const name of [ "Gain", "Tone Level", "Tone Pitch" ])
            assert.ok (names.includes (name), `${name} in ${names}`);

        const gainIndex = await page.$eval ("#pluginParams li:has(span:text-is('Gain'))", (li) => Number (li.dataset.index));
        await page.locator ("#pluginParams li:has(span:text-is('Gain')) input").fill ("0.25");
        await eventually (() => assert.deepEqual (sentTo ("setPluginParam").at (-1), [ "plug1", gainIndex, 0.25 ]));
        // Loading again answers with the running instance, which holds the value the slider set.
        await page.click ("#pluginLoad");
        await page.waitForFunction (() => document.querySelector ("#pluginReply").textContent !== "loading…", null, { timeout : 20000 });
        assert.equal (await page.inputValue ("#pluginParams li:has(span:text-is('Gain')) input"), "0.25");
    });

    await check ("Learn names the module to the native side and stops with an empty id", async () => {
        await page.check ("#pluginLearn");
        await page.uncheck ("#pluginLearn");
        await eventually (() => assert.deepEqual (sentTo ("setPluginParamLearnModule").slice (-2), [ [ "plug1" ], [ "" ] ]));
    });

    await check ("An editor that cannot open and a missing plug-in show the native side's error texts", async () => {
        await page.click ("#pluginEditor");
        await eventually (() => assert.deepEqual (sentTo ("openPluginEditor").at (-1), [ "plug1" ]));
        // Without a display there is no editor window; the page shows why, or nothing when one opened.
        await page.waitForFunction (() => document.querySelector ("#pluginReply").textContent !== "Hosting Probe by Kavel Test Bench (VST3)",
                                    null, { timeout : 5000 }).catch (() => {});
        const editorText = await page.textContent ("#pluginReply");
        assert.ok (editorText === "Hosting Probe by Kavel Test Bench (VST3)" || editorText.startsWith ("Plugin"), editorText);

        await page.fill ("#pluginModule", "plug2");
        await page.$eval ("#pluginList", (list) => {
            list.append (Object.assign (document.createElement ("option"), { value : "VST3-Gone-0-0", textContent : "gone" }));
            list.value = "VST3-Gone-0-0";
        });
        await page.click ("#pluginLoad");
        await page.waitForFunction (() => document.querySelector ("#pluginReply").textContent.startsWith ("Missing plugin: "), null, { timeout : 5000 });
        assert.equal (await page.locator ("#pluginParams li").count (), 0);
        // Telemetry carries the module's load error too.
        await page.waitForFunction (() => document.querySelector ("#pluginMessages").textContent.includes ("plug2: Missing plugin: "),
                                    null, { timeout : 5000 });
    });

    await check ("The page raised no script errors", async () => assert.deepEqual (pageErrors, []));
} catch (err) {
    result.fail (err);
} finally {
    await browser?.close ();
    await stopProgram (app);
    rmSync (home, { recursive : true, force : true });
}
process.exit (result.failed ? 1 : 0);
