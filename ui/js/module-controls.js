// Each module's own controls on its panel, for the record fields the page writes: choosers for modes and
// shapes, switches, the octave shift, the step sequencer's grid, the drum machine's pattern, the Euclidean
// lanes, the mixer's strips, the MIDI input's device and channel, playing buttons, and the custom DSP
// module's script editor. Every change goes out as a new record through api.update.
import { el } from "./dom.js";
import { fxKnobs, choosers, fieldDefaults, switches, trueByDefault, octaveTypes, envelopeTypes, padVoices, euclidLaneDefaults, newSeqStep } from "./module-table.js";

export const scriptHeader = {
    defaultScript : "// @name Custom Module\n// @subtitle Stereo Audio FX\n// @type fx\n// @param p1 \"TONE\" 65%\n"
                    + "// @param p2 \"DRIVE\" 25%\n// @param p3 \"SPACE\" 40%\n// @param p4 \"MIX\" 100%\n\n"
                    + "wL = lp(sat(inL, 1.0 + p2 * 4.0), 0.15 + p1 * 0.82, 0.22);\n"
                    + "wR = lp(sat(inR, 1.0 + p2 * 4.0), 0.15 + p1 * 0.82, 0.22);\n\n"
                    + "dL = delay(wL, 180.0 + p3 * 360.0, p3 * 0.55);\n"
                    + "dR = delay(wR, 240.0 + p3 * 360.0, p3 * 0.55);\n\n"
                    + "outL = lerp(inL, wL + dL * p3 * 0.65, p4);\n"
                    + "outR = lerp(inR, wR + dR * p3 * 0.65, p4);\n",
};

const flagOf = (module, field) => module[field] ?? trueByDefault.has (field);

function chooser (module, api, [ field, label, values ], current = module[field] ?? fieldDefaults[field]) {
    const select = el ("select", { title : label, dataset : { field } });
    select.append (...values.map ((v) => el ("option", { value : String (v), textContent : String (v) })));
    const known = values.map (String).includes (String (current));
    select.value = known ? String (current) : String (values[0]);
    const numeric = typeof values[0] === "number";
    select.addEventListener ("change", () => api.update (module.id, (m) => ({ ...m, [field] : numeric ? Number (select.value) : select.value })));
    return el ("label", { className : "field" }, el ("span", { textContent : label }), select);
}

function switchBox (module, api, [ field, label ]) {
    const box = el ("input", { type : "checkbox", checked : flagOf (module, field), dataset : { field } });
    box.addEventListener ("change", () => api.update (module.id, (m) => ({ ...m, [field] : box.checked })));
    return el ("label", { className : "field switch" }, box, el ("span", { textContent : label }));
}

function numberField (label, value, min, max, step, onChange, dataset = {}) {
    const input = el ("input", { type : "number", min, max, step, value : String (value), dataset });
    input.addEventListener ("change", () => {
        const v = Math.max (min, Math.min (max, Number (input.value)));
        if (Number.isFinite (v))
            onChange (v);
    });
    return el ("label", { className : "field" }, el ("span", { textContent : label }), input);
}

function octave (module, api) {
    const shift = Number (module.octaveShift ?? 0);
    const down = el ("button", { type : "button", textContent : "−", title : "Octave down", dataset : { octave : "down" } });
    const up = el ("button", { type : "button", textContent : "+", title : "Octave up", dataset : { octave : "up" } });
    const set = (d) => api.update (module.id, (m) => ({ ...m, octaveShift : Math.max (-2, Math.min (2, Number (m.octaveShift ?? 0) + d)) }));
    down.addEventListener ("click", () => set (-1));
    up.addEventListener ("click", () => set (1));
    return el ("span", { className : "field octave" }, el ("span", { textContent : "oct" }), down,
               el ("output", { textContent : shift > 0 ? `+${shift}` : String (shift), dataset : { octaveValue : module.id } }), up);
}

// A value cell of a grid: vertical drag, the wheel or the arrow keys step it between min and max.
function stepper (value, min, max, step, format, onChange, dataset) {
    const cell = el ("button", { type : "button", className : "cell", textContent : format (value), dataset });
    let v = value;
    const set = (next) => {
        next = Math.max (min, Math.min (max, Math.round (next * 1000) / 1000));
        if (next !== v) {
            v = Number (next.toFixed (3));
            cell.textContent = format (v);
            return true;
        }
        return false;
    };
    cell.addEventListener ("keydown", (e) => {
        const d = { ArrowUp : step, ArrowDown : -step }[e.key];
        if (d === undefined)
            return;
        e.preventDefault ();
        e.stopPropagation ();
        if (set (v + d))
            onChange (v);
    });
    cell.addEventListener ("wheel", (e) => {
        e.preventDefault ();
        e.stopPropagation ();
        if (set (v - Math.sign (e.deltaY) * step))
            onChange (v);
    }, { passive : false });
    cell.addEventListener ("pointerdown", (e) => {
        e.stopPropagation ();
        const sy = e.clientY, start = v;
        cell.setPointerCapture?.(e.pointerId);
        const move = (ev) => set (start + Math.round ((sy - ev.clientY) / 6) * step);
        const up = () => {
            cell.removeEventListener ("pointermove", move);
            cell.removeEventListener ("pointerup", up);
            if (v !== start)
                onChange (v);
        };
        cell.addEventListener ("pointermove", move);
        cell.addEventListener ("pointerup", up);
    });
    return cell;
}

function stepGrid (module, api) {
    const steps = Array.isArray (module.seqSteps) && module.seqSteps.length > 0 ? module.seqSteps : Array.from ({ length : 16 }, newSeqStep);
    const length = Number (module.seqLength ?? 16);
    const change = (i, field, value) => api.update (module.id, (m) => {
        const list = (Array.isArray (m.seqSteps) && m.seqSteps.length > 0 ? m.seqSteps : Array.from ({ length : 16 }, newSeqStep)).map ((s) => ({ ...s }));
        list[i] = { ...list[i], [field] : value };
        return { ...m, seqSteps : list };
    });
    const rows = [
        [ "on", (s, i) => {
            const b = el ("button", { type : "button", className : "cell gate", textContent : "", dataset : { step : i, stepField : "active" } });
            b.setAttribute ("aria-pressed", String (s.active !== false));
            b.addEventListener ("click", () => change (i, "active", s.active === false));
            return b;
        } ],
        [ "note", (s, i) => stepper (Number (s.offset ?? 0), -12, 12, 1, (v) => (v > 0 ? `+${v}` : String (v)), (v) => change (i, "offset", v),
                                     { step : i, stepField : "offset" }) ],
        [ "vel", (s, i) => stepper (Number (s.velocity ?? 0.82), 0.1, 1, 0.05, (v) => String (Math.round (v * 100)), (v) => change (i, "velocity", v),
                                    { step : i, stepField : "velocity" }) ],
        [ "gate", (s, i) => stepper (Number (s.gate ?? 0.72), 0.12, 1, 0.04, (v) => String (Math.round (v * 100)), (v) => change (i, "gate", v),
                                     { step : i, stepField : "gate" }) ],
        [ "ratch", (s, i) => stepper (Number (s.ratchet ?? 1), 1, 4, 1, String, (v) => change (i, "ratchet", v),
                                      { step : i, stepField : "ratchet" }) ],
    ];
    const grid = el ("div", { className : "step-grid", dataset : { steps : module.id } });
    for (const [ name, make ] of rows) {
        grid.append (el ("span", { className : "row-name", textContent : name }));
        steps.slice (0, 16).forEach ((s, i) => {
            const cell = make (s, i);
            cell.classList.toggle ("beyond", i >= length);
            cell.dataset.column = String (i);
            grid.append (cell);
        });
    }
    return grid;
}

function drumGrid (module, api) {
    const pads = Array.isArray (module.drumPads) ? module.drumPads : [];
    const length = Number (module.drumLengthSteps ?? 16);
    const page = Math.max (0, Math.min (length / 16 - 1, Number (module.__drumPage ?? 0)));
    const changePad = (p, change) => api.update (module.id, (m) => ({ ...m, drumPads : m.drumPads.map ((pad, i) => i === p ? change (pad) : pad) }));
    const grid = el ("div", { className : "drum-grid", dataset : { pattern : module.id } });
    pads.forEach ((pad, p) => {
        const name = el ("select", { className : "pad-name", title : pad.sampleName || "voice", dataset : { padVoice : p } });
        name.append (...padVoices.map ((v) => el ("option", { value : v, textContent : v })));
        name.value = padVoices.includes (pad.voiceType) ? pad.voiceType : padVoices[p] ?? "kick";
        name.addEventListener ("change", () => changePad (p, (x) => ({ ...x, voiceType : name.value })));
        const hit = el ("button", { type : "button", className : "cell hit", textContent : "▶", title : "Play the pad", dataset : { padHit : p } });
        hit.addEventListener ("click", () => api.native.triggerDrumPad (module.id, p));
        const mute = el ("button", { type : "button", className : "cell", textContent : "M", title : "Mute the pad", dataset : { padMute : p } });
        mute.setAttribute ("aria-pressed", String (Boolean (pad.muted)));
        mute.addEventListener ("click", () => changePad (p, (x) => ({ ...x, muted : !x.muted })));
        grid.append (name, hit, mute);
        for (let s = page * 16; s < page * 16 + 16; ++s) {
            const value = Number (pad.steps?.[s] ?? 0);
            const cell = el ("button", { type : "button", className : `cell hit-${value}`, title : "Click: hit, accent, off",
                                         dataset : { pad : p, padStep : s, column : s % 16 } });
            cell.addEventListener ("click", () => changePad (p, (x) => {
                const stepsNow = Array.from ({ length : 64 }, (_, j) => Number (x.steps?.[j] ?? 0));
                stepsNow[s] = (stepsNow[s] + 1) % 3;
                return { ...x, steps : stepsNow };
            }));
            grid.append (cell);
        }
    });
    const pages = el ("div", { className : "row drum-pages" });
    for (let i = 0; i < length / 16; ++i) {
        const b = el ("button", { type : "button", className : "cell", textContent : `${i * 16 + 1}–${i * 16 + 16}`, dataset : { drumPage : i } });
        b.setAttribute ("aria-pressed", String (i === page));
        b.addEventListener ("click", () => api.update (module.id, (m) => ({ ...m, __drumPage : i })));
        pages.append (b);
    }
    return [ pages, grid ];
}

function euclidLanes (module, api) {
    const lanes = Array.isArray (module.euclidLanes) && module.euclidLanes.length === 3 ? module.euclidLanes : euclidLaneDefaults;
    const change = (i, field, value) => api.update (module.id, (m) => {
        const list = (Array.isArray (m.euclidLanes) && m.euclidLanes.length === 3 ? m.euclidLanes : euclidLaneDefaults).map ((l) => ({ ...l }));
        list[i][field] = value;
        if (field === "steps")
            list[i].hits = Math.min (list[i].hits, value);
        return { ...m, euclidLanes : list };
    });
    return el ("div", { className : "lanes" }, ...lanes.map ((lane, i) => {
        const mute = el ("button", { type : "button", className : "cell", textContent : "M", title : "Mute the lane", dataset : { laneMute : i } });
        mute.setAttribute ("aria-pressed", String (Boolean (lane.muted)));
        mute.addEventListener ("click", () => change (i, "muted", !lane.muted));
        return el ("div", { className : "lane", dataset : { lane : i } },
                   el ("canvas", { className : "ring", width : 48, height : 48, dataset : { ring : `${module.id}:${i}` } }),
                   numberField ("steps", lane.steps, 2, 16, 1, (v) => change (i, "steps", v), { laneField : "steps" }),
                   numberField ("hits", lane.hits, 0, lane.steps, 1, (v) => change (i, "hits", v), { laneField : "hits" }),
                   numberField ("rot", lane.rot, 0, 15, 1, (v) => change (i, "rot", v), { laneField : "rot" }),
                   numberField ("div", lane.divIdx, 0, 2, 1, (v) => change (i, "divIdx", v), { laneField : "divIdx" }),
                   numberField ("note", lane.note, -24, 24, 1, (v) => change (i, "note", v), { laneField : "note" }),
                   mute);
    }));
}

function mixerStrips (module, api) {
    const channels = Array.isArray (module.mixerChannels) && module.mixerChannels.length === 4
        ? module.mixerChannels : [ 0, 1, 2, 3 ].map (() => ({ gain : 0.8, pan : 0, muted : false, solo : false }));
    const change = (i, field, value) => api.update (module.id, (m) => {
        const list = channels.map ((c) => ({ ...c }));
        list[i][field] = value;
        return { ...m, mixerChannels : list };
    });
    return el ("div", { className : "strips" }, ...channels.map ((ch, i) => {
        const toggle = (field, text) => {
            const b = el ("button", { type : "button", className : "cell", textContent : text, dataset : { stripToggle : field } });
            b.setAttribute ("aria-pressed", String (Boolean (ch[field])));
            b.addEventListener ("click", () => change (i, field, !ch[field]));
            return b;
        };
        const pan = el ("input", { type : "range", min : -1, max : 1, step : 0.05, value : String (ch.pan ?? 0), title : "pan", dataset : { stripPan : i } });
        pan.addEventListener ("change", () => change (i, "pan", Number (pan.value)));
        return el ("div", { className : "strip", dataset : { strip : i } },
                   el ("span", { textContent : `ch${i + 1}` }),
                   el ("canvas", { className : "strip-meter", width : 8, height : 40, dataset : { stripMeter : `${module.id}:${i}` } }),
                   pan, toggle ("muted", "M"), toggle ("solo", "S"));
    }));
}

let midiInputs = null; // the hardware inputs, asked once
function midiIn (module, api) {
    const device = el ("select", { title : "MIDI device", dataset : { field : "midiDeviceId" } });
    const fill = (inputs) => {
        device.replaceChildren (el ("option", { value : "all", textContent : "all devices" }),
                                ...inputs.map ((i) => el ("option", { value : i.id, textContent : i.name })));
        const current = module.midiDeviceId ?? "all";
        if (current !== "all" && !inputs.some ((i) => i.id === current))
            device.append (el ("option", { value : current, textContent : `${current} (absent)` }));
        device.value = current;
    };
    fill (midiInputs ?? []);
    if (midiInputs === null)
        Promise.resolve (api.native.getHardwareInfo ()).then ((info) => {
            midiInputs = Array.isArray (info?.midiInputs) ? info.midiInputs : [];
            fill (midiInputs);
        }).catch (() => {});
    device.addEventListener ("change", () => api.update (module.id, (m) => ({ ...m, midiDeviceId : device.value })));
    const channel = el ("select", { title : "MIDI channel", dataset : { field : "midiChannel" } });
    channel.append (el ("option", { value : "0", textContent : "any" }),
                    ...Array.from ({ length : 16 }, (_, i) => el ("option", { value : String (i + 1), textContent : String (i + 1) })));
    channel.value = String (module.midiChannel ?? 0);
    channel.addEventListener ("change", () => api.update (module.id, (m) => ({ ...m, midiChannel : Number (channel.value) })));
    return [ el ("label", { className : "field" }, el ("span", { textContent : "device" }), device),
             el ("label", { className : "field" }, el ("span", { textContent : "channel" }), channel) ];
}

// The script editor keeps unsaved text over redraws; the record takes a script once it compiles.
const drafts = new Map ();
const attempts = new Map (); // module id → { code, answer } of the last compile the user asked for
function scriptEditor (module, api) {
    const id = module.id;
    const code = module.customDspCode || scriptHeader.defaultScript;
    const info = api.scripts.get (id);
    if (!info || info.code !== code) // the header's name and knobs, from a check that runs nothing
        Promise.resolve (api.native.compileCustomDsp ("", code)).then ((r) => {
            if (r && typeof r === "object" && api.module (id)?.customDspCode === module.customDspCode)
                api.setScriptInfo (id, { ...r, code });
        }).catch (() => {});
    const text = el ("textarea", { spellcheck : false, value : drafts.get (id) ?? code, dataset : { script : id } });
    text.wrap = "off";
    const gutter = el ("div", { className : "gutter", ariaHidden : "true" });
    const attempt = attempts.get (id);
    const shown = attempt && attempt.code === (drafts.get (id) ?? code) ? attempt.answer : info;
    const errorLine = shown && !shown.ok ? Number (shown.errorLine) : 0;
    const numbers = () => {
        const count = text.value.split ("\n").length;
        gutter.replaceChildren (...Array.from ({ length : count }, (_, i) =>
            el ("span", { className : i + 1 === errorLine ? "error" : "", textContent : String (i + 1) })));
        gutter.scrollTop = text.scrollTop;
    };
    text.addEventListener ("input", () => { drafts.set (id, text.value); numbers (); });
    text.addEventListener ("scroll", () => { gutter.scrollTop = text.scrollTop; });
    const result = el ("p", { className : "script-result", dataset : { ok : String (shown ? Boolean (shown.ok) : true), scriptResult : id } });
    if (shown && !shown.ok)
        result.textContent = `line ${shown.errorLine}: ${shown.error}`;
    else if (shown?.ok)
        result.textContent = `${shown.instructionCount} instructions${shown.heavyWarning ? " (heavy)" : ""}`;
    const compile = async () => {
        const source = text.value;
        const r = await api.native.compileCustomDsp (id, source);
        attempts.set (id, { code : source, answer : r ?? { ok : false, error : "no answer", errorLine : 0 } });
        if (r?.ok) {
            drafts.delete (id);
            api.scripts.set (id, { ...r, code : source });
            await api.update (id, (m) => ({ ...m, customDspCode : source }));
        } else {
            drafts.set (id, source);
            api.redrawModule (id);
        }
    };
    text.addEventListener ("keydown", (e) => {
        e.stopPropagation (); // typing plays no notes
        if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault ();
            compile ();
        } else if (e.key === "Tab") {
            e.preventDefault ();
            text.setRangeText ("    ", text.selectionStart, text.selectionEnd, "end");
            text.dispatchEvent (new Event ("input"));
        }
    });
    const button = el ("button", { type : "button", textContent : "Compile", title : "Compile (Ctrl+Enter)", dataset : { compile : id } });
    button.addEventListener ("click", compile);
    numbers ();
    if (errorLine > 0)
        requestAnimationFrame (() => { text.scrollTop = Math.max (0, (errorLine - 3) * 15); });
    return el ("div", { className : "script" }, el ("div", { className : "code" }, gutter, text), el ("div", { className : "row" }, button, result));
}

function playButtons (module, api) {
    const b = (text, fn, data) => {
        const x = el ("button", { type : "button", className : "quiet", textContent : text, dataset : data });
        x.addEventListener ("click", fn);
        return x;
    };
    if (module.type === "adsr")
        return [ b ("Gate on", () => api.native.triggerAdsr (module.id, 1), { gate : "on" }),
                 b ("Gate off", () => api.native.triggerAdsr (module.id, 0), { gate : "off" }),
                 b ("One shot", () => api.native.triggerAdsr (module.id), { gate : "shot" }) ];
    if (module.type === "audioin")
        return [ b ("Test strum", () => api.native.triggerTestGuitar (module.id)) ];
    if (module.type === "chaos")
        return [ b ("Re-seed", () => api.update (module.id, (m) => ({ ...m, chaosKick : Number (m.chaosKick ?? 0) + 1 })), { kick : module.id }) ];
    return [];
}

function orbitRings (module, api) {
    const rings = Array.isArray (module.orbitRings) ? module.orbitRings : [ true, true, true ];
    return [ 0, 1, 2 ].map ((i) => {
        const b = el ("button", { type : "button", className : "cell", textContent : `ring ${i + 1}`, dataset : { ring : i } });
        b.setAttribute ("aria-pressed", String (rings[i] !== false));
        b.addEventListener ("click", () => api.update (module.id, (m) => {
            const next = [ 0, 1, 2 ].map ((j) => (Array.isArray (m.orbitRings) ? m.orbitRings[j] : true) !== false);
            next[i] = !next[i];
            return { ...m, orbitRings : next };
        }));
        return b;
    });
}

function envelope (module, api) {
    if (!module.customEnv)
        return [];
    const fields = [ [ "envA", "A", 0.06 ], [ "envD", "D", 0.42 ], [ "envS", "S", 0.56 ], [ "envR", "R", 0.40 ] ];
    return fields.map (([ field, label, def ]) => numberField (label, Number (module[field] ?? def), 0, 1, 0.01,
                                                               (v) => api.update (module.id, (m) => ({ ...m, [field] : v })), { field }));
}

// A new effect type starts from its own knob defaults; the node crossfades to it.
function effectType (module, api) {
    const select = el ("select", { title : "Effect type", dataset : { fxEngine : module.id } });
    select.append (...Object.keys (fxKnobs).map ((name) => el ("option", { value : name, textContent : name })));
    select.value = fxKnobs[module.fxEngine] ? module.fxEngine : "filter";
    select.addEventListener ("change", () => api.update (module.id, (m) => ({
        ...m, fxEngine : select.value, params : Object.fromEntries (fxKnobs[select.value].map (([ id, value ]) => [ id, value ])) })));
    return el ("label", { className : "field" }, el ("span", { textContent : "type" }), select);
}

/** The controls of the module's panel, below its knobs. */
export function moduleControls (module, api) {
    const row = el ("div", { className : "controls" });
    if (module.type === "fx")
        row.append (effectType (module, api));
    for (const spec of choosers[module.type] ?? [])
        row.append (chooser (module, api, spec));
    for (const spec of switches[module.type] ?? [])
        row.append (switchBox (module, api, spec));
    if (octaveTypes.has (module.type))
        row.append (octave (module, api));
    if (envelopeTypes.has (module.type))
        row.append (...envelope (module, api));
    if (module.type === "orbit")
        row.append (...orbitRings (module, api));
    if (module.type === "midiin")
        row.append (...midiIn (module, api));
    row.append (...playButtons (module, api));
    const parts = row.children.length > 0 ? [ row ] : [];
    if (module.type === "stepseq")
        parts.push (stepGrid (module, api));
    if (module.type === "drums")
        parts.push (...drumGrid (module, api));
    if (module.type === "euclid")
        parts.push (euclidLanes (module, api));
    if (module.type === "mixer")
        parts.push (mixerStrips (module, api));
    if (module.type === "aiact")
        parts.push (scriptEditor (module, api));
    return parts;
}
