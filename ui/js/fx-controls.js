// The effect engine's choices beyond its knobs: each effect type's sub-mode and its switches, kept in the
// module record that goes out with the whole patch.
import { extendEditor } from "./patch.js";
import { effectSubModes, effectFlags } from "./module-table.js";

// The sub-mode field, its values and the record flags of each effect type come from the catalogue; the page
// keeps only how a value or a flag is shown. Utility's "flags" sub-mode names its switches.
const valueNames = { crystals : { "" : "plain" }, stutter : { "" : "plain" }, distortion : { "" : "soft" } };
const flagLabels = { frozen : "freeze", bassMono : "bass mono", mono : "mono", swapLR : "swap L/R", phaseInvert : "invert" };
const shownFlags = (flags) => [ ...Object.keys (flagLabels).filter ((f) => flags.includes (f)),
                                ...flags.filter ((f) => !(f in flagLabels)) ];

function choiceOf (effect) {
    const sub = effectSubModes (effect);
    const flags = [ ...(sub?.field === "flags" ? sub.values : []), ...effectFlags (effect) ];
    return { field : sub && sub.field !== "flags" ? sub.field : null, values : sub?.values ?? [], names : valueNames[effect],
             flags : shownFlags (flags).map ((f) => [ f, flagLabels[f] ?? f ]) };
}

// The custom chain's stages are words in its sub-mode text; an empty text means the first stage alone, and a
// text naming no stage turns them all off.
const chainStages = effectSubModes ("aiact")?.values ?? [];
const stagesOf = (text) => text ? chainStages.filter ((s) => text.includes (s)) : chainStages.slice (0, 1);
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
    const choice = choiceOf (effect);
    if (choice.field && effect !== "aiact")
        row.append (subModeChooser (module, choice, api));
    for (const [ field, label ] of choice.flags)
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
