// MIDI on the page: learn a controller for any knob from its context menu, the mappings listed, removed and
// kept in the library's mappings file, knobs following mapped controllers, and hardware notes on the keyboard.
import { on } from "../__webview/bridge.js";
import { el } from "./dom.js";

const mappingsFile = "__kavel/midi-mappings.json";
const mappingsCap = 512; // a hand-edited file cannot flood the engine's routing list

/** Only entries the engine keeps: a controller number and both ids. */
export function readMappings (value) {
    if (!Array.isArray (value))
        return [];
    return value.filter ((m) => m && typeof m === "object" && Number.isInteger (m.cc) && m.cc >= 0
                                && typeof m.actId === "string" && m.actId !== "" && typeof m.paramId === "string" && m.paramId !== "")
        .slice (0, mappingsCap)
        .map ((m) => ({ cc : m.cc, channel : Number.isInteger (m.channel) ? m.channel : 0, actId : m.actId, paramId : m.paramId }));
}

function lightKey (note, on) {
    const key = document.querySelector (`#keys [data-note="${Number (note)}"]`);
    key?.classList.toggle ("hardware", on);
}

function mount (root, native) {
    let mappings = [];
    let learning = null; // { moduleId, paramId } while armed
    const status = el ("p", { className : "muted midi-status", role : "status" });
    const list = el ("ul", { className : "plain midi-mappings", dataset : { midiMappings : "" } });
    const cancel = el ("button", { type : "button", textContent : "Cancel learning", hidden : true, dataset : { midiLearnCancel : "" } });
    const menu = el ("div", { className : "knob-menu", hidden : true, role : "menu" });
    document.body.append (menu);

    const fail = (err) => { status.textContent = String (err?.message ?? err); status.dataset.error = "true"; };

    async function store () {
        await native.setMidiCcMappings (mappings);
        if (!await native.saveGlobalMidiMappings (JSON.stringify (mappings, null, 2)))
            throw new Error ("Could not write the MIDI mappings file");
    }

    function draw () {
        cancel.hidden = learning === null;
        list.replaceChildren (...mappings.map ((m, i) => {
            const remove = el ("button", { type : "button", className : "remove", textContent : "×", title : "Remove mapping" });
            remove.addEventListener ("click", async () => {
                mappings = mappings.filter ((_, j) => j !== i);
                draw ();
                await store ().catch (fail);
            });
            return el ("li", { dataset : { cc : String (m.cc), target : `${m.actId}.${m.paramId}` } },
                       el ("span", { textContent : `CC ${m.cc}${m.channel > 0 ? ` ch ${m.channel}` : ""} → ${m.actId}.${m.paramId}` }), remove);
        }));
        if (mappings.length === 0)
            list.append (el ("li", { className : "muted", textContent : "no mappings: right-click a knob to learn one" }));
    }

    async function arm (moduleId, paramId) {
        learning = { moduleId, paramId };
        status.dataset.error = "";
        status.textContent = `Move a controller for ${moduleId}.${paramId}…`;
        draw ();
        await native.armMidiCcLearn (moduleId, paramId);
    }

    cancel.addEventListener ("click", async () => {
        learning = null;
        status.textContent = "Learning cancelled";
        draw ();
        await native.cancelMidiCcLearn ().catch (fail);
    });

    // The knob's own menu: learn, or forget what it follows.
    const closeMenu = () => { menu.hidden = true; };
    window.addEventListener ("kavel:knob-menu", (e) => {
        const { moduleId, paramId, x, y } = e.detail ?? {};
        const learn = el ("button", { type : "button", textContent : "Learn MIDI CC", role : "menuitem", dataset : { midiLearn : "" } });
        learn.addEventListener ("click", () => { closeMenu (); arm (moduleId, paramId).catch (fail); });
        const items = [ learn ];
        if (mappings.some ((m) => m.actId === moduleId && m.paramId === paramId)) {
            const forget = el ("button", { type : "button", textContent : "Forget MIDI CC", role : "menuitem" });
            forget.addEventListener ("click", async () => {
                closeMenu ();
                mappings = mappings.filter ((m) => !(m.actId === moduleId && m.paramId === paramId));
                draw ();
                await store ().catch (fail);
            });
            items.push (forget);
        }
        menu.replaceChildren (...items);
        Object.assign (menu.style, { left : `${Number (x) || 0}px`, top : `${Number (y) || 0}px` });
        menu.hidden = false;
        learn.focus ();
    });
    document.addEventListener ("pointerdown", (e) => { if (!menu.contains (e.target)) closeMenu (); });
    document.addEventListener ("keydown", (e) => { if (e.key === "Escape") closeMenu (); });

    on ("midiCcLearned", (m) => {
        learning = null;
        // The engine replaced any earlier mapping of this knob; the list follows.
        mappings = [ ...mappings.filter ((x) => !(x.actId === m.actId && x.paramId === m.paramId)),
                     { cc : m.cc, channel : m.channel, actId : m.actId, paramId : m.paramId } ];
        status.textContent = `CC ${m.cc} → ${m.actId}.${m.paramId}`;
        draw ();
        store ().catch (fail);
    });
    on ("midiCcValue", (v) => {
        window.dispatchEvent (new CustomEvent ("kavel:set-param", { detail : { moduleId : v.actId, paramId : v.paramId, value : v.value } }));
    });
    on ("hardwareMidiNote", (n) => {
        window.dispatchEvent (new CustomEvent ("kavel:hardware-note", { detail : { note : n.note, velocity : n.on ? 1 : 0, on : Boolean (n.on) } }));
        lightKey (n.note, Boolean (n.on));
    });

    root.append (status, cancel, list);
    draw ();
    return (async () => {
        try {
            mappings = readMappings (JSON.parse (await (await fetch (mappingsFile, { cache : "no-store" })).text ()));
        } catch {
            mappings = [];
        }
        draw ();
        await native.setMidiCcMappings (mappings);
    }) ().catch (fail);
}

export const midiPanel = { id : "midi", title : "MIDI", mount };
