// The patch in the host's session. A host saves only what the engine holds, so the page hands the engine its
// whole patch document ("setHostPatchState") after every change, a few times a second at most and once more
// when the page goes away; a page that opens in an editor, or hears "hostPatchStateRestored", rebuilds from it.
// The document is what the processor's restore reads: { bpm, modules, cables, harmonyState }.
// A text it cannot read is shown, rebuilds nothing and is never overwritten until the user edits the patch.
import { on, sendNow } from "../__webview/bridge.js";
import { el } from "./dom.js";
import { knobDefaults } from "./module-table.js";

const storeAfterMs = 250; // at most four stores a second
const maxTextLength = 8 * 1024 * 1024;
const maxModules = 512;
const maxCables = 4096;

/** Why a patch text cannot be read, or "" when it is a patch: { modules: [objects with id and type], cables? }. */
export function patchProblem (text) {
    if (typeof text !== "string" || text.length > maxTextLength)
        return "it is too long";
    let value;
    try {
        value = JSON.parse (text);
    } catch {
        return "it is not JSON";
    }
    if (value === null || typeof value !== "object" || Array.isArray (value))
        return "it is not a patch object";
    if (!Array.isArray (value.modules) || value.modules.length > maxModules)
        return "it has no module list";
    if (value.cables !== undefined && (!Array.isArray (value.cables) || value.cables.length > maxCables))
        return "its cable list is not a list";
    const isRecord = (m) => m !== null && typeof m === "object" && !Array.isArray (m);
    if (!value.modules.every ((m) => isRecord (m) && typeof m.id === "string" && m.id !== "" && typeof m.type === "string"))
        return "a module has no id or type";
    if (!(value.cables ?? []).every (isRecord))
        return "a cable is not an object";
    return "";
}

// A new instrument plays at once: a synthesizer into the master, answering the host's notes.
export const starterPatch = {
    modules : [
        { id : "poly1", type : "poly", synthMode : "poly", midiDeviceId : "all",
          params : knobDefaults ("poly") },
        { id : "master1", type : "master", params : knobDefaults ("master") },
    ],
    cables : [ { id : "c1", kind : "audio", fromAct : "poly1", fromPort : "out", toAct : "master1", toPort : "in" } ],
};

let started = null; // { native, editor }
let storing = false; // only a plug-in's host keeps the engine's copy; the standalone keeps its last session
let blocked = false; // the stored text could not be read: keep it until the user edits
let timer = null;
let lastStored = null;
let restores = 0; // counts the host's restores, so a store begun before one never writes over it
let extras = { bpm : undefined, harmonyState : undefined }; // last known, for the store on unload

function message (text) {
    let box = document.getElementById ("hostPatchMessage");
    if (!box) {
        box = el ("p", { id : "hostPatchMessage", className : "notice", role : "alert" });
        (document.querySelector ("main") ?? document.body).prepend (box);
    }
    box.textContent = text;
    box.hidden = text === "";
}

function documentText (extra) {
    const { modules, cables } = started.editor.patch;
    const doc = { modules, cables };
    if (Number.isFinite (extra.bpm))
        doc.bpm = extra.bpm;
    if (extra.harmonyState && typeof extra.harmonyState === "object")
        doc.harmonyState = extra.harmonyState;
    return JSON.stringify (doc);
}

/** The page's whole patch document as a text: the editor's patch with the tempo and the harmony state. */
export async function patchDocument () {
    if (!started)
        return JSON.stringify ({ modules : [], cables : [] });
    const { native } = started;
    const [ bpm, harmonyState ] = await Promise.all ([ native.setBpm (), native.harmonyGetState () ]);
    extras = { bpm : Number (bpm), harmonyState : harmonyState ?? undefined };
    return documentText (extras);
}

async function store () {
    timer = null;
    if (!storing || blocked)
        return;
    const before = restores;
    const text = await patchDocument ();
    if (blocked || before !== restores)
        return;
    // The host may have restored a state whose event has not reached the page yet: a text other than the one
    // this page last stored or rebuilt from is the host's, and is read, never written over.
    const held = await started.native.getHostPatchState ();
    if (blocked || before !== restores)
        return;
    if (lastStored !== null && typeof held === "string" && held !== lastStored) {
        await rebuildFromHost ();
        return;
    }
    if (text === lastStored)
        return;
    // Stored only while the engine still holds what this page last stored or read: a restore that lands between
    // the read above and this store keeps its text, and its event rebuilds the page.
    const expected = typeof held === "string" ? held : undefined;
    if (await started.native.setHostPatchState (text, expected))
        lastStored = text;
}

/** Tell the engine's copy that the patch changed (reason for readers: "sync", "param", "harmony", "deck", …). */
export function patchChanged (reason = "sync") {
    void reason;
    if (blocked) {
        blocked = false;
        message ("");
    }
    if (timer === null)
        timer = setTimeout (() => store ().catch ((err) => console.error (err)), storeAfterMs);
}

// The page is going away: store what it holds now, past any call still queued, without waiting for answers.
function storeNow () {
    if (!storing || blocked)
        return;
    clearTimeout (timer);
    timer = null;
    const text = documentText (extras);
    if (text !== lastStored) {
        const expected = lastStored ?? undefined;
        lastStored = text;
        sendNow ("setHostPatchState", text, expected);
    }
}

/** Rebuilds the page and the engine from a patch document text; false, with nothing changed, when unreadable. */
export async function adoptDocument (text) {
    const problem = patchProblem (text);
    if (problem !== "")
        return false;
    const { native, editor } = started;
    const doc = JSON.parse (text);
    if (!await editor.adopt (text))
        return false;
    if (typeof doc.bpm === "number" && Number.isFinite (doc.bpm))
        await native.setBpm (doc.bpm);
    if (doc.harmonyState && typeof doc.harmonyState === "object") {
        await native.harmonyRestoreState (doc.harmonyState);
        window.dispatchEvent (new CustomEvent ("kavel:patch-changed", { detail : { reason : "harmony" } }));
    }
    return true;
}

// The host's copy: a patch rebuilds the page (the engine already plays it), anything else is shown and kept.
async function rebuildFromHost () {
    const { native, editor } = started;
    ++restores;
    const text = await native.getHostPatchState ();
    if (typeof text !== "string" || text.trim () === "")
        return "empty";
    const problem = patchProblem (text);
    if (problem !== "" || !await editor.adopt (text)) {
        blocked = true;
        message (`The patch this session holds cannot be read (${problem || "it is not a patch"}); it was left as it is. Edit the patch to replace it.`);
        return "unreadable";
    }
    blocked = false;
    lastStored = text;
    message ("");
    return "adopted";
}

/** Starts the patch's life in the engine; host is "getHostInfo"'s answer. Replaces the editor's own start. */
export async function startHostState (native, editor, host) {
    started = { native, editor };
    storing = Boolean (host?.isPlugin);
    window.addEventListener ("kavel:patch-changed", (e) => patchChanged (e.detail?.reason));
    window.addEventListener ("pagehide", storeNow);
    window.addEventListener ("beforeunload", storeNow);
    document.addEventListener ("visibilitychange", () => {
        if (document.visibilityState === "hidden")
            storeNow ();
    });
    on ("hostPatchStateRestored", () => rebuildFromHost ().catch ((err) => console.error (err)));

    if (!host?.isPlugin)
        return editor.start ();
    const found = await rebuildFromHost ();
    // A new instrument that holds nothing gets something to play; the effect stays an empty pass-through.
    if (found === "empty" && !host.isFx)
        await editor.adopt (JSON.stringify (starterPatch));
    else if (found === "empty")
        await editor.adopt (JSON.stringify ({ modules : [], cables : [] }));
}
