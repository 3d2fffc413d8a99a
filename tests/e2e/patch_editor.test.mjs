// The standalone program on JACK's dummy driver, its patch built in the page in Chromium: a Poly Analog
// cabled to a master, play, a note from the page's keyboard, and the master's level rising in telemetry.
// Usage: node patch_editor.test.mjs <path to build/bin/Kavel> [screenshot.png]
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, openChromium, pageAddressPattern, requireTools, startFixture, startJack, stopProgram } from "./harness.mjs";

const [ program, screenshot ] = process.argv.slice (2);
requireTools ("chromium", "jackd");

const jack = await startJack ();
const server = jack.name;

const home = mkdtempSync (path.join (tmpdir (), "kavel-patch-home-"));
const env = headlessEnv (home, { JACK_DEFAULT_SERVER : server });

const app = startFixture (program, [], pageAddressPattern, env);
const browser = await openChromium ();
const checks = new Checks ();
const { check } = checks;

try {
    const [, address] = await app.found;
    const page = await newPage (browser, { viewport : { width : 1280, height : 900 } });
    const pageErrors = [];
    page.on ("pageerror", (e) => pageErrors.push (String (e)));
    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]");

    // The page's own view of the engine: the last telemetry it received, and what it asked the native side.
    await page.evaluate (async () => {
        const { on, call } = await import (new URL ("../__webview/bridge.js", new URL ("js/", location.href)).href);
        window.lastTelemetry = null;
        window.telemetryCount = 0;
        on ("telemetry", (t) => {
            window.lastTelemetry = t;
            ++window.telemetryCount;
        });
        window.nativeCall = call;
    });
    // Natives run in the order the page calls them: once this one answers, every earlier call has run, and the
    // telemetry that follows shows the engine after them.
    const afterEarlierCalls = () => page.evaluate (() => window.nativeCall ("getHostInfo"));
    // The engine's own clock: a number of telemetry reports (20 a second), however late they arrive.
    const telemetryReports = (n) => page.evaluate (async (count) => {
        const until = window.telemetryCount + count;
        while (window.telemetryCount < until)
            await new Promise ((r) => setTimeout (r, 20));
    }, n);
    const masterLevel = () => page.evaluate (() => {
        const meter = window.lastTelemetry?.masters?.master1;
        return meter ? Math.max (meter.l, meter.r) : null;
    });

    await check ("The palette offers every module type the engine builds", async () => {
        const types = await page.$$eval ("#palette [data-add]", (bs) => bs.map ((b) => b.dataset.add));
        for (const t of [ "poly", "fmsynth", "pluck", "cloud", "orbit", "drums", "drone", "noise", "player", "mixer", "audioin", "aiact", "fx", "duck", "stepseq", "euclid", "arp", "envfol", "adsr", "master", "midiin",
                          "harmony", "lfo", "chaos", "macros", "xypad" ])
            assert.ok (types.includes (t), t);
    });

    await check ("Modules are added, cabled with drawn wires and removed with their cables", async () => {
        await page.click ("[data-add=poly]");
        await page.click ("[data-add=master]");
        await page.click ("[data-add=lfo]");
        await page.waitForSelector ("[data-id=lfo1]");
        // Audio out of the synthesizer into the master; the LFO onto the synthesizer's cutoff.
        await page.click ("[data-port='poly1:out:audio:out']");
        await page.click ("[data-port='master1:in:audio:in']");
        await page.click ("[data-port='lfo1:out:mod:mod']");
        await page.click ("[data-id=poly1] .knob.target >> text=cutoff");
        await page.waitForSelector ("#cables li:nth-child(2)");
        const cables = await page.$$eval ("#cables li span", (s) => s.map ((x) => x.textContent));
        assert.deepEqual (cables, [ "poly1.out → master1.in", "lfo1.mod → poly1.cutoff" ]);
        assert.equal (await page.locator ("#wires path").count (), 2);
        // Knobs come with their ids and defaults.
        assert.equal (await page.inputValue ("[data-id=poly1] [data-param=cutoff]"), "0.58");
        assert.equal (await page.inputValue ("[data-id=master1] [data-param=volume]"), "0.76");

        await page.click ("[data-id=lfo1] button.remove");
        await page.waitForSelector ("[data-id=lfo1]", { state : "detached" });
        assert.equal (await page.locator ("#cables li").count (), 1, "the module's cables go with it");
    });

    if (screenshot)
        await page.screenshot ({ path : screenshot, fullPage : true });

    await check ("Play and a note from the keyboard raise the master's level in telemetry", async () => {
        await page.click ("#play");
        await page.waitForFunction (() => window.lastTelemetry?.masters?.master1 !== undefined);
        await afterEarlierCalls ();
        await telemetryReports (8);
        const quiet = await masterLevel ();
        assert.ok (quiet !== null && quiet < 0.01, `silent before the note: ${quiet}`);

        const key = page.locator ("#keys [data-note='69']");
        const box = await key.boundingBox ();
        await page.mouse.move (box.x + box.width / 2, box.y + box.height - 8);
        await page.mouse.down ();
        await page.waitForFunction (() => {
            const m = window.lastTelemetry?.masters?.master1;
            return m && Math.max (m.l, m.r) > 0.05;
        });
        await page.mouse.up ();
    });

    await check ("An effect module takes its type from a choice and shows that type's knobs and meters", async () => {
        await page.click ("[data-add=fx]");
        await page.waitForSelector ("[data-id=fx1]");
        assert.equal (await page.inputValue ("[data-id=fx1] [data-param=cutoff]"), "0.58");
        await page.selectOption ("[data-fx-engine=fx1]", "echo");
        await page.waitForSelector ("[data-id=fx1] [data-param=time]");
        assert.equal (await page.inputValue ("[data-id=fx1] [data-param=time]"), "0.34");
        assert.equal (await page.locator ("[data-id=fx1] [data-param=cutoff]").count (), 0);
        await page.waitForFunction (() => window.lastTelemetry?.ducks?.fx1 !== undefined && window.lastTelemetry?.pans?.fx1 !== undefined);
        await page.click ("[data-id=fx1] button.remove");
        await page.waitForSelector ("[data-id=fx1]", { state : "detached" });
    });

    await check ("A knob move reaches the engine without a new patch, and clearing empties it", async () => {
        await page.locator ("[data-id=master1] [data-param=volume]").fill ("0");
        await page.mouse.move (0, 0);
        const key = page.locator ("#keys [data-note='72']");
        await key.dispatchEvent ("pointerdown");
        // Long enough for the note to rise had the volume not reached the engine before it.
        await afterEarlierCalls ();
        await telemetryReports (12);
        const level = await masterLevel ();
        await key.dispatchEvent ("pointerup");
        assert.ok (level !== null && level < 0.01, `volume 0 silences the master: ${level}`);

        await page.click ("#clearPatch");
        await page.waitForSelector ("#rack .empty");
        await page.waitForFunction (() => window.lastTelemetry && window.lastTelemetry.masters?.master1 === undefined);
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
