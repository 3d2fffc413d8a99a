// The harmony panel: the progression as chord symbols on a timeline of its slots (widths to scale, the playing
// slot lit from telemetry), generation, mutation and per-slot editing, the settings of "harmonyUpdateConfig",
// and a chord picker for "setChord" while no harmony module plays. Every answer of a harmony native is the
// whole state, and every answer redraws the panel from it.
import { on } from "../__webview/bridge.js";
import { chordQualities, moods, noteNames } from "./natives.js";
import { el } from "./dom.js";

const scales = [ "From the mood", "Major", "Minor", "Dorian", "Phrygian", "Lydian" ];
const phrasings = [ "Even", "Pushed", "Flowing", "Syncopated" ];
const playStyles = [ "Block", "Strum", "Arpeggio", "Pulse", "Pad", "Broken" ];
const arpPatterns = [ "Up", "Down", "Up-down", "Random", "Chord", "Pinky", "Thumb" ];
const bassStyles = [ "Off", "Roots", "Walking", "Octaves" ];
const toplines = [ "Off", "Sparse", "Melodic", "Busy" ];
const energyArcs = [ "Flat", "Rise", "Fall", "Wave", "Peak" ];
const stems = [ "All", "Chords", "Bass", "Top line" ];

// The settings as the state names them: key, label, kind and choices or range.
const settings = [
    [ "keyPc", "Key", "choice", noteNames.sharps ],
    [ "scaleIdx", "Scale", "choice", scales ],
    [ "moodIdx", "Mood", "choice", moods ],
    [ "lengthBars", "Bars", "int", [ 1, 16 ] ],
    [ "phrasingIdx", "Phrasing", "choice", phrasings ],
    [ "spice", "Spice", "number" ],
    [ "spread", "Spread", "number" ],
    [ "playStyleIdx", "Play style", "choice", playStyles ],
    [ "arpPatternIdx", "Arpeggio", "choice", arpPatterns ],
    [ "bassStyleIdx", "Bass", "choice", bassStyles ],
    [ "toplineIdx", "Top line", "choice", toplines ],
    [ "energyArcIdx", "Energy arc", "choice", energyArcs ],
    [ "stemIdx", "Main output", "choice", stems ],
    [ "motion", "Motion", "number" ],
    [ "feel", "Feel", "number" ],
    [ "octaveShift", "Octave", "int", [ -2, 2 ] ],
    [ "autoCycle", "Play with transport", "bool" ],
    [ "muted", "Muted", "bool" ],
];

const options = (names, offset = 0) => names.map ((name, i) => el ("option", { value : String (i + offset), textContent : name }));

function mount (root, native, { editor } = {}) {
    const status = el ("p", { className : "muted harmony-status", role : "status" });
    const timeline = el ("div", { className : "harmony-timeline", dataset : { harmonyTimeline : "" } });
    const keepLocked = el ("input", { type : "checkbox", checked : true, dataset : { harmonyKeepLocked : "" } });
    const generate = el ("button", { type : "button", textContent : "Generate", dataset : { harmonyGenerate : "" } });
    const mutate = el ("button", { type : "button", textContent : "Mutate", dataset : { harmonyMutate : "" } });
    const editBox = el ("div", { className : "row harmony-edit", hidden : true });
    const configBox = el ("div", { className : "harmony-config" });
    const pickerBox = el ("div", { className : "row harmony-picker" });
    let state = null;
    let editing = -1;

    // Runs one action; a failure's text is shown beside the control the user used.
    const act = (where, body) => async (...args) => {
        where.textContent = "";
        try {
            await body (...args);
            // The host's copy of the patch carries the progression.
            window.dispatchEvent (new CustomEvent ("kavel:patch-changed", { detail : { reason : "harmony-edit" } }));
        } catch (err) {
            where.textContent = String (err?.message ?? err);
            where.dataset.error = "true";
        }
    };

    let answers = 0;
    const show = (answer) => {
        state = answer && typeof answer === "object" && Array.isArray (answer.chords) ? answer : null;
        draw ();
        timeline.dataset.answers = String (++answers); // what a watcher waits for
        return state;
    };

    const refresh = () => native.harmonyGetState ().then (show);

    const flats = () => {
        // The engine names every chord with its own spelling; the root choices follow it.
        const named = state?.chords?.find ((c) => /^[A-G]b/.test (c.name));
        return named ? noteNames.flats : noteNames.sharps;
    };

    function slotView (chord, total) {
        const i = chord.slotIndex;
        const button = (text, title, action, data) => {
            const b = el ("button", { type : "button", className : "quiet", textContent : text, title, dataset : { [data] : String (i) } });
            b.addEventListener ("click", act (status, action));
            return b;
        };
        const lock = button (chord.locked ? "🔒" : "🔓", chord.locked ? "Unlock" : "Lock", async () => show (await native.harmonyToggleLock (i)), "harmonyLock");
        lock.setAttribute ("aria-pressed", String (Boolean (chord.locked)));
        const slot = el ("div", { className : "harmony-slot", dataset : { slot : String (i), locked : String (Boolean (chord.locked)) } },
                         el ("strong", { className : "symbol", textContent : chord.name }),
                         el ("div", { className : "slot-actions" },
                             button ("▶", "Audition", async () => show (await native.harmonyAuditionSlot (i)), "harmonyAudition"),
                             button ("⟳", "Reroll", async () => show (await native.harmonyRerollSlot (i)), "harmonyReroll"),
                             lock,
                             button ("✎", "Edit", async () => { editing = editing === i ? -1 : i; draw (); }, "harmonyEdit"),
                             button ("×", "Delete", async () => show (await native.harmonyDeleteSlot (i)), "harmonyDelete")));
        slot.style.flexGrow = String (Math.max (0.01, Number (chord.durationBeats) || 0));
        slot.style.flexBasis = "0";
        slot.title = `${chord.name}: beats ${Number (chord.startBeat).toFixed (1)} to ${(Number (chord.startBeat) + Number (chord.durationBeats)).toFixed (1)} of ${total}`;
        if (i === state.activeSlot)
            slot.classList.add ("playing");
        return slot;
    }

    // Root, quality and bass of one slot, sent with "harmonyEditSlot".
    function drawEditor () {
        const chord = state?.chords?.[editing];
        editBox.hidden = !chord;
        if (!chord)
            return editBox.replaceChildren ();
        const names = flats ();
        const root = el ("select", { title : "Root", dataset : { harmonyEditRoot : "" } }, ...options (names));
        const quality = el ("select", { title : "Quality", dataset : { harmonyEditQuality : "" } }, ...options (chordQualities.map ((q) => q.name)));
        const bass = el ("select", { title : "Bass", dataset : { harmonyEditBass : "" } },
                         el ("option", { value : "-1", textContent : "bass on the root" }), ...options (names.map ((n) => `bass ${n}`)));
        root.value = String (chord.rootPc);
        quality.value = String (chord.qualityIdx);
        bass.value = chord.bassPc === chord.rootPc ? "-1" : String (chord.bassPc);
        const apply = el ("button", { type : "button", textContent : "Apply", dataset : { harmonyEditApply : "" } });
        apply.addEventListener ("click", act (status, async () => {
            const slot = editing;
            editing = -1;
            show (await native.harmonyEditSlot (slot, Number (root.value), Number (quality.value), Number (bass.value)));
        }));
        editBox.replaceChildren (el ("span", { textContent : `Slot ${editing + 1}` }), root, quality, bass, apply);
    }

    // One control per setting; a change sends that key alone and redraws from the answer.
    const controls = new Map ();
    for (const [ key, label, kind, extra ] of settings) {
        let input;
        if (kind === "choice")
            input = el ("select", {}, ...options (extra));
        else if (kind === "int")
            input = el ("input", { type : "number", min : extra[0], max : extra[1], step : 1 });
        else if (kind === "number")
            input = el ("input", { type : "range", min : 0, max : 1, step : 0.01 });
        else
            input = el ("input", { type : "checkbox" });
        input.dataset.harmonyConfig = key;
        const value = () => kind === "bool" ? input.checked : Number (input.value);
        input.addEventListener ("change", act (status, async () => {
            if (kind !== "bool" && !Number.isFinite (value ()))
                return draw ();
            show (await native.harmonyUpdateConfig ({ [key] : value () }, true));
        }));
        controls.set (key, input);
        configBox.append (el ("label", { className : "row" }, el ("span", { textContent : label }), input));
    }

    // The chord of the transport while no harmony module plays: "setChord" with the engine's own tables.
    const pickRoot = el ("select", { title : "Chord root", dataset : { chordPickerRoot : "" } }, ...options (noteNames.sharps));
    const pickQuality = el ("select", { title : "Chord quality", dataset : { chordPickerQuality : "" } }, ...options (chordQualities.map ((q) => q.name)));
    const pickSet = el ("button", { type : "button", textContent : "Set chord", dataset : { chordPickerSet : "" } });
    const pickStatus = el ("span", { className : "muted" });
    pickSet.addEventListener ("click", act (pickStatus, async () => {
        const rootPc = Number (pickRoot.value), q = chordQualities[Number (pickQuality.value)];
        const name = `${noteNames.sharps[rootPc]}${q.suffix}`;
        await native.setChord ({ rootPc, root : rootPc + 48, quality : q.name, name, intervals : q.intervals });
        pickStatus.textContent = `Chord ${name}`;
    }));
    pickerBox.append (el ("span", { textContent : "Chord" }), pickRoot, pickQuality, pickSet, pickStatus);

    const harmonyPlays = () => (editor?.patch?.modules ?? []).some ((m) => m.type === "harmony");

    function draw () {
        const has = state !== null;
        generate.disabled = mutate.disabled = !has;
        pickerBox.hidden = harmonyPlays ();
        if (!has) {
            timeline.replaceChildren (el ("p", { className : "muted", textContent : "The engine has no harmony module." }));
            editBox.hidden = true;
            return;
        }
        const total = Number (state.totalBeats) || state.chords.reduce ((n, c) => n + Number (c.durationBeats), 0);
        timeline.replaceChildren (...state.chords.map ((c) => slotView (c, total)));
        timeline.dataset.totalBeats = String (total);
        // Every control shows what the engine holds, the one just changed too (the engine clamps).
        for (const [ key, input ] of controls) {
            if (input.type === "checkbox")
                input.checked = Boolean (state[key]);
            else if (state[key] !== undefined)
                input.value = String (state[key]);
        }
        drawEditor ();
    }

    generate.addEventListener ("click", act (status, async () => show (await native.harmonyGenerate (keepLocked.checked))));
    mutate.addEventListener ("click", act (status, async () => show (await native.harmonyMutate ())));

    on ("telemetry", (t) => {
        const active = t?.harmony?.activeSlot;
        if (state === null || active === undefined || active === state.activeSlot)
            return;
        state.activeSlot = active;
        for (const slot of timeline.querySelectorAll (".harmony-slot"))
            slot.classList.toggle ("playing", Number (slot.dataset.slot) === active);
    });
    window.addEventListener ("kavel:patch-changed", (e) => {
        if (e.detail?.reason === "sync" || e.detail?.reason === "harmony")
            refresh ().catch ((err) => { status.textContent = String (err?.message ?? err); });
    });

    root.append (el ("div", { className : "row" }, generate, el ("label", {}, keepLocked, document.createTextNode (" keep locked")), mutate),
                 timeline, editBox, status, el ("details", {}, el ("summary", { textContent : "Settings" }), configBox), pickerBox);
    draw ();
    return refresh ().catch ((err) => { status.textContent = String (err?.message ?? err); });
}

export const harmonyPanel = { id : "harmony", title : "Harmony", mount, wide : true };
