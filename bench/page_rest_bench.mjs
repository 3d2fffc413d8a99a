// The page at rest: the CPU share of headless Chromium's process tree while the program plays an eight-module
// patch and telemetry flows, against the same browser showing a blank page and a page with only the web view
// layer's script receiving telemetry, measured in one run.
// Usage: node bench/page_rest_bench.mjs <build/bin/Kavel>   (needs chromium, jackd and tests/e2e's packages)
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { headlessEnv, openChromium, pageAddressPattern, startFixture, startJack, stopProgram } from "../tests/e2e/harness.mjs";

const [ program ] = process.argv.slice (2);
const seconds = 10;
const hz = Number (execFileSync ("getconf", [ "CLK_TCK" ]).toString ());

function ticks (pid) {
    try {
        const stat = readFileSync (`/proc/${pid}/stat`, "utf8");
        const f = stat.slice (stat.lastIndexOf (")") + 2).split (" ");
        return Number (f[11]) + Number (f[12]);
    } catch {
        return 0;
    }
}
function tree (pid) {
    const out = [];
    try {
        for (const task of readdirSync (`/proc/${pid}/task`))
            for (const child of readFileSync (`/proc/${pid}/task/${task}/children`, "utf8").trim ().split (/\s+/).filter (Boolean).map (Number))
                out.push (child, ...tree (child));
    } catch {}
    return out;
}
const kindOf = (pid) => {
    try {
        return readFileSync (`/proc/${pid}/cmdline`, "utf8").match (/--type=([a-z-]+)/)?.[1] ?? "browser";
    } catch {
        return "gone";
    }
};
const breakdowns = [];
async function share (pids) {
    const list = pids ();
    const before = new Map (list.map ((p) => [ p, ticks (p) ]));
    const t0 = process.hrtime.bigint ();
    await new Promise ((r) => setTimeout (r, seconds * 1000));
    const elapsed = Number (process.hrtime.bigint () - t0) / 1e9;
    const byKind = {};
    let total = 0;
    for (const p of list) {
        const used = (ticks (p) - before.get (p)) / hz / elapsed * 100;
        byKind[kindOf (p)] = (byKind[kindOf (p)] ?? 0) + used;
        total += used;
    }
    breakdowns.push (Object.entries (byKind).map (([ k, v ]) => `${k} ${v.toFixed (1)}`).join (", "));
    return total;
}

// Eight modules playing: a sequencer into two synthesizers, an LFO on a cutoff, effects, a mixer and the master.
const patch = {
    modules : [
        { id : "seq", type : "stepseq", x : 16, y : 16 }, { id : "poly", type : "poly", synthMode : "poly", x : 460, y : 16 },
        { id : "fm", type : "fmsynth", x : 700, y : 16 }, { id : "lfo", type : "lfo", x : 16, y : 300 },
        { id : "fx", type : "fx", fxEngine : "echo", x : 260, y : 300 }, { id : "space", type : "fx", fxEngine : "space", x : 500, y : 300 },
        { id : "mix", type : "mixer", x : 740, y : 300 }, { id : "master1", type : "master", x : 1060, y : 300 },
    ],
    cables : [
        { id : "c1", kind : "harmony", fromAct : "seq", fromPort : "out", toAct : "poly", toPort : "notes" },
        { id : "c2", kind : "harmony", fromAct : "seq", fromPort : "out", toAct : "fm", toPort : "notes" },
        { id : "c3", kind : "audio", fromAct : "poly", fromPort : "out", toAct : "fx", toPort : "in" },
        { id : "c4", kind : "audio", fromAct : "fx", fromPort : "out", toAct : "space", toPort : "in" },
        { id : "c5", kind : "audio", fromAct : "space", fromPort : "out", toAct : "mix", toPort : "in" },
        { id : "c6", kind : "audio", fromAct : "fm", fromPort : "out", toAct : "mix", toPort : "in2" },
        { id : "c7", kind : "audio", fromAct : "mix", fromPort : "out", toAct : "master1", toPort : "in" },
        { id : "c8", kind : "mod", fromAct : "lfo", fromPort : "mod", toAct : "poly", toPort : "", toParam : "cutoff", depth : 0.4 },
    ],
};

const jack = await startJack ();
const home = mkdtempSync (path.join (tmpdir (), "kavel-rest-"));
const library = path.join (home, ".config", "Tolva Audio", "Kavel");
mkdirSync (library, { recursive : true });
writeFileSync (path.join (library, "LastSession.json"), JSON.stringify (patch));
const app = startFixture (program, [], pageAddressPattern, headlessEnv (home, { JACK_DEFAULT_SERVER : jack.name }));
const browser = await openChromium ();
try {
    const [, address] = await app.found;
    const ours = new Set ([ app.child.pid, ...tree (app.child.pid) ]);
    const chromium = () => tree (process.pid).filter ((p) => !ours.has (p) && !/^jackd/.test (readFileSync (`/proc/${p}/comm`, "utf8")));
    const page = await browser.newPage ({ viewport : { width : 1280, height : 800 } });
    await page.goto ("data:text/html,<!doctype html><title>blank</title><p>blank</p>");
    await new Promise ((r) => setTimeout (r, 2000));
    const blank = await share (chromium);

    // The web view layer alone: its script subscribed to telemetry on a page of the same origin that draws nothing.
    const root = address.replace (/[?#].*$/, "").replace (/index\.html$/, "");
    await page.route (`${root}rest-probe.html`, (r) => r.fulfill ({ contentType : "text/html", body : `<!doctype html><script type="module">
        import { on, call } from "./__webview/bridge.js";
        on ("telemetry", () => {});
        await call ("uiReady");
        document.title = "probe";</script>` }));
    await page.goto (`${root}rest-probe.html`);
    await page.waitForFunction (() => document.title === "probe");
    await new Promise ((r) => setTimeout (r, 1000));
    const bridge = await share (chromium);

    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]", { timeout : 20000 });
    await page.waitForSelector ("[data-id=master1]");
    await page.click ("#play");
    await page.waitForFunction (async () => {
        const { on } = await import (new URL ("../__webview/bridge.js", new URL ("js/", location.href)).href);
        return new Promise ((resolve) => on ("telemetry", (t) => t.isPlaying && resolve (true)));
    }, null, { timeout : 10000 });
    await new Promise ((r) => setTimeout (r, 2000)); // first paints and loads settle
    const cdp = await page.context ().newCDPSession (page);
    await cdp.send ("Performance.enable");
    const metrics = async () => Object.fromEntries ((await cdp.send ("Performance.getMetrics")).metrics.map ((m) => [ m.name, m.value ]));
    const m0 = await metrics ();
    const playing = await share (chromium);
    const m1 = await metrics ();
    const per = (name) => ((m1[name] - m0[name]) / seconds);

    // The same page with nothing to draw: what the bridge and the telemetry event cost by themselves.
    await page.click ("#clearPatch");
    await page.waitForFunction (() => document.querySelectorAll ("#rack [data-id]").length === 0);
    await new Promise ((r) => setTimeout (r, 1000));
    const empty = await share (chromium);

    console.log (`page at rest, headless Chromium's process tree over ${seconds} s (share of one core):`);
    console.log (`  blank page (baseline):                       ${blank.toFixed (2)} %`);
    console.log (`  the web view layer alone, telemetry on:     ${bridge.toFixed (2)} %`);
    console.log (`  eight-module patch playing, telemetry on:   ${playing.toFixed (2)} %`);
    console.log (`  the page with an empty patch, telemetry on:  ${empty.toFixed (2)} %`);
    console.log (`  ratio playing/blank: ${(playing / Math.max (blank, 0.01)).toFixed (2)}; above the blank page: ${(playing - blank).toFixed (2)} %; `
                 + `ratio playing/layer alone: ${(playing / Math.max (bridge, 0.01)).toFixed (2)}`);
    console.log (`  the page per second: ${per ("LayoutCount").toFixed (1)} layouts (${(per ("LayoutDuration") * 1000).toFixed (2)} ms), `
                 + `${per ("RecalcStyleCount").toFixed (1)} style recalcs (${(per ("RecalcStyleDuration") * 1000).toFixed (2)} ms), `
                 + `script ${(per ("ScriptDuration") * 1000).toFixed (2)} ms, tasks ${(per ("TaskDuration") * 1000).toFixed (2)} ms`);
    console.log (`  by process (blank, layer alone, playing, empty): ${breakdowns.join (" | ")}`);
    console.log (`  target < 2 % of a core: ${playing < 2 ? "met" : "MISSED"}`);
} finally {
    await browser?.close ();
    await stopProgram (app);
    jack.stop ();
    rmSync (home, { recursive : true, force : true });
}
