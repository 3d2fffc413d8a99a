// The effect engine's choices beyond its knobs: each effect type's sub-mode and its switches, kept in the
// module record that goes out with the whole patch.
import { extendEditor } from "./patch.js";

// Per effect type: the record field of its sub-mode with the values the native node tells apart (the first
// is what any other value means), and the record flags it reads.
const choices = {
    filter : { field : "mode", values : [ "lowpass", "bandpass", "highpass", "peaking" ] },
    degrade : { field : "degradeMode", values : [ "tape", "crush", "vinyl", "vhs" ] },
    space : { field : "reverbMode", values : [ "hall", "blossom", "mist", "nebula", "plate", "room", "massive", "void" ],
              flags : [ [ "frozen", "freeze" ] ] },
    duck : { field : "duckCurve", values : [ "tight", "wave", "chop" ] },
    autopan : { field : "panWave", values : [ "sin", "tri", "sqr", "rnd", "orbit" ], flags : [ [ "bassMono", "bass mono" ] ] },
    crystals : { field : "fxSubMode", values : [ "", "fifth", "dual" ], names : { "" : "plain" } },
    stutter : { field : "fxSubMode", values : [ "", "rev", "chop" ], names : { "" : "plain" } },
    distortion : { field : "fxSubMode", values : [ "", "tape", "overdrive", "diode", "fuzz", "fold", "rectify", "scream" ],
                   names : { "" : "soft" } },
    utility : { flags : [ [ "mono", "mono" ], [ "swapLR", "swap L/R" ], [ "phaseInvert", "invert" ] ] },
};

// The custom chain's stages are words in its sub-mode text; an empty text means the comb stage alone, and a
// text naming no stage turns them all off.
const chainStages = [ "comb", "crush", "pump" ];
const stagesOf = (text) => text ? chainStages.filter ((s) => text.includes (s)) : [ "comb" ];
const textOfStages = (stages) => stages.length === 0 ? "none" : stages.join ("+");

const effectOf = (module) => module.type === "duck" ? "duck" : module.type === "fx" ? (module.fxEngine || "filter") : null;

function subModeChooser (module, choice, api) {
    const select = document.createElement ("select");
    select.dataset.fxField = choice.field;
    select.title = choice.field;
    select.append (...choice.values.map ((v) => Object.assign (document.createElement ("option"),
                                                                 { value : v, textContent : choice.names?.[v] ?? v })));
    const current = module[choice.field] ?? "";
    select.value = choice.values.includes (current) ? current : choice.values[0];
    select.addEventListener ("change", () => api.update (module.id, (m) => ({ ...m, [choice.field] : select.value })));
    return select;
}

function flagBox (module, field, label, api, checked = Boolean (module[field]), set = (m, on) => ({ ...m, [field] : on })) {
    const box = Object.assign (document.createElement ("input"), { type : "checkbox", checked });
    box.dataset.fxFlag = field;
    box.addEventListener ("change", () => api.update (module.id, (m) => set (m, box.checked)));
    const row = document.createElement ("label");
    row.append (box, document.createTextNode (` ${label}`));
    return row;
}

function effectChoices (module, api) {
    const effect = effectOf (module);
    if (effect === null)
        return null;
    const row = document.createElement ("div");
    row.className = "row fx-choices";
    const choice = choices[effect];
    if (choice?.field)
        row.append (subModeChooser (module, choice, api));
    for (const [ field, label ] of choice?.flags ?? [])
        row.append (flagBox (module, field, label, api));
    if (effect === "aiact")
        for (const stage of chainStages)
            row.append (flagBox (module, stage, stage, api, stagesOf (module.fxSubMode ?? "").includes (stage), (m, on) => {
                const stages = stagesOf (m.fxSubMode ?? "").filter ((s) => s !== stage);
                return { ...m, fxSubMode : textOfStages (chainStages.filter ((s) => s === stage ? on : stages.includes (s))) };
            }));
    return row.children.length > 0 ? row : null;
}

extendEditor ({ cardPart : effectChoices });
