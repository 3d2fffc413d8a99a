// The page's table of module types: label, category, knobs (parameter id, default, label), ports and the record
// fields a module's panel edits. Every other page file reads module types from here and nowhere else.
// The ports are the ones the engine's connection building actually links (engine/KavelEngineGraph.cpp).

export const categories = [ "Instruments", "Sources", "Effects", "Notes", "Modulation", "Utility" ];

// type → [ label, category ]
export const types = {
    poly : [ "Poly Analog", "Instruments" ],
    fmsynth : [ "FM Glass & Keys", "Instruments" ],
    pluck : [ "Karplus String", "Instruments" ],
    orbit : [ "Orbit Pulse", "Instruments" ],
    cloud : [ "Harmonic Cloud", "Instruments" ],
    drums : [ "Drum Machine", "Instruments" ],
    aiact : [ "Custom DSP", "Instruments" ],
    plugin : [ "Plug-in", "Instruments" ],
    drone : [ "Deep Drone", "Sources" ],
    noise : [ "Noise Lab", "Sources" ],
    player : [ "Audio Deck", "Sources" ],
    audioin : [ "Audio In", "Sources" ],
    fx : [ "Effect Engine", "Effects" ],
    duck : [ "Duck", "Effects" ],
    stepseq : [ "Step Sequencer", "Notes" ],
    euclid : [ "Euclidean", "Notes" ],
    arp : [ "Arpeggiator", "Notes" ],
    midiin : [ "MIDI In", "Notes" ],
    harmony : [ "Harmony", "Notes" ],
    lfo : [ "LFO", "Modulation" ],
    chaos : [ "Chaos", "Modulation" ],
    adsr : [ "ADSR", "Modulation" ],
    envfol : [ "Envelope Follower", "Modulation" ],
    macros : [ "Macros", "Modulation" ],
    xypad : [ "XY Pad", "Modulation" ],
    mixer : [ "Mixer", "Utility" ],
    master : [ "Master", "Utility" ],
};

export const labelOf = (type) => types[type]?.[0] ?? type;

// The knobs of each module type: parameter id and default, as the native modules read them.
export const knobs = {
    poly : [ [ "cutoff", 0.58 ], [ "reso", 0.36 ], [ "detune", 0.34 ], [ "decay", 0.48 ] ],
    fmsynth : [ [ "index", 0.52 ], [ "color", 0.35 ], [ "decay", 0.56 ], [ "drive", 0.28 ] ],
    pluck : [ [ "damp", 0.64 ], [ "decay", 0.68 ], [ "pick", 0.52 ], [ "body", 0.48 ] ],
    cloud : [ [ "bloom", 0.68 ], [ "shimmer", 0.64 ], [ "tone", 0.56 ], [ "level", 0.78 ] ],
    orbit : [ [ "rate", 0.16 ], [ "density", 0.58 ], [ "timbre", 0.6 ], [ "level", 0.76 ] ],
    drums : [ [ "swing", 0.14 ], [ "tone", 0.55 ], [ "drive", 0.24 ], [ "level", 0.84 ] ],
    drone : [ [ "warmth", 0.44 ], [ "texture", 0.3 ], [ "drift", 0.36 ], [ "level", 0.56 ] ],
    noise : [ [ "color", 0.46 ], [ "reso", 0.24 ], [ "drift", 0.48 ], [ "level", 0.42 ] ],
    player : [ [ "tone", 1.0 ], [ "spread", 0.55 ], [ "drive", 0.0 ], [ "level", 0.82 ] ],
    mixer : [ [ "ch1", 0.8 ], [ "ch2", 0.8 ], [ "ch3", 0.8 ], [ "ch4", 0.8 ], [ "master", 0.84 ] ],
    audioin : [ [ "gain", 0.64 ], [ "gate", 0.14 ], [ "tone", 0.82 ], [ "level", 0.84 ] ],
    aiact : [], // the script's own "@param" knobs, from its compile answer
    plugin : [], // the hosted plug-in's own parameters are on its panel
    fx : [], // by effect type: fxKnobs
    duck : [ [ "rate", 0.34 ], [ "depth", 0.58 ], [ "glue", 0.34 ], [ "width", 0.66 ] ],
    stepseq : [ [ "rate", 0.08 ], [ "gate", 0.58 ], [ "swing", 0.14 ], [ "octave", 0.5 ] ],
    euclid : [ [ "density", 0.78 ], [ "gate", 0.42 ], [ "swing", 0.12 ], [ "human", 0.35 ] ],
    arp : [ [ "rate", 0.08 ], [ "octaves", 0.34 ], [ "gate", 0.62 ], [ "swing", 0.1 ] ],
    envfol : [ [ "gain", 0.58 ], [ "attack", 0.18 ], [ "release", 0.44 ], [ "smooth", 0.28 ] ],
    adsr : [ [ "attack", 0.14 ], [ "decay", 0.44 ], [ "sustain", 0.58 ], [ "release", 0.46 ], [ "floor", 0.0 ] ],
    master : [ [ "gain", 0.5 ], [ "limiter", 0.38 ], [ "volume", 0.76 ] ],
    midiin : [ [ "transpose", 0.5 ], [ "velocity", 0.8 ], [ "release", 0.0 ], [ "spread", 0.0 ] ],
    harmony : [ [ "spice", 0.56 ], [ "spread", 0.62 ], [ "motion", 0.48 ], [ "feel", 0.44 ] ],
    lfo : [ [ "rate", 0.52 ], [ "phase", 0.0 ], [ "smooth", 0.18 ], [ "depth", 0.64 ] ],
    chaos : [ [ "rate", 0.34 ], [ "chaos", 0.52 ], [ "depth", 0.58 ], [ "smooth", 0.32 ], [ "bias", 0.5 ] ],
    macros : [ [ "tension", 0.36 ] ],
    xypad : [ [ "x", 0.5 ] ],
};

// The effect engine's knobs by its effect type (the module's fxEngine), in the order the native node reads them.
export const fxKnobs = {
    filter : [ [ "cutoff", 0.58 ], [ "reso", 0.42 ], [ "drive", 0.26 ], [ "mix", 1 ] ],
    echo : [ [ "time", 0.34 ], [ "feedback", 0.54 ], [ "wobble", 0.3 ], [ "mix", 0.48 ] ],
    degrade : [ [ "bits", 0 ], [ "rate", 0 ], [ "depth", 0.34 ], [ "drive", 0.3 ], [ "noise", 0.22 ], [ "tone", 0.64 ], [ "mix", 1 ] ],
    shimmer : [ [ "shimmer", 0.66 ], [ "scatter", 0.5 ], [ "tone", 0.64 ], [ "mix", 0.54 ] ],
    comb : [ [ "tune", 0.5 ], [ "decay", 0.64 ], [ "damp", 0.42 ], [ "mix", 0.56 ] ],
    chorus : [ [ "rate", 0.28 ], [ "depth", 0.6 ], [ "spread", 0.78 ], [ "mix", 0.58 ] ],
    space : [ [ "decay", 0.66 ], [ "size", 0.64 ], [ "warp", 0.58 ], [ "predelay", 0.08 ], [ "shimmer", 0 ], [ "damp", 0.38 ], [ "lowcut", 0.2 ], [ "mod", 0.36 ], [ "mix", 0.58 ] ],
    duck : knobs.duck,
    aiact : [ [ "p1", 0.62 ], [ "p2", 0.48 ], [ "p3", 0.36 ], [ "mix", 0.72 ] ],
    autopan : [ [ "rate", 0.38 ], [ "depth", 0.68 ], [ "phase", 1 ], [ "width", 0.55 ] ],
    crystals : [ [ "time", 0.36 ], [ "feedback", 0.56 ], [ "tone", 0.72 ], [ "mix", 0.56 ] ],
    bloom : [ [ "swell", 0.52 ], [ "feedback", 0.54 ], [ "damp", 0.38 ], [ "mix", 0.58 ] ],
    dusk : [ [ "attack", 0.56 ], [ "sens", 0.62 ], [ "warmth", 0.42 ], [ "mix", 0.86 ] ],
    prism : [ [ "rate", 0.32 ], [ "depth", 0.72 ], [ "feedback", 0.54 ], [ "mix", 0.64 ] ],
    bounce : [ [ "gravity", 0.5 ], [ "decay", 0.62 ], [ "tone", 0.68 ], [ "mix", 0.54 ] ],
    stutter : [ [ "rate", 0.28 ], [ "chance", 0.48 ], [ "smooth", 0.24 ], [ "mix", 0.85 ] ],
    abyss : [ [ "sub", 0.64 ], [ "drive", 0.34 ], [ "lowpass", 0.42 ], [ "mix", 0.55 ] ],
    eq3 : [ [ "low", 0.5 ], [ "mid", 0.5 ], [ "high", 0.5 ], [ "hpf", 0 ] ],
    comp : [ [ "thresh", 0.46 ], [ "ratio", 0.38 ], [ "drive", 0.28 ], [ "makeup", 0.36 ] ],
    utility : [ [ "gain", 0.5 ], [ "pan", 0.5 ], [ "width", 0.5 ], [ "hpf", 0 ] ],
    distortion : [ [ "drive", 0.42 ], [ "bias", 0.5 ], [ "punch", 0.34 ], [ "tone", 0.74 ], [ "lowcut", 0.14 ], [ "sub", 0.25 ], [ "mix", 1 ] ],
};

/** The knobs a module shows: [ id, default, label? ]; a custom DSP module's come from its script's header. */
export function knobsOf (module, scriptParams) {
    if (module.type === "fx")
        return fxKnobs[module.fxEngine] ?? fxKnobs.filter;
    if (module.type === "aiact")
        return (scriptParams ?? []).map ((p) => [ p.id, p.defaultVal, p.label ]);
    return knobs[module.type] ?? [];
}

// Ports by cable kind, as the engine links them. Audio: what takes an input bus and what feeds the next node.
// Notes ("harmony" cables): the note receivers and the note sources. Modulation: the sources of the
// modulation tick; their cables end on a knob.
const audioIn = new Set ([ "plugin", "aiact", "fx", "duck", "envfol", "adsr", "master", "mixer" ]);
const audioOut = new Set ([ "plugin", "poly", "fmsynth", "pluck", "cloud", "orbit", "drums", "drone", "noise", "player", "mixer",
                            "audioin", "aiact", "fx", "duck", "adsr" ]);
const notesIn = new Set ([ "plugin", "poly", "fmsynth", "pluck", "cloud", "orbit", "drums", "player", "arp", "adsr", "aiact" ]);
const notesOut = { harmony : [ "hrm_all", "hrm_chords", "hrm_bass", "hrm_top" ], midiin : [ "out" ], stepseq : [ "out" ],
                   euclid : [ "out" ], arp : [ "out" ] };
const modOut = new Set ([ "lfo", "chaos", "macros", "xypad", "envfol", "adsr", "aiact" ]);

/** The module type's own ports: { kind, dir, name }. */
export function basePorts (type) {
    const ports = [];
    if (audioIn.has (type))
        ports.push ({ kind : "audio", dir : "in", name : "in" });
    if (type === "mixer") // the mixer's second to fourth inputs
        for (const name of [ "in2", "in3", "in4" ])
            ports.push ({ kind : "audio", dir : "in", name });
    if (notesIn.has (type))
        ports.push ({ kind : "harmony", dir : "in", name : "notes" });
    if (audioOut.has (type))
        ports.push ({ kind : "audio", dir : "out", name : "out" });
    for (const name of notesOut[type] ?? [])
        ports.push ({ kind : "harmony", dir : "out", name });
    if (modOut.has (type))
        ports.push ({ kind : "mod", dir : "out", name : "mod" });
    return ports;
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
