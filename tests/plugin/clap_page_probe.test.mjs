// A hosted plug-in in the instrument's page keeps its settings in the host's session. The standalone program
// scans the user's VST3 folder (holding our "Hosting Probe") from its page, as a user does once; then our CLAP
// test host keeps the instrument with its editor open while Chromium builds Probe → DSP script (half the level) →
// Master in that page and
// moves the probe's "Tone Pitch" to 0.25 (220 Hz x 4^0.25, 311 Hz, which the Ardour test hears) and its "Tone
// Level" to 0.2. The host saves the state, a new instance loads it, and the probe plays at that level again. The saved state and the catalogue stay in the work
// folder for the Ardour test that plays them.
// Usage: node clap_page_probe.test.mjs <Kavel program> <clap test host> <Kavel.clap> <folder with Hosting Probe.vst3>
//        <kavel_wav_measure> <work dir>
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, openChromium, lineWaiter, pageAddressPattern, patience, requireTools, startFixture, stopProgram } from "../e2e/harness.mjs";

const [ program, hostProgram, clap, pluginFolder, measureTool, workDir ] = process.argv.slice (2);
requireTools ("chromium");

// The home stays in the work folder: the catalogue names the probe where this test put it.
const home = path.join (workDir, "home");
rmSync (workDir, { recursive : true, force : true });
mkdirSync (path.join (home, ".vst3"), { recursive : true });
cpSync (path.join (pluginFolder, "Hosting Probe.vst3"), path.join (home, ".vst3", "Hosting Probe.vst3"), { recursive : true });
const runtime = mkdtempSync (path.join (tmpdir (), "kavel-clap-probe-run-"));
const env = headlessEnv (home, { XDG_RUNTIME_DIR : runtime });
const catalogue = path.join (home, ".config", "Tolva Audio", "Kavel", "KnownPlugins.xml");

const browser = await openChromium ();
const checks = new Checks ();
const { check } = checks;
const probe = "Hosting Probe — Kavel Test Bench (VST3)";
const tonePitch = 0.25, toneLevel = 0.2;
const script = "// @name Half\n// @type fx\noutL = inL * 0.5;\noutR = inR * 0.5;\n";
const measure = (...args) => {
    const r = spawnSync (measureTool, args, { encoding : "utf8" });
    console.log (r.stdout.trim ().split ("\n").map ((l) => `# ${l}`).join ("\n"));
    assert.equal (r.status, 0, `${measureTool} ${args.join (" ")}`);
};
async function openPage (address) {
    const page = await newPage (browser, { viewport : { width : 1280, height : 1000 } });
    const errors = [];
    page.on ("pageerror", (e) => errors.push (String (e)));
    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]");
    page.errors = errors;
    return page;
}

let host = null;
try {
    await check ("The standalone program's scan catalogues the probe in the user's folder", async () => {
        const app = startFixture (program, [], pageAddressPattern, env);
        try {
            const [, address] = await app.found;
            const page = await openPage (address);
            await page.click ("#pluginScan");
            await page.waitForSelector ("#pluginList li:has-text('Hosting Probe')", { state : "attached" });
            await page.close ();
        } finally {
            await stopProgram (app);
        }
    });

    // The CLAP host's lines; next (pattern) waits for the first line after the last one taken that matches.
    host = spawn (hostProgram, [ clap, "kavel-page", "--edition", "instrument" ], { stdio : [ "pipe", "pipe", "inherit" ],
                                                                                   env : { ...env, DISPLAY : ":65535" } });
    const { next } = lineWaiter (host.stdout);
    const command = (text, answer) => {
        host.stdin.write (`${text}\n`);
        return next (answer);
    };
    const [, firstAddress] = await next (pageAddressPattern);
    await next (/^HOST ready$/);
    let page = await openPage (firstAddress);
    // The engine's copy of the patch, as the page reads it.
    const hostPatch = async () => {
        const text = await page.evaluate (async () => (await fetch ("__kavel/host-patch-state.json", { cache : "no-store" })).text ());
        try {
            return JSON.parse (text);
        } catch {
            return null;
        }
    };
    const untilHostPatch = async (test, what) => {
        for (const deadline = Date.now () + patience; Date.now () < deadline;) {
            const patch = await hostPatch ();
            if (test (patch))
                return patch;
            await new Promise ((r) => setTimeout (r, 100));
        }
        assert.fail (`${what}: ${JSON.stringify (await hostPatch ()).slice (0, 400)}`);
    };
    const probeRecord = (patch) => patch?.modules?.find ((m) => m.id === "plugin1");

    await check ("Probe → DSP script → Master built in the page, two of the probe's parameters moved, reaches the engine's copy with the probe's state", async () => {
        await page.click ("#clearPatch");
        await page.waitForFunction (() => document.querySelectorAll ("#rack [data-id]").length === 0);
        for (const type of [ "plugin", "aiact", "master" ])
            await page.click (`[data-add=${type}]`);
        await page.waitForSelector ("#rack [data-id=master1]");
        for (const [ from, to, id ] of [ [ "plugin1", "aiact1", "c1" ], [ "aiact1", "master1", "c2" ] ]) {
            await page.click (`[data-port='${from}:out:audio:out']`);
            await page.click (`[data-port='${to}:in:audio:in']`);
            await page.waitForSelector (`#cables li[data-cable=${id}]`);
        }
        await page.fill ("[data-script=aiact1]", script);
        await page.click ("[data-compile=aiact1]");
        await page.waitForFunction (() => /instructions/.test (document.querySelector ("[data-script-result=aiact1]")?.textContent));
        await page.selectOption ("[data-plugin-chooser=plugin1]", { label : probe });
        await page.click ("[data-plugin-load=plugin1]");
        await page.waitForFunction (() => document.querySelector ("[data-plugin-reply=plugin1]")?.textContent.startsWith ("Hosting Probe by"));
        const atLoad = await untilHostPatch ((p) => probeRecord (p)?.pluginStateBase64, "the probe's state at load");
        await command (`render ${path.join (workDir, "first.wav")}`, /^HOST rendered$/);
        const slider = (name) => page.locator (`[data-plugin-params=plugin1] li:has(span:text-is('${name}')) input`);
        await slider ("Tone Pitch").fill (String (tonePitch));
        await slider ("Tone Level").fill (String (toneLevel));
        await untilHostPatch ((p) => probeRecord (p)?.pluginStateBase64 && probeRecord (p).pluginStateBase64 !== probeRecord (atLoad).pluginStateBase64
                                     && p.modules.find ((m) => m.id === "aiact1")?.customDspCode === script
                                     && p.cables?.some ((c) => c.fromAct === "aiact1" && c.toAct === "master1"),
                              "the probe's state after the move");
    });

    // The host's held note sets the probe's pitch here; its level shows the moved settings, and a script lost on the
    // way would pass the probe through louder.
    await check ("A new instance with the saved state plays the probe at the moved level through the script", async () => {
        await command (`save ${path.join (workDir, "state.bin")}`, /^HOST saved \d+$/);
        await page.close ();
        host.stdin.write ("reopen\n");
        const [, address] = await next (pageAddressPattern);
        await next (/^HOST reopened$/);
        page = await openPage (address);
        // The probe is made asynchronously from the record: once it answers for its state, it plays.
        const stateOf = () => page.evaluate (async () => (await import ("./js/page-calls.js")).native.getPluginState ("plugin1"));
        for (const deadline = Date.now () + patience; (await stateOf ()) === "";) {
            assert.ok (Date.now () < deadline, "the probe came back in the new instance");
            await new Promise ((r) => setTimeout (r, 100));
        }
        const second = path.join (workDir, "second.wav");
        await command (`render ${second}`, /^HOST rendered$/);
        const gainDb = 20 * Math.log10 (toneLevel / 0.5);
        measure (second, "--from", "0.3", "--length", "0.5", "--min-rms-db", "-60", "--against", path.join (workDir, "first.wav"),
                 "--min-gain-db", String (gainDb - 0.5), "--max-gain-db", String (gainDb + 0.5));
    });
    copyFileSync (catalogue, path.join (workDir, "KnownPlugins.xml"));
    assert.deepEqual (page.errors, []);
} catch (err) {
    checks.failed = true;
    console.log (`not ok - ${err.stack}`);
} finally {
    await browser?.close ();
    if (host !== null) {
        host.stdin.end ("quit\n");
        await new Promise ((r) => { host.once ("exit", r); setTimeout (() => { host.kill ("SIGKILL"); r (); }, 10000); });
    }
    rmSync (runtime, { recursive : true, force : true });
}
process.exit (checks.failed || host?.exitCode ? 1 : 0);
