// Kavel's page: shows what the native side holds and sends the user's actions to it. It keeps no state of its
// own: every value on screen is the last answer or event of the native side.
import { call, on } from "../__webview/bridge.js";
import { natives } from "./natives.js";
import { startLibrary } from "./library.js";
import { startPatchEditor } from "./patch.js";
import { startPlugins } from "./plugins.js";
import { panels } from "./panel-list.js";
import { withHarmony } from "./harmony.js";
import "./recorder.js";
import "./updates.js";
import "./capture.js";
import "./perform.js";
import "./fx-controls.js";
import "./deck.js";

const heartbeatMs = 3000; // well inside the native watchdog's 6.5 s

// One function per native, by the native side's own table: a misspelt name fails at once, not silently.
const native = Object.fromEntries (Object.keys (natives).map ((name) => [ name, (...args) => call (name, ...args) ]));

const $ = (id) => document.getElementById (id);
const query = new URLSearchParams (location.search);

function setTheme (theme) {
    document.documentElement.dataset.theme = theme === "light" ? "light" : "dark";
}

function setLink (state, text) {
    $("link").dataset.state = state;
    $("link").textContent = text;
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

function showPlaying (playing) {
    $("playState").textContent = playing ? "playing" : "stopped";
    $("play").setAttribute ("aria-pressed", String (playing));
}

function showTempo (bpm) {
    $("tempoValue").textContent = Math.round (bpm);
    if (document.activeElement !== $("tempo"))
        $("tempo").value = bpm;
}

// Telemetry: the levels and the transport as the engine reports them.
let telemetryCount = 0;
on ("telemetry", (t) => {
    ++telemetryCount;
    showPlaying (t.isPlaying);
    showTempo (t.bpm);
    $("beat").textContent = Number (t.beatPhase ?? 0).toFixed (2);
    $("cpu").textContent = Math.round (t.cpu ?? 0);
    $("cpuMeter").value = t.cpu ?? 0;
    showLevels (t.energies ?? {}, t.masters ?? {});
});
setInterval (() => {
    $("telemetryRate").textContent = telemetryCount;
    telemetryCount = 0;
}, 1000);

function showLevels (energies, masters) {
    const rows = [];
    for (const [id, meter] of Object.entries (masters))
        rows.push ([ `${id} L`, meter.l ], [ `${id} R`, meter.r ]);
    for (const [id, level] of Object.entries (energies))
        rows.push ([ id, level ]);
    const list = $("levels");
    if (list.children.length !== rows.length)
        list.replaceChildren (...rows.map (() => {
            const item = document.createElement ("li");
            item.append (document.createElement ("span"), document.createElement ("meter"));
            return item;
        }));
    rows.forEach (([ name, level ], i) => {
        const [ label, meter ] = list.children[i].children;
        label.textContent = name;
        meter.value = Math.max (0, Math.min (1, Number (level) || 0));
    });
}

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
$("tempo").addEventListener ("input", async (e) => showTempo (await native.setBpm (Number (e.target.value))));

// Each panel as a card of the page's grid, until the layout gives them their place beside the canvas.
function mountPanels (editor) {
    const grid = document.querySelector ("main.grid");
    return Promise.all (panels.map ((panel) => {
        const section = document.createElement ("section");
        section.className = panel.wide ? "card panel wide" : "card panel";
        section.id = `panel-${panel.id}`;
        const title = document.createElement ("h2");
        title.textContent = panel.title;
        section.append (title);
        grid.append (section);
        return panel.mount (section, native, { editor });
    }));
}

async function start () {
    setTheme (query.get ("osTheme"));
    await native.uiReady ();
    setLink ("alive", query.has ("recover") ? "reconnected" : "connected");
    const [ host, hardware, bpm ] = await Promise.all ([ native.getHostInfo (), native.getHardwareInfo (), native.setBpm () ]);
    showHostInfo (host);
    showHardware (hardware);
    showTempo (bpm);
    // The library stores and loads the patch with its harmony state.
    const editor = withHarmony (startPatchEditor (native, $("patch")), native);
    await Promise.all ([ showLibrary (), takePendingPatch (), editor.start (),
                         startPlugins (native, document.querySelector ("main")), mountPanels (editor) ]);
    await startLibrary (native, editor, $("patchLibrary"), showLibrary).reload ();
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
