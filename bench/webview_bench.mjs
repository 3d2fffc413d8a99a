// Web view benchmarks, run by bench/webview_bench.sh.
//   node webview_bench.mjs roundtrip <fixture>  native call round trip from a page in headless Chromium, idle and
//                                               with a crowd of held connections and streams
//   node webview_bench.mjs idle <fixture>       CPU share of the embedded view program at rest (needs X)
import { readFileSync, readdirSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { connect } from "node:net";
import { openChromium, pageAddressPattern, startFixture } from "../tests/e2e/harness.mjs";

const [ mode, fixtureProgram ] = process.argv.slice (2);

function percentile (sorted, p) { return sorted[Math.min (sorted.length - 1, Math.floor (p * sorted.length))]; }
function summary (samples) {
    const sorted = [ ...samples ].sort ((a, b) => a - b);
    return { median : percentile (sorted, 0.5), p99 : percentile (sorted, 0.99) };
}

/** What a crowd of local peers holds while the page works: count connections that send a header line every
    half second and never end their request (opened again when the server ends them), and streams event
    streams of the page's own token. Answers a function that ends them all. */
function crowd (address, count, streams) {
    const { hostname, port, pathname } = new URL (address);
    const base = pathname.slice (0, pathname.indexOf ("/", 1) + 1);
    const host = `${hostname}:${port}`;
    const sockets = new Set ();
    let stopped = false;
    const open = (request, keepOpen) => {
        const s = connect (Number (port), hostname, () => s.write (request));
        sockets.add (s);
        s.on ("error", () => {});
        s.on ("data", () => {});
        s.on ("close", () => {
            sockets.delete (s);
            if (!stopped && keepOpen)
                open (request, keepOpen);
        });
        return s;
    };
    for (let i = 0; i < count; ++i)
        open (`GET ${base}static.txt HTTP/1.1\r\n`, true);
    for (let i = 0; i < streams; ++i)
        open (`GET ${base}__webview/events HTTP/1.1\r\nHost: ${host}\r\n\r\n`, false);
    const beat = setInterval (() => {
        for (const s of sockets)
            if (!s.destroyed)
                s.write ("X-Slow: 1\r\n");
    }, 500);
    return () => {
        stopped = true;
        clearInterval (beat);
        for (const s of sockets)
            s.destroy ();
    };
}

async function roundTrip () {
    const fixture = startFixture (fixtureProgram, [], pageAddressPattern);
    const browser = await openChromium ();
    if (browser === null)
        throw new Error ("chromium is not on PATH");
    try {
        const [, address] = await fixture.found;
        const page = await browser.newPage ();
        await page.goto (address);
        await page.waitForFunction (() => document.title === "ready");
        const timed = (count) => page.evaluate (async (count) => {
            const calls = [], fetches = [];
            for (let i = 0; i < 100; ++i) { // warm up both paths
                await window.bridge.call ("echo", i);
                await (await fetch ("static.txt")).text ();
            }
            for (let i = 0; i < count; ++i) {
                const t0 = performance.now ();
                await window.bridge.call ("echo", i);
                const t1 = performance.now ();
                await (await fetch ("static.txt")).text ();
                calls.push (t1 - t0);
                fetches.push (performance.now () - t1);
            }
            return { calls, fetches };
        }, count);
        const times = await timed (1000);
        const call = summary (times.calls), plain = summary (times.fetches);
        console.log ("native call round trip, 1000 calls (page -> message thread -> completion on the event stream)");
        console.log (`  call:            median ${call.median.toFixed (3)} ms, p99 ${call.p99.toFixed (3)} ms`);
        console.log (`  baseline fetch:  median ${plain.median.toFixed (3)} ms, p99 ${plain.p99.toFixed (3)} ms` +
                     "  (a static page file through the same server and provider)");
        console.log (`  ratio call/fetch: median ${(call.median / plain.median).toFixed (2)}, p99 ${(call.p99 / plain.p99).toFixed (2)}`);
        console.log (`  target median < 2 ms: ${call.median < 2 ? "met" : "MISSED"}`);

        // The same calls while 200 local connections hold server threads with request heads that never end,
        // and 60 more streams ask for the page's events; the page's own connections were opened before.
        const end = crowd (address, 200, 60);
        try {
            await new Promise ((r) => setTimeout (r, 3000)); // past the time a crowded request head may take
            const crowded = summary ((await timed (300)).calls);
            console.log ("the same calls, 300, with 200 held connections and 60 more event streams");
            console.log (`  call:            median ${crowded.median.toFixed (3)} ms, p99 ${crowded.p99.toFixed (3)} ms`);
            console.log (`  ratio crowded/idle call: median ${(crowded.median / call.median).toFixed (2)}, ` +
                         `p99 ${(crowded.p99 / call.p99).toFixed (2)}; target median < 3: ` +
                         `${crowded.median < 3 * call.median ? "met" : "MISSED"}`);
        } finally {
            end ();
        }
    } finally {
        await browser.close ();
        fixture.stop ();
    }
}

/** utime + stime in clock ticks of a process, or 0 once it is gone. */
function cpuTicks (pid) {
    try {
        const stat = readFileSync (`/proc/${pid}/stat`, "utf8");
        const fields = stat.slice (stat.lastIndexOf (")") + 2).split (" ");
        return Number (fields[11]) + Number (fields[12]);
    } catch {
        return 0;
    }
}

function childrenOf (pid) {
    const out = [];
    for (const task of readdirSync (`/proc/${pid}/task`)) {
        try {
            out.push (...readFileSync (`/proc/${pid}/task/${task}/children`, "utf8").trim ().split (/\s+/).filter (Boolean).map (Number));
        } catch {}
    }
    return out;
}

function nameOf (pid) {
    try { return readFileSync (`/proc/${pid}/comm`, "utf8").trim (); } catch { return "?"; }
}

async function idle () {
    const fixture = startFixture (fixtureProgram, [ "--window" ], /^fixture: page ready$/);
    try {
        await fixture.found;
        await new Promise ((r) => setTimeout (r, 3000)); // let the first paint and loads settle
        const host = childrenOf (fixture.child.pid).find ((p) => nameOf (p) === "kavel-webview-h");
        if (host === undefined)
            throw new Error ("the view program is not running");
        const helpers = childrenOf (host);
        const watched = [ [ "JUCE fixture (baseline)", [ fixture.child.pid ] ], [ "kavel-webview-host", [ host ] ],
                          [ `its WebKit processes (${helpers.map (nameOf).join (", ")})`, helpers ] ];
        const hz = Number (execFileSync ("getconf", [ "CLK_TCK" ]).toString ());
        const before = watched.map (([, pids]) => pids.reduce ((s, p) => s + cpuTicks (p), 0));
        const t0 = process.hrtime.bigint ();
        await new Promise ((r) => setTimeout (r, 10000));
        const seconds = Number (process.hrtime.bigint () - t0) / 1e9;
        const after = watched.map (([, pids]) => pids.reduce ((s, p) => s + cpuTicks (p), 0));
        console.log (`view program at rest, ${seconds.toFixed (1)} s (share of one core, from /proc/<pid>/stat):`);
        let total = 0;
        watched.forEach (([ name ], i) => {
            const share = (after[i] - before[i]) / hz / seconds * 100;
            if (i > 0)
                total += share;
            console.log (`  ${name}: ${share.toFixed (2)} %`);
        });
        console.log (`  view program with its WebKit processes: ${total.toFixed (2)} %; target < 2 %: ${total < 2 ? "met" : "MISSED"}`);
    } finally {
        fixture.stop ();
    }
}

await (mode === "idle" ? idle () : roundTrip ());
