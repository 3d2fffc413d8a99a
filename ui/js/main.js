// Kavel's page: shows what the native side holds and sends the user's actions to it. It keeps no state of its
// own: every value on screen is the last answer or event of the native side.
import { call, on } from "../__webview/bridge.js";
import { drawSoon } from "./frames.js";
import { natives } from "./natives.js";
import { startLibrary } from "./library.js";
import { startPatchEditor } from "./patch.js";
import { startPlugins } from "./plugins.js";
import { patchChanged, startHostState } from "./host-state.js";
import "./recorder.js";
import "./updates.js";
import "./capture.js";
import "./perform.js";
import "./fx-controls.js";
import "./deck.js";
import { panels } from "./panel-list.js";

const heartbeatMs = 3000; // well inside the native watchdog's 6.5 s

// One function per native, by the native side's own table: a misspelt name fails at once, not silently.
const native = Object.fromEntries (Object.keys (natives).map ((name) => [ name, (...args) => call (name, ...args) ]));

const $ = (id) => document.getElementById (id);
const query = new URLSearchParams (location.search);

function setTheme (theme) {
    document.documentElement.dataset.theme = theme === "light" ? "light" : "dark";
    colours = null;
    shownTransport = shownLevels = ""; // drawn again in the theme's colours
    drawSoon (drawTelemetry);
}

// Written only when it changes: the heartbeat says "connected" every few seconds, and a text written again
// lays the page out again.
function setLink (state, text) {
    const link = $("link");
    if (link.dataset.state !== state)
        link.dataset.state = state;
    if (link.textContent !== text)
        link.textContent = text;
}

function showHostInfo ({ isPlugin, isFx }) {
    $("edition").textContent = isPlugin ? (isFx ? "Effect plug-in" : "Instrument plug-in") : "Standalone";
}

function showHardware (info) {
    $("audioDevice").textContent = info.audioDevice;
    $("sampleRate").textContent = `${Math.round (info.sampleRate)} Hz`;
    $("bufferSize").textContent = `${info.bufferSize} samples`;
    const list = $("midiInputs");
    list.replaceChildren (...info.midiInputs.map ((input) => {
        const item = document.createElement ("li");
        item.textContent = input.name;
        item.title = input.id;
        return item;
    }));
    if (info.midiInputs.length === 0)
        list.innerHTML = `<li class="muted">none</li>`;
}

let shownPlaying = null, shownTempo = null;
function showPlaying (playing) {
    if (playing === shownPlaying)
        return;
    shownPlaying = playing;
    $("playState").textContent = playing ? "playing" : "stopped";
    $("play").setAttribute ("aria-pressed", String (playing));
}

function showTempo (bpm) {
    const rounded = Math.round (bpm);
    if (rounded !== shownTempo) {
        shownTempo = rounded;
        $("tempoValue").textContent = rounded;
    }
    if (document.activeElement !== $("tempo") && Number ($("tempo").value) !== rounded)
        $("tempo").value = rounded;
}

// Telemetry: the transport and the levels as the engine reports them. The payload is only kept here; the
// beat, the load and the levels are drawn on canvases in the shared paced frame, and not while hidden.
let telemetryCount = 0, latest = null;
on ("telemetry", (t) => {
    ++telemetryCount;
    latest = t;
    showPlaying (Boolean (t.isPlaying));
    showTempo (Number (t.bpm));
    drawSoon (drawTelemetry, telemetryChanged);
});
// A frame is asked for only when something drawn would change: an unneeded frame still costs the renderer and
// the compositor their work. Checked when the paced frame is due, not with every report.
const telemetryChanged = () => latest !== null
                               && (transportKey (latest) !== shownTransport || (levelsShown && levelsKey (levelRows (latest)) !== shownLevels));
// The rate over the last few seconds: counted over one second it wavers between 19 and 21 with the timers'
// phase, and each new figure lays the page out.
const rateSeconds = 5;
const counts = [];
let shownRate = -1;
setInterval (() => {
    counts.push (telemetryCount);
    telemetryCount = 0;
    if (counts.length > rateSeconds)
        counts.shift ();
    const rate = Math.round (counts.reduce ((a, b) => a + b, 0) / counts.length);
    if (rate !== shownRate)
        $("telemetryRate").textContent = shownRate = rate;
}, 1000);

// The theme's colours, read again when the theme changes. The values are kept, not the live computed style:
// reading that makes the page recalculate its style first, in every frame.
let colours = null;
const colour = (name, fallback) => {
    colours ??= new Map ();
    if (!colours.has (name))
        colours.set (name, getComputedStyle (document.documentElement).getPropertyValue (name).trim () || fallback);
    return colours.get (name);
};

// Whether the levels canvas shows: asking its layout (offsetParent) in a frame lays the page out first.
let levelsShown = true;
if (typeof IntersectionObserver === "function")
    new IntersectionObserver ((entries) => {
        const shown = entries.at (-1).isIntersecting;
        if (shown && !levelsShown) {
            shownLevels = ""; // drawn afresh when it comes back
            drawSoon (drawTelemetry);
        }
        levelsShown = shown;
    }).observe ($("levelsView"));

function drawTelemetry () {
    if (latest === null || document.hidden)
        return;
    const t = latest;
    const text = colour ("--text", "#e6e8ee"), muted = colour ("--muted", "#8b90a0"), accent = colour ("--accent", "#8ab6ff"),
          line = colour ("--line", "#2a2c34"), good = colour ("--good", "#5fd08a");
    // Drawn only when what it shows changed: an unchanged canvas costs the compositor nothing.
    const key = transportKey (t);
    if (key !== shownTransport) {
        shownTransport = key;
        drawTransport (t, { text, muted, accent, line });
    }
    drawLevels (t, { muted, line, good });
}

let shownTransport = "", shownLevels = "";
// The load figure moves a little with every report; read at most twice a second, as a meter is, it asks for
// no frames in between.
let shownCpu = 0, cpuReadAt = -Infinity;
const cpuToShow = (t) => {
    const now = performance.now ();
    if (now - cpuReadAt >= 500) {
        cpuReadAt = now;
        shownCpu = Math.round (t.cpu ?? 0);
    }
    return shownCpu;
};
const transportKey = (t) => `${t.isPlaying}:${Math.floor (Number (t.beatPhase ?? 0) * 4)}:${cpuToShow (t)}`;
const levelRows = (t) => [ ...Object.entries (t.masters ?? {}).flatMap (([ id, m ]) => [ [ `${id} L`, m.l ], [ `${id} R`, m.r ] ]),
                           ...Object.entries (t.energies ?? {}) ];
const levelsKey = (rows) => rows.map (([ name, level ]) => `${name}=${Math.round (Math.max (0, Math.min (1, Number (level) || 0)) * 200)}`).join ();
function drawTransport (t, { text, muted, accent, line }) {
    const view = $("transportView");
    const g = view.getContext ("2d");
    g.clearRect (0, 0, view.width, view.height);
    const beat = Number (t.beatPhase ?? 0);
    for (let i = 0; i < 4; ++i) {
        g.fillStyle = t.isPlaying && Math.floor (beat * 4) === i ? accent : line;
        g.fillRect (4 + i * 18, 10, 14, 20);
    }
    g.font = "22px system-ui, sans-serif";
    g.fillStyle = muted;
    g.fillText ("CPU", 80, 28);
    g.fillStyle = text;
    g.fillText (`${shownCpu}%`, 128, 28);
}

function drawLevels (t, { muted, line, good }) {
    const levels = $("levelsView");
    const rows = levelRows (t);
    const key = levelsKey (rows);
    if (key === shownLevels || !levelsShown) // unchanged, or folded or scrolled away
        return;
    shownLevels = key;
    const lg = levels.getContext ("2d");
    const rowHeight = 16;
    if (levels.height !== Math.max (32, rows.length * rowHeight))
        levels.height = Math.max (32, rows.length * rowHeight);
    lg.clearRect (0, 0, levels.width, levels.height);
    lg.font = "11px system-ui, sans-serif";
    rows.forEach (([ name, level ], i) => {
        lg.fillStyle = muted;
        lg.fillText (name, 2, i * rowHeight + 12);
        lg.fillStyle = line;
        lg.fillRect (120, i * rowHeight + 4, levels.width - 124, 9);
        lg.fillStyle = good;
        lg.fillRect (120, i * rowHeight + 4, (levels.width - 124) * Math.max (0, Math.min (1, Number (level) || 0)), 9);
    });
}

// The side column: every card and panel as a tab; at a small size the column opens over the canvas.
function mountPanels (editor) {
    const column = document.querySelector ("#side main.grid");
    const mounted = [];
    for (const panel of panels) {
        const section = document.createElement ("section");
        section.className = "card panel";
        section.id = `panel-${panel.id}`;
        const title = document.createElement ("h2");
        title.textContent = panel.title;
        const body = document.createElement ("div");
        section.append (title, body);
        column.append (section);
        mounted.push (Promise.resolve ().then (() => panel.mount (body, native, { editor })).catch ((err) => console.error (err)));
    }
    return Promise.all (mounted);
}

function buildTabs () {
    const tabs = $("tabs");
    const cards = [ ...document.querySelectorAll ("#side .card") ];
    tabs.replaceChildren (...cards.map ((card) => {
        const b = document.createElement ("button");
        b.type = "button";
        b.textContent = card.querySelector ("h2")?.textContent ?? card.id;
        b.dataset.tab = card.id;
        b.addEventListener ("click", () => {
            document.body.classList.add ("panels-open");
            $("panelsToggle").setAttribute ("aria-pressed", "true");
            for (const other of tabs.children)
                other.setAttribute ("aria-selected", String (other === b));
            card.scrollIntoView ({ block : "start" });
        });
        return b;
    }));
}

$("panelsToggle").addEventListener ("click", () => {
    const open = !document.body.classList.contains ("panels-open") && !document.body.classList.contains ("panels-closed")
        ? innerWidth < 1000 : !document.body.classList.contains ("panels-open");
    document.body.classList.toggle ("panels-open", open);
    document.body.classList.toggle ("panels-closed", !open);
    $("panelsToggle").setAttribute ("aria-pressed", String (open));
});

// The library as the virtual files hold it.
const libraryFiles = [
    [ "Saved patches", "__kavel/saved-patches.json" ],
    [ "Imported patches", "__kavel/imported-patches.json" ],
    [ "Favourites", "__kavel/favorites.json" ],
    [ "MIDI mappings", "__kavel/midi-mappings.json" ],
    [ "Installed packs", "__kavel/installed-packs.json" ],
    [ "Plug-ins", "__kavel/plugin-list.json" ],
    [ "Last session", "__kavel/last-session.json" ],
    [ "Host patch", "__kavel/host-patch-state.json" ],
];

function describe (text) {
    if (text.length === 0)
        return "empty";
    try {
        const value = JSON.parse (text);
        if (Array.isArray (value))
            return `${value.length} ${value.length === 1 ? "entry" : "entries"}`;
    } catch {}
    return `${text.length} characters`;
}

async function showLibrary () {
    const rows = await Promise.all (libraryFiles.map (async ([ label, path ]) => {
        const response = await fetch (path, { cache : "no-store" });
        return [ label, response.ok ? describe (await response.text ()) : "unavailable" ];
    }));
    $("libraryFiles").replaceChildren (...rows.flatMap (([ label, text ]) => {
        const dt = document.createElement ("dt");
        const dd = document.createElement ("dd");
        dt.textContent = label;
        dd.textContent = text;
        return [ dt, dd ];
    }));
}

// A patch opened from outside: its name comes by event or by asking; its text is served once.
async function fetchOpenedPatch (name) {
    const text = await (await fetch ("__kavel/imported-act.json", { cache : "no-store" })).text ();
    let summary = `${text.length} characters`;
    try {
        const patch = JSON.parse (text);
        if (Array.isArray (patch?.modules))
            summary = `${patch.modules.length} modules`;
    } catch {}
    $("openedPatch").textContent = `${name} (${summary})`;
    $("openedPatch").classList.remove ("muted");
}

async function takePendingPatch () {
    const name = await native.consumePendingExternalKavel ();
    if (typeof name === "string" && name.length > 0)
        await fetchOpenedPatch (name);
}

on ("externalKavelOpened", () => takePendingPatch ());
on ("osThemeChanged", setTheme);
on ("hostPatchStateRestored", () => showLibrary ());
on ("pluginScanProgress", (p) => {
    if (p.refreshList)
        showLibrary ();
});

// Controls.
$("play").addEventListener ("click", async () => showPlaying (await native.setPlaying (true)));
$("stop").addEventListener ("click", async () => showPlaying (await native.setPlaying (false)));
$("tempo").addEventListener ("input", async (e) => {
    showTempo (await native.setBpm (Number (e.target.value)));
    patchChanged ("tempo"); // the host's copy carries the tempo
});

async function start () {
    setTheme (query.get ("osTheme"));
    await native.uiReady ();
    setLink ("alive", query.has ("recover") ? "reconnected" : "connected");
    const [ host, hardware, bpm ] = await Promise.all ([ native.getHostInfo (), native.getHardwareInfo (), native.setBpm () ]);
    showHostInfo (host);
    showHardware (hardware);
    showTempo (bpm);
    const editor = startPatchEditor (native, $("patch"));
    await Promise.all ([ showLibrary (), takePendingPatch (), startHostState (native, editor, host),
                         startPlugins (native, document.querySelector ("main")), mountPanels (editor) ]);
    await startLibrary (native, editor, $("patchLibrary"), showLibrary).reload ();
    buildTabs ();
    document.body.dataset.ready = "true";

    setInterval (async () => {
        try {
            await native.uiHeartbeat ();
            await takePendingPatch ();
            setLink ("alive", "connected");
        } catch {
            setLink ("lost", "connection lost");
        }
    }, heartbeatMs);
}

start ().catch ((err) => {
    setLink ("lost", "connection lost");
    console.error (err);
});
