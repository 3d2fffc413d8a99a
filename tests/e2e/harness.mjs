// Shared by the browser tests and benchmarks: start the fixture program, read its page address, and open
// the system's Chromium through playwright-core.
import { spawn, spawnSync } from "node:child_process";
import { accessSync, constants, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";

export const launchFlags = [
    "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-quic",
];

/** The first executable of that name on PATH, or null. */
export function findOnPath (name) {
    for (const dir of (process.env.PATH ?? "").split (path.delimiter)) {
        const candidate = path.join (dir, name);
        try {
            accessSync (candidate, constants.X_OK);
            return candidate;
        } catch {}
    }
    return null;
}

/** The outer limit of every wait for an event: long enough that only a fault reaches it, even when a full
    parallel run keeps a busy machine's cores loaded. */
export const patience = 60000;

/** A page whose waits and actions all default to the generous limit. */
export async function newPage (browser, options = {}) {
    const page = await browser.newPage (options);
    page.setDefaultTimeout (patience);
    return page;
}

/** Starts the fixture with its arguments; resolves once it printed the line matching pattern. */
export function startFixture (program, args, pattern, env = process.env) {
    const child = spawn (program, args, { stdio : [ "pipe", "pipe", "inherit" ], env });
    const lines = createInterface ({ input : child.stdout });
    const output = [];
    const found = new Promise ((resolve, reject) => {
        const timer = setTimeout (() => reject (new Error (`fixture printed no ${pattern}: ${output.join (" | ")}`)), patience);
        lines.on ("line", (line) => {
            output.push (line);
            const m = line.match (pattern);
            if (m) {
                clearTimeout (timer);
                resolve (m);
            }
        });
        child.on ("exit", (code) => reject (new Error (`fixture ended early (${code}): ${output.join (" | ")}`)));
    });
    // However the test ends, even on an error before its checks, the program goes with it.
    process.on ("exit", () => {
        if (child.exitCode === null && child.signalCode === null)
            child.kill ("SIGKILL");
    });
    // A program that ends before the test asked it to is a fault of its own; say so where the test's errors are.
    const ended = new Promise ((resolve) => child.on ("exit", (code, signal) => {
        if (!child.stoppedByTest) {
            console.log (`# ${path.basename (program)} ended by itself: ${signal ?? `exit code ${code}`}`);
            resolve (`${path.basename (program)} ended by itself (${signal ?? `exit code ${code}`})`);
        }
    }));
    return { child, found, output, ended, stop : () => {
        child.stoppedByTest = true;
        child.stdin.end ();
    } };
}

export async function openChromium () {
    const executablePath = findOnPath ("chromium");
    if (executablePath === null)
        return null;
    const { chromium } = await import ("playwright-core");
    return chromium.launch ({ executablePath, args : launchFlags, headless : true });
}

/** Ends the test as skipped (exit code 77) unless every tool is on PATH. */
export function requireTools (...tools) {
    const missing = tools.filter ((tool) => findOnPath (tool) === null);
    if (missing.length > 0) {
        console.log (`SKIP: ${missing.join (" and ")} not on PATH`);
        process.exit (77);
    }
}

/** A private runtime folder inside the test's HOME, so the program's single-instance lock is the test's own. */
export function runtimeDir (home) {
    const dir = path.join (home, ".run");
    mkdirSync (dir, { recursive : true, mode : 0o700 });
    return dir;
}

/** The program's environment without a display: its own HOME, the page printed instead of shown, no JACK
    server started on its behalf. */
export function headlessEnv (home, extra = {}) {
    const env = { ...process.env, HOME : home, XDG_RUNTIME_DIR : runtimeDir (home), KAVEL_WEBVIEW : "external",
                  JACK_NO_START_SERVER : "1", ...extra };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    return env;
}

/** Named checks reported as they run; a failing one is reported and the next still runs. */
export class Checks {
    failed = false;
    #gone = new Promise (() => {});
    /** The checks after the program ended by itself fail at once instead of each waiting its full limit. */
    stopWhenEnded = (app) => {
        this.#gone = app.ended.then ((why) => { throw new Error (why); });
        this.#gone.catch (() => {});
    };
    /** Each check's line carries the seconds it took, so the slow part of a slow suite is seen. */
    check = async (name, body) => {
        const start = process.hrtime.bigint ();
        const took = () => `(${(Number (process.hrtime.bigint () - start) / 1e9).toFixed (1)} s)`;
        try {
            await Promise.race ([ body (), this.#gone ]);
            console.log (`ok - ${name} ${took ()}`);
        } catch (err) {
            this.failed = true;
            console.log (`not ok - ${name} ${took ()}\n${err.stack}`);
        }
    };
    fail = (err) => {
        this.failed = true;
        console.log (`not ok - setup\n${err.stack}`);
    };
}

/** Asks the child to end and waits for it, five seconds at most. */
// Polls the page's last telemetry until test (master meter) holds; the page's content policy forbids
// evaluating test source inside it.
/** Tells the page it is hidden or shown, as a browser does for a page behind another tab: headless Chromium never
    hides a page itself. */
export const setPageHidden = (page, hidden) => page.evaluate ((h) => {
    Object.defineProperty (document, "hidden", { configurable : true, get : () => h });
    Object.defineProperty (document, "visibilityState", { configurable : true, get : () => (h ? "hidden" : "visible") });
    document.dispatchEvent (new Event ("visibilitychange"));
}, hidden);

export async function untilMasterMeter (page, test, what, id = "master1") {
    let m = null;
    for (const deadline = Date.now () + patience; Date.now () < deadline;) {
        m = await page.evaluate ((key) => window.lastTelemetry?.masters?.[key] ?? null, id);
        if (m && test (m))
            return m;
        await new Promise ((r) => setTimeout (r, 50));
    }
    throw new Error (`${what}: ${JSON.stringify (m)}`);
}

export async function stopChild (child) {
    child.stoppedByTest = true;
    child.kill ("SIGTERM");
    await new Promise ((r) => { child.once ("exit", r); setTimeout (r, 5000); });
}

export const pageAddressPattern = /^Kavel page: (http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/\S*)$/;

/** A JACK server of our own name on the dummy driver, so parallel runs and other users' servers stay apart. */
export async function startJack () {
    const name = `kavel-e2e-${process.pid}`;
    const child = spawn ("jackd", [ "--no-realtime", "-n", name, "-d", "dummy", "-r", "48000", "-p", "512" ],
                         { stdio : [ "ignore", "ignore", "inherit" ] });
    // However the test ends, its server goes with it: JACK allows only a few servers at a time.
    process.on ("exit", () => child.kill ("SIGTERM"));
    // Ready when a client can connect, which takes longer on a busy machine than any fixed pause.
    const waited = spawnSync ("jack_wait", [ "-s", name, "-w", "-t", String (patience / 1000) ],
                              { stdio : "ignore", env : { ...process.env, JACK_NO_START_SERVER : "1" } });
    // A test that went on without its server would only see silence; say why instead.
    if (waited.status !== 0)
        throw new Error (`JACK server ${name} accepted no client within ${patience / 1000} s (jack_wait answered ${waited.status})`);
    return { name, stop : () => child.kill ("SIGTERM") };
}

/** Ends the program: stdin closed and SIGTERM (the program reads no input), then killed if it has not gone
    within 5 s. */
export function stopProgram (app) {
    app.stop ();
    app.child.kill ("SIGTERM");
    return new Promise ((r) => {
        const timer = setTimeout (() => { app.child.kill ("SIGKILL"); r (); }, 5000);
        app.child.on ("exit", () => { clearTimeout (timer); r (); });
    });
}

/** Every native call the page sends, as the native side receives it: {name, args}. */
export function recordCalls (page) {
    const calls = [];
    page.on ("request", (request) => {
        if (request.method () === "POST" && request.url ().endsWith ("/call")) {
            try {
                const { name, args } = JSON.parse (request.postData () ?? "{}");
                calls.push ({ name, args });
            } catch {}
        }
    });
    return calls;
}

/** Waits until the recorded calls hold one that test accepts (requests reach the test after the page made them). */
export async function untilCall (calls, test, what) {
    for (const deadline = Date.now () + patience; Date.now () < deadline;) {
        const found = calls.findLast (test);
        if (found)
            return found;
        await new Promise ((r) => setTimeout (r, 20));
    }
    throw new Error (`${what}: no such call among ${calls.length}`);
}

/** The left channel of a 16- or 24-bit PCM WAV as floats, with its rate. */
export function readWav (file) {
    const b = readFileSync (file);
    let at = 12, fmt = null;
    while (at + 8 <= b.length) {
        const id = b.toString ("ascii", at, at + 4), size = b.readUInt32LE (at + 4);
        if (id === "fmt ")
            fmt = { channels : b.readUInt16LE (at + 10), rate : b.readUInt32LE (at + 12), bits : b.readUInt16LE (at + 22) };
        if (id === "data") {
            const bytes = fmt.bits / 8, frame = bytes * fmt.channels, count = Math.floor (size / frame);
            const left = new Float32Array (count);
            for (let i = 0; i < count; ++i)
                left[i] = bytes === 3 ? b.readIntLE (at + 8 + i * frame, 3) / 8388608 : b.readInt16LE (at + 8 + i * frame) / 32768;
            return { rate : fmt.rate, left };
        }
        at += 8 + size + (size & 1);
    }
    throw new Error (`no data in ${file}`);
}

/** A child's output lines: next (pattern) waits for the first line after the last one taken that matches, and
 *  `echo` says which lines to show on the console as they come. */
export function lineWaiter (stream, echo = () => false) {
    const lines = [];
    const waiters = [];
    let taken = 0;
    createInterface ({ input : stream }).on ("line", (line) => {
        lines.push (line);
        if (echo (line))
            console.log (`# ${line}`);
        for (const w of [ ...waiters ])
            w ();
    });
    const next = (pattern, ms = patience) => new Promise ((resolve, reject) => {
        const timer = setTimeout (() => reject (new Error (`no line like ${pattern}: ${lines.slice (-10).join (" | ")}`)), ms);
        const look = () => {
            for (; taken < lines.length; ++taken) {
                const m = lines[taken].match (pattern);
                if (m) {
                    ++taken;
                    clearTimeout (timer);
                    waiters.splice (waiters.indexOf (look), 1);
                    return resolve (m);
                }
            }
        };
        waiters.push (look);
        look ();
    });
    return { lines, next };
}
