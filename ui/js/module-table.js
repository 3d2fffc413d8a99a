// The page's table of module types. Everything the native module catalogue holds (type strings, labels,
// categories, ports, knobs, note sources, effect types) comes from its generated module; this file adds only
// what the page alone keeps: the record fields a module's panel edits and the fields of a new module.
// Every other page file reads module types from here and nowhere else.
import { catalogue } from "./module-catalogue.js";

const rows = new Map (catalogue.moduleTypes.map ((row) => [ row.type, row ]));
const effects = new Map (catalogue.effectTypes.map ((row) => [ row.name, row ]));

/** The categories of the module browser, in the order the catalogue first names them. */
export const categories = [ ...new Set (catalogue.moduleTypes.map ((row) => row.category)) ];

// type → [ label, category ], in the catalogue's order
export const types = Object.fromEntries (catalogue.moduleTypes.map ((row) => [ row.type, [ row.label, row.category ] ]));

export const labelOf = (type) => rows.get (type)?.label ?? type;

// A knob as the panels take it: [ id, default, label? ].
const knobTuples = (list) => list.map ((k) => k.label ? [ k.id, k.default, k.label ] : [ k.id, k.default ]);

// The knobs of each module type, as the native modules read them. A custom DSP module's come from its
// script's header, a hosted plug-in's are on its panel and the effect engine's depend on its effect type.
export const knobs = Object.fromEntries (catalogue.moduleTypes.map ((row) => [ row.type, knobTuples (row.knobs) ]));

// The effect engine's knobs by its effect type (the module's fxEngine), in the order the native node reads them.
export const fxKnobs = Object.fromEntries (catalogue.effectTypes.map ((row) => [ row.name, knobTuples (row.knobs) ]));

/** An effect type's sub-mode: { field, values } (the first value is what any other text means), or null. */
export function effectSubModes (name) {
    const row = effects.get (name);
    return row?.subModeField ? { field : row.subModeField, values : row.subModes } : null;
}

/** The record flags an effect type reads beside its sub-mode. */
export const effectFlags = (name) => effects.get (name)?.flags ?? [];

/** The knobs a module shows: [ id, default, label? ]; a custom DSP module's come from its script's header. */
export function knobsOf (module, scriptParams) {
    if (module.type === "fx")
        return fxKnobs[module.fxEngine] ?? fxKnobs.filter;
    if (module.type === "aiact")
        return (scriptParams ?? []).map ((p) => [ p.id, p.defaultVal, p.label ]);
    return knobs[module.type] ?? [];
}

/** The type's knob defaults as a record's params. */
export const knobDefaults = (type) => Object.fromEntries ((knobs[type] ?? []).map (([ id, value ]) => [ id, value ]));

// A deck's track outputs (audio outputs past the first channel pair) are offered per track the deck holds.
const isTrackOutput = (port) => port.kind === "audio" && port.dir === "out" && port.offset > 0;

/** The module type's own ports: { kind, dir, name }. */
export function basePorts (type) {
    return (rows.get (type)?.ports ?? []).filter ((p) => !isTrackOutput (p)).map (({ kind, dir, name }) => ({ kind, dir, name }));
}

/** The type's track outputs in track order: { kind, dir, name }. */
export function trackPorts (type) {
    return (rows.get (type)?.ports ?? []).filter (isTrackOutput).map (({ kind, dir, name }) => ({ kind, dir, name }));
}

/** Whether a notes cable from a module of type fromType into the named input of type toType carries notes:
    some inputs hear only note cables from modules with a node of their own, not the harmony module's stems. */
export function takesNotes (toType, portName, fromType) {
    const port = rows.get (toType)?.ports.find ((p) => p.kind === "harmony" && p.dir === "in" && p.name === portName);
    return port?.from !== "generators" || rows.get (fromType)?.hasNode === true;
}

// Record fields shown as choosers: [ field, label, values, names? ] by module type.
const pitchWaves = [ "saw", "pulse", "supersaw", "tri", "subsaw" ];
export const choosers = {
    poly : [ [ "synthWave", "wave", pitchWaves ], [ "synthMode", "mode", [ "pluck", "poly", "pad", "acid" ] ] ],
    fmsynth : [ [ "synthMode", "mode", [ "glass", "marimba", "bass", "metal" ] ] ],
    pluck : [ [ "synthMode", "mode", [ "harp", "koto", "sitar" ] ] ],
    orbit : [ [ "synthMode", "mode", [ "bell", "marimba", "synth" ] ] ],
    drums : [ [ "synthMode", "kit", [ "909", "lofi", "organic" ] ], [ "drumLengthSteps", "length", [ 16, 32, 64 ] ] ],
    cloud : [ [ "cloudMode", "mode", [ "swell", "shimmer", "cloud" ] ] ],
    drone : [ [ "droneInterval", "interval", [ "fifth", "octave", "sus4", "sub" ] ] ],
    noise : [ [ "noiseMode", "mode", [ "pink", "rain", "crackle", "wind" ] ] ],
    lfo : [ [ "lfoShape", "shape", [ "sin", "tri", "saw", "ramp", "sqr", "sh" ] ] ],
    chaos : [ [ "chaosMode", "mode", [ "lorenz", "rossler", "pendulum", "woggle", "sineerr" ] ],
              [ "chaosAxis", "axis", [ "x", "y", "z", "mix" ] ] ],
    adsr : [ [ "adsrMode", "mode", [ "gate", "oneshot", "loop" ] ] ],
    arp : [ [ "arpMode", "mode", [ "up", "down", "updown", "inout", "rnd", "chord" ] ] ],
    stepseq : [ [ "seqDir", "direction", [ "fwd", "rev", "ping", "rnd", "drunk" ] ],
                [ "seqLength", "length", [ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 ] ],
                [ "seqQuantMode", "quantise", [ "chord", "scale", "chrom" ] ],
                [ "seqMinOct", "low oct", [ 1, 2, 3, 4, 5, 6 ] ], [ "seqMaxOct", "high oct", [ 1, 2, 3, 4, 5, 6, 7 ] ] ],
};

// What the native reader takes for an absent chooser field.
export const fieldDefaults = { synthWave : "saw", seqLength : 16, seqDir : "fwd", seqQuantMode : "chord", seqMinOct : 2, seqMaxOct : 4,
                               drumLengthSteps : 16, lfoShape : "sin", chaosMode : "lorenz", chaosAxis : "x", adsrMode : "gate", arpMode : "up" };

// Record flags shown as switches: [ field, label ] by module type.
export const switches = {
    poly : [ [ "customEnv", "own env" ] ],
    fmsynth : [ [ "customEnv", "own env" ] ],
    drums : [ [ "drumSeqEnabled", "pattern" ] ],
    lfo : [ [ "synced", "sync" ], [ "bipolar", "bipolar" ], [ "frozen", "hold" ] ],
    chaos : [ [ "synced", "sync" ], [ "bipolar", "bipolar" ], [ "frozen", "hold" ] ],
    macros : [ [ "bipolar", "bipolar" ] ],
    xypad : [ [ "bipolar", "bipolar" ] ],
    envfol : [ [ "bipolar", "bipolar" ] ],
    adsr : [ [ "adsrRetrig", "retrigger" ] ],
    arp : [ [ "arpLatch", "latch" ], [ "synced", "sync" ] ],
    stepseq : [ [ "synced", "sync" ] ],
    euclid : [ [ "euclidDrumMode", "drums" ], [ "synced", "sync" ] ],
    master : [ [ "dimmed", "dim" ], [ "mono", "mono" ] ],
    audioin : [ [ "monitor", "monitor" ] ],
};

// Record flags whose absent value the native reader takes as true.
export const trueByDefault = new Set ([ "bipolar", "monitor", "drumSeqEnabled", "spatialPerTrack", "harmonyLock" ]);

// The modules that play pitches and take an octave shift.
export const octaveTypes = new Set ([ "poly", "fmsynth", "pluck", "orbit", "cloud", "drone", "stepseq", "euclid", "arp", "midiin", "aiact" ]);

// The modules with the custom envelope's four fields.
export const envelopeTypes = new Set ([ "poly", "fmsynth" ]);

// Drum pad voices by pad index.
export const padVoices = [ "kick", "snare", "clap", "chat", "perc", "ohat", "rim", "tom", "shaker", "sub808" ];

// The three lanes of a new Euclidean sequencer.
export const euclidLaneDefaults = [ { steps : 16, hits : 5, rot : 0, divIdx : 0, note : 0, muted : false },
                                    { steps : 12, hits : 4, rot : 2, divIdx : 0, note : 2, muted : false },
                                    { steps : 8, hits : 3, rot : 1, divIdx : 1, note : 4, muted : false } ];

const newStep = () => ({ active : true, offset : 0, velocity : 0.82, gate : 0.72, prob : 1, ratchet : 1, slide : false });
const newPad = (i) => ({ voiceType : padVoices[i], sampleName : "", pitchSt : 0, decay : 0.58, pan : 0, level : 0.85, sampleStart : 0,
                         reversed : false, muted : false, solo : false, steps : new Array (64).fill (0) });

/** The record fields of a new module of the type, beyond id, type and knob defaults. */
export function freshFields (type) {
    switch (type) {
        case "fx": return { fxEngine : "filter" };
        case "poly": return { synthMode : "poly", synthWave : "saw" };
        case "stepseq": return { seqLength : 16, seqDir : "fwd", seqSteps : Array.from ({ length : 16 }, newStep) };
        case "drums": return { drumSeqEnabled : true, drumLengthSteps : 16, drumPads : padVoices.map ((_, i) => newPad (i)) };
        case "euclid": return { euclidLanes : euclidLaneDefaults.map ((l) => ({ ...l })) };
        case "mixer": return { mixerChannels : [ 0, 1, 2, 3 ].map (() => ({ gain : 0.8, pan : 0, muted : false, solo : false })) };
        case "midiin": return { midiDeviceId : "all", midiChannel : 0 };
        case "orbit": return { orbitRings : [ true, true, true ] };
        default: return {};
    }
}

export const newSeqStep = newStep;
