// The audio deck's tracks on its card: the track list with each track's waveform and playhead from telemetry,
// the selected track's settings and knobs, loading a file (chooser, path, upload or drop), factory loops,
// retrigger, scrub, and one output port per track. Track settings live in the module record; the selected
// track is the record's "__selTrk" parameter, which the native side reads for the per-track knobs.
import { on } from "../__webview/bridge.js";
import { drawSoon } from "./frames.js";
import { extendEditor } from "./patch.js";
import { patchChanged } from "./host-state.js";
import { el } from "./dom.js";
import { knobDefaults, trackPorts } from "./module-table.js";

// The loops the native side synthesises by name.
const builtInLoops = [
    "felt-tape", "rain-field", "bowed-glass", "vinyl-perc", "cello-bow", "kalimba-dew", "tape-choir", "forest-wind",
    "glacier-harp", "analog-brass", "foley-clicks", "ocean-surf", "rhodes-chords", "nylon-arp", "dub-break", "afro-perc",
    "vocal-chops", "koto-phrase", "jazz-bass", "shoegaze-gtr", "buchla-plucks", "gamelan-bells", "shakuhachi-air",
    "vibes-jazz", "tabla-groove", "modular-blip", "organ-gospel", "synthwave-arp", "celesta-box", "string-quartet",
    "sub-reese", "radio-ghosts",
];
const factoryPrefix = "factory:";

// Every field a track record needs: the native reader takes an absent volume as 0, so nothing is left out.
function newTrack (id, source = {}) {
    return { id, sampleId : "felt-tape", name : "Felt Piano Tape.wav", mode : "warp", warpAlgo : "complex", volume : 0.8,
             pan : 0, pitchSt : 0, detuneCents : 0, stretch : 1, startNorm : 0, endNorm : 1, fade : 0.06, filter : 0.5,
             grainSize : 0.36, grainDensity : 0.48, grainSpray : 0.18, grainScan : 0.62, reversed : false, muted : false,
             solo : false, playing : true, ...source };
}

// The last load message of each deck, kept over the card's redraws.
const statuses = new Map ();

const tracksOf = (module) => Array.isArray (module.tracks) ? module.tracks : [];

function freeTrackId (module) {
    for (let n = 1;; ++n)
        if (! tracksOf (module).some ((t) => t.id === `t${n}`))
            return `t${n}`;
}

// The selected track as the native side will resolve it: rounded, then kept inside the list.
function selectedIndex (module) {
    const count = tracksOf (module).length;
    const chosen = Math.round (Number (module.params?.__selTrk ?? 0)) || 0;
    return Math.max (0, Math.min (count - 1, chosen));
}

const roundAway = (x) => Math.sign (x) * Math.round (Math.abs (x));

// The per-track knobs: the value 0..1 sent with "setParam", and the track field the native side makes of it.
const trackKnobs = [
    [ "trkVolume", "volume", (v) => v * 1.25, (t) => t.volume / 1.25 ],
    [ "trkPan", "pan", (v) => 2 * v - 1, (t) => (t.pan + 1) / 2 ],
    [ "trkPitch", "pitchSt", (v) => roundAway ((v - 0.5) * 48), (t) => t.pitchSt / 48 + 0.5 ],
    [ "trkDetune", "detuneCents", (v) => roundAway ((v - 0.5) * 200), (t) => t.detuneCents / 200 + 0.5 ],
    [ "trkStretch", "stretch", (v) => v <= 0.5 ? 0.25 + 1.5 * v : 1 + 2 * (v - 0.5),
      (t) => t.stretch <= 1 ? (t.stretch - 0.25) / 1.5 : (t.stretch - 1) / 2 + 0.5 ],
    [ "trkFade", "fade", (v) => v, (t) => t.fade ],
    [ "trkFilter", "filter", (v) => v, (t) => t.filter ],
    [ "grainSize", "grainSize", (v) => v, (t) => t.grainSize ],
    [ "grainDensity", "grainDensity", (v) => v, (t) => t.grainDensity ],
    [ "grainSpray", "grainSpray", (v) => v, (t) => t.grainSpray ],
    [ "grainScan", "grainScan", (v) => v, (t) => t.grainScan ],
];

function readBase64 (file) {
    return new Promise ((resolve, reject) => {
        const reader = new FileReader ();
        reader.onload = () => resolve (String (reader.result).replace (/^data:[^,]*,/, ""));
        reader.onerror = () => reject (reader.error);
        reader.readAsDataURL (file);
    });
}

function deckCard (module, api) {
    const { native } = api;
    const id = module.id;
    const tracks = tracksOf (module);
    const selected = selectedIndex (module);
    const status = el ("p", { className : "muted deck-status", textContent : statuses.get (id) ?? "", dataset : { deckStatus : id } });
    const say = (text) => {
        statuses.set (id, text);
        document.querySelectorAll (`[data-deck-status="${CSS.escape (id)}"]`).forEach ((p) => { p.textContent = text; });
    };

    // Changes to the track list go out with the whole patch, built from the record the native side holds.
    const changeTracks = (change) => api.update (id, (m) => ({ ...m, tracks : change (tracksOf (m)) }));
    const changeTrack = (trackId, fields) => changeTracks ((list) => list.map ((t) => t.id === trackId ? { ...t, ...fields } : t));
    const current = (trackId) => tracksOf (api.module (id) ?? module).find ((t) => t.id === trackId);

    // A track's audio that arrived through a native: the record names its file from now on.
    const adoptLoaded = (trackId, name, path) => {
        const fields = { sampleId : "custom", name };
        if (path)
            fields.filePath = path;
        return changeTrack (trackId, fields);
    };

    async function upload (trackId, file) {
        say (`loading ${file.name}…`);
        // The native side refuses a call larger than its cap (a sample of 64 MiB as Base64); so does the page.
        if (file.size > 64 * 1024 * 1024)
            return say (`${file.name} is too large to upload`);
        const loaded = await native.loadAudioFileBase64ForDeck (id, trackId, file.name, await readBase64 (file));
        if (loaded?.name === undefined)
            return say (`${file.name} could not be loaded`);
        await adoptLoaded (trackId, loaded.name, loaded.path);
        say (`${loaded.name} loaded`);
    }

    async function loadPath (trackId, path) {
        if (path === "")
            return;
        const name = await native.loadAudioPathIntoDeck (id, trackId, path);
        if (typeof name !== "string" || name === "")
            return say (`${path} could not be loaded`);
        await adoptLoaded (trackId, name, path);
        say (`${name} loaded`);
    }

    // A new source under a new id: a track that already holds audio keeps it whatever its record says.
    const replaceSource = (trackId, source) => {
        const index = tracks.findIndex ((t) => t.id === trackId);
        const fresh = freeTrackId (module);
        return changeTracks ((list) => list.map ((t, i) => i === index ? { ...t, filePath : "", ...source, id : fresh } : t));
    };

    async function addTracks (sources) {
        const ids = [];
        let probe = module;
        const added = sources.map ((source) => {
            const trackId = freeTrackId (probe);
            ids.push (trackId);
            probe = { ...probe, tracks : [ ...tracksOf (probe), { id : trackId } ] };
            return newTrack (trackId, source);
        });
        await changeTracks ((list) => [ ...list, ...added ]);
        return ids;
    }

    async function addFiles () {
        const files = await native.pickMultipleAudioFilesForDeck ();
        if (! Array.isArray (files) || files.length === 0)
            return;
        const ids = await addTracks (files.map ((f) => ({ sampleId : "custom", name : f.name })));
        for (const [ i, f ] of files.entries ())
            await loadPath (ids[i], f.path);
    }

    const removeTrack = (index) => api.update (id, (m) => {
        const list = tracksOf (m).filter ((_, i) => i !== index);
        const chosen = selectedIndex (m);
        return { ...m, tracks : list, params : { ...m.params, __selTrk : Math.max (0, chosen > index ? chosen - 1 : chosen) } };
    });

    async function select (index) {
        await native.setParam (id, "__selTrk", index);
        module.params = { ...module.params, __selTrk : index };
        patchChanged ("deck");
        api.redraw ();
    }

    function trackRow (track, index) {
        const wave = el ("canvas", { width : 220, height : 28, className : "deck-wave", title : "Click to jump",
                                     dataset : { wave : track.id } });
        wave.addEventListener ("click", (e) => {
            const box = wave.getBoundingClientRect ();
            native.scrubDeckTrack (id, track.id, Math.max (0, Math.min (1, (e.clientX - box.left) / box.width)));
        });
        const file = el ("input", { type : "file", accept : "audio/*,.wav,.aiff,.aif,.mp3,.flac,.ogg", hidden : true,
                                    dataset : { trackFile : track.id } });
        file.addEventListener ("change", () => file.files[0] && upload (track.id, file.files[0]));
        const pick = el ("input", { type : "radio", name : `deck-${id}-track`, checked : index === selected, title : "Select track",
                                    dataset : { selectTrack : track.id } });
        pick.addEventListener ("change", () => select (index));
        const retrigger = el ("button", { type : "button", className : "quiet", textContent : "↺", title : "Restart track",
                                          dataset : { retrigger : track.id } });
        retrigger.addEventListener ("click", () => native.retriggerDeckTrack (id, track.id));
        const upload_ = el ("button", { type : "button", className : "quiet", textContent : "…", title : "Load a file",
                                        dataset : { upload : track.id } });
        upload_.addEventListener ("click", () => file.click ());
        const remove = el ("button", { type : "button", className : "remove", textContent : "×", title : "Remove track",
                                       dataset : { removeTrack : track.id } });
        remove.addEventListener ("click", () => removeTrack (index));
        const row = el ("li", { dataset : { track : track.id }, className : index === selected ? "selected" : "" },
                        el ("label", { className : "deck-name" }, pick, document.createTextNode (` ${track.name || track.sampleId || track.id}`)),
                        wave, el ("span", { className : "deck-missing", dataset : { missing : track.id } }),
                        retrigger, upload_, file, remove);
        row.addEventListener ("dragover", (e) => e.preventDefault ());
        row.addEventListener ("drop", (e) => {
            e.preventDefault ();
            e.stopPropagation ();
            const dropped = e.dataTransfer?.files?.[0];
            if (dropped)
                upload (track.id, dropped);
        });
        return row;
    }

    function fieldChoice (track, field, values) {
        const select = el ("select", { title : field, dataset : { trackField : field } },
                           ...values.map ((v) => el ("option", { value : v, textContent : v })));
        select.value = values.includes (track[field]) ? track[field] : values[0];
        select.addEventListener ("change", () => changeTrack (track.id, { [field] : select.value }));
        return select;
    }

    function flag (track, field) {
        const box = el ("input", { type : "checkbox", checked : Boolean (track[field]), dataset : { trackFlag : field } });
        box.addEventListener ("change", () => changeTrack (track.id, { [field] : box.checked }));
        return el ("label", {}, box, document.createTextNode (` ${field}`));
    }

    function regionSlider (track, field) {
        const input = el ("input", { type : "range", min : 0, max : 1, step : 0.01, value : track[field] ?? (field === "endNorm" ? 1 : 0),
                                     dataset : { trackField : field } });
        input.addEventListener ("change", () => changeTrack (track.id, { [field] : Number (input.value) }));
        return el ("label", { className : "knob" }, el ("span", { textContent : field === "startNorm" ? "start" : "end" }), input,
                   el ("output", { textContent : Number (input.value).toFixed (2) }));
    }

    function knob (track, [ param, field, toField, fromTrack ]) {
        const value = Math.max (0, Math.min (1, Number (fromTrack (track)) || 0));
        const input = el ("input", { type : "range", min : 0, max : 1, step : 0.01, value, dataset : { trackParam : param } });
        const shown = el ("output", { textContent : Number (input.value).toFixed (2) });
        input.addEventListener ("input", async () => {
            const v = Number (input.value);
            shown.textContent = v.toFixed (2);
            await native.setParam (id, param, v);
            // The native side has set the selected track's field by the same rule; the next patch carries it.
            const held = current (track.id);
            if (held)
                held[field] = toField (v);
            const mod = api.module (id);
            if (mod)
                mod.params = { ...mod.params, [param] : v };
            patchChanged ("deck");
        });
        return el ("label", { className : "knob" }, el ("span", { textContent : param.replace (/^trk/, "").toLowerCase () }), input, shown);
    }

    function sourceControls (track) {
        const loop = el ("select", { title : "Built-in loop", dataset : { trackLoop : track.id } },
                         el ("option", { value : "", textContent : "built-in loop…" }),
                         ...builtInLoops.map ((name) => el ("option", { value : name, textContent : name })));
        if (track.sampleId !== "custom" && ! track.filePath)
            loop.value = builtInLoops.includes (track.sampleId) ? track.sampleId : "";
        loop.addEventListener ("change", () => loop.value && replaceSource (track.id, { sampleId : loop.value, name : loop.value }));

        const isFactory = (track.filePath ?? "").startsWith (factoryPrefix);
        const factory = el ("input", { placeholder : "factory file", title : "A file of the factory folder",
                                       value : isFactory ? track.filePath.slice (factoryPrefix.length) : "", dataset : { trackFactory : track.id } });
        factory.addEventListener ("change", () => {
            const name = factory.value.trim ();
            if (name !== "")
                replaceSource (track.id, { sampleId : "custom", name, filePath : factoryPrefix + name });
        });

        const path = el ("input", { placeholder : "file path", value : isFactory ? "" : track.filePath ?? "", dataset : { trackPath : track.id } });
        path.addEventListener ("change", () => loadPath (track.id, path.value.trim ()));
        const choose = el ("button", { type : "button", className : "quiet", textContent : "Choose…", dataset : { pickTrack : track.id } });
        choose.addEventListener ("click", async () => {
            const loaded = await native.pickAudioFileForDeck (id, track.id);
            if (loaded?.name !== undefined) {
                await adoptLoaded (track.id, loaded.name, loaded.path);
                say (`${loaded.name} loaded`);
            }
        });
        return [ el ("div", { className : "row deck-row" }, loop, factory), el ("div", { className : "row deck-row" }, path, choose) ];
    }

    const box = el ("div", { className : "deck", dataset : { deck : id } });
    const addLoop = el ("button", { type : "button", className : "quiet", textContent : "+ Track", dataset : { addTrack : id } });
    addLoop.addEventListener ("click", () => addTracks ([ {} ]));
    const addFilesButton = el ("button", { type : "button", className : "quiet", textContent : "+ Files…", dataset : { addFiles : id } });
    addFilesButton.addEventListener ("click", () => addFiles ());
    const all = el ("button", { type : "button", className : "quiet", textContent : "↺ All", title : "Restart every track",
                                dataset : { retriggerAll : id } });
    all.addEventListener ("click", () => native.retriggerDeckTrack (id, ""));
    // Deck-wide fields of the record: the mode a track without its own takes, and per-track stereo positions.
    const deckMode = el ("select", { title : "Mode of tracks without their own", dataset : { deckField : "deckMode" } },
                         ...[ "warp", "loop", "grain", "oneshot" ].map ((value) => el ("option", { value, textContent : `default mode: ${value}` })));
    // Empty and unknown modes play as warp.
    deckMode.value = [ "loop", "grain", "oneshot" ].includes (module.deckMode) ? module.deckMode : "warp";
    deckMode.addEventListener ("change", () => api.update (id, (m) => ({ ...m, deckMode : deckMode.value })));
    const perTrack = el ("input", { type : "checkbox", checked : module.spatialPerTrack !== false, dataset : { deckFlag : "spatialPerTrack" } });
    perTrack.addEventListener ("change", () => api.update (id, (m) => ({ ...m, spatialPerTrack : perTrack.checked })));
    box.append (el ("div", { className : "row deck-row" }, addLoop, addFilesButton, all),
                el ("div", { className : "row deck-row" }, deckMode,
                    el ("label", { title : "Each track keeps its own place in the stereo field" }, perTrack,
                        document.createTextNode (" per-track space"))),
                el ("ol", { className : "plain deck-tracks" }, ...tracks.map (trackRow)));
    const track = tracks[selected];
    if (track)
        box.append (el ("div", { className : "deck-track", dataset : { selectedTrack : track.id } },
                        ...sourceControls (track),
                        el ("div", { className : "row deck-row" }, fieldChoice (track, "mode", [ "warp", "loop", "grain", "oneshot" ]),
                            fieldChoice (track, "warpAlgo", [ "complex", "beats", "tones" ])),
                        el ("div", { className : "row deck-row" }, ...[ "playing", "reversed", "muted", "solo" ].map ((f) => flag (track, f))),
                        regionSlider (track, "startNorm"), regionSlider (track, "endNorm"),
                        ...trackKnobs.map ((k) => knob (track, k))));
    box.append (status);

    // A file dropped on the card but not on a track becomes a new track.
    box.addEventListener ("dragover", (e) => e.preventDefault ());
    box.addEventListener ("drop", async (e) => {
        e.preventDefault ();
        const dropped = e.dataTransfer?.files?.[0];
        if (! dropped)
            return;
        const [ trackId ] = await addTracks ([ { sampleId : "custom", name : dropped.name } ]);
        await upload (trackId, dropped);
    });
    return box;
}

// The waveform, playhead and grains of every deck track, as telemetry reports them.
function drawTrack (canvas, state) {
    const g = canvas.getContext ("2d");
    const { width, height } = canvas;
    const style = getComputedStyle (canvas);
    g.clearRect (0, 0, width, height);
    const peaks = Array.isArray (state.peaks) ? state.peaks : [];
    g.fillStyle = style.getPropertyValue ("--muted") || "#888";
    peaks.forEach ((p, i) => {
        const h = Math.max (1, p * height);
        g.fillRect (i * width / peaks.length, (height - h) / 2, Math.max (1, width / peaks.length), h);
    });
    g.fillStyle = "#e0a84e";
    for (const grain of state.grains ?? [])
        g.fillRect (grain * width, height - 4, 2, 4);
    g.fillStyle = style.getPropertyValue ("--accent") || "#4ea8e0";
    g.fillRect (Math.max (0, Math.min (1, Number (state.playhead) || 0)) * (width - 2), 0, 2, height);
}

// The tracks' pictures are drawn in the page's paced frame, from the latest report for each.
const tracksToDraw = new Map ();
const drawnTracks = new WeakMap (); // canvas → what it shows now
function drawTracks () {
    for (const [ canvas, state ] of tracksToDraw)
        if (canvas.isConnected)
            drawTrack (canvas, state);
    tracksToDraw.clear ();
}

on ("telemetry", (t) => {
    for (const [ moduleId, deck ] of Object.entries (t.decks ?? {})) {
        const card = document.querySelector (`[data-deck="${CSS.escape (moduleId)}"]`);
        if (! card)
            continue;
        for (const [ trackId, state ] of Object.entries (deck ?? {})) {
            const canvas = card.querySelector (`[data-wave="${CSS.escape (trackId)}"]`);
            // Redrawn only when its picture would change: a stopped deck asks for no frames.
            const picture = canvas && `${Number (state.playhead ?? 0).toFixed (4)}|${state.grains ?? ""}|${state.peaks ?? ""}|${document.documentElement.dataset.theme}`;
            if (canvas && drawnTracks.get (canvas) !== picture) {
                drawnTracks.set (canvas, picture);
                canvas.dataset.playhead = Number (state.playhead ?? 0).toFixed (4);
                canvas.dataset.peak = Math.max (0, ...(state.peaks ?? [])).toFixed (3);
                tracksToDraw.set (canvas, state);
                drawSoon (drawTracks);
            }
            const missing = card.querySelector (`[data-missing="${CSS.escape (trackId)}"]`);
            if (missing && missing.textContent !== (state.missing ? "missing" : ""))
                missing.textContent = state.missing ? "missing" : "";
        }
    }
});

extendEditor ({
    cardPart : (module, api) => module.type === "player" ? deckCard (module, api) : null,
    // Track N's own output: a cable from it takes the track out of the deck's mix.
    ports : (module) => module.type !== "player" ? [] : trackPorts (module.type).slice (0, tracksOf (module).length),
    fresh : { player : () => ({ tracks : [ newTrack ("t1") ], params : { ...knobDefaults ("player"), __selTrk : 0 } }) },
});
