// The drum machine's sample pads on its card: pick a file, drop or upload one, clear the sample or remove the
// pad's sample slot, and the loaded sample's name on the pad as the engine's telemetry reports it.
import { on } from "../__webview/bridge.js";
import { extendEditor } from "./patch.js";
import { el } from "./dom.js";

const padCount = 10;
export const uploadLimitBytes = 48 * 1024 * 1024; // one-shots; a longer file belongs on the audio deck

// Per drum module: the pads as telemetry last reported them ({ loaded, name }).
let reported = {};

/** The file's bytes as Base64 text, without the data-address prefix. */
export function fileAsBase64 (file) {
    return new Promise ((resolve, reject) => {
        const reader = new FileReader ();
        reader.onload = () => resolve (String (reader.result).replace (/^data:[^,]*,/, ""));
        reader.onerror = () => reject (reader.error ?? new Error (`Could not read ${file.name}`));
        reader.readAsDataURL (file);
    });
}

function padTile (native, moduleId, pad) {
    const name = el ("span", { className : "pad-sample", dataset : { padName : String (pad) } });
    const note = el ("span", { className : "muted pad-note", role : "status" });
    const shown = reported[moduleId]?.[pad];
    name.textContent = shown?.loaded ? shown.name : "synth voice";

    const act = (body) => async (...args) => {
        note.textContent = "";
        try {
            await body (...args);
        } catch (err) {
            note.textContent = String (err?.message ?? err);
        }
    };
    const loaded = (answer, what) => {
        if (typeof answer === "string" && answer !== "") {
            name.textContent = answer;
            return;
        }
        throw new Error (`${what} did not load: not an audio file Kavel reads`);
    };
    const upload = act (async (file) => {
        if (!file)
            return;
        if (file.size > uploadLimitBytes)
            throw new Error (`${file.name} is larger than ${uploadLimitBytes >> 20} MB`);
        note.textContent = "loading…";
        loaded (await native.loadDrumPadSampleBase64 (moduleId, pad, file.name, await fileAsBase64 (file)), file.name);
        note.textContent = "";
    });

    const button = (text, title, action, data) => {
        const b = el ("button", { type : "button", className : "quiet", textContent : text, title, dataset : { [data] : String (pad) } });
        b.addEventListener ("click", act (action));
        return b;
    };
    const file = el ("input", { type : "file", accept : ".wav,.aiff,.aif,.mp3,.flac,.ogg,audio/*", hidden : true, dataset : { padFile : String (pad) } });
    file.addEventListener ("change", () => { upload (file.files?.[0]); file.value = ""; });

    const tile = el ("div", { className : "drum-pad", dataset : { pad : String (pad) } },
                     el ("strong", { textContent : String (pad + 1) }), name,
                     el ("div", { className : "row" },
                         button ("Pick…", "Choose a sample file", async () => {
                             const answer = await native.pickDrumPadSample (moduleId, pad);
                             if (answer !== null && answer !== undefined)
                                 loaded (answer, "The chosen file");
                         }, "padPick"),
                         button ("Upload", "Upload a sample", async () => file.click (), "padUpload"),
                         button ("Clear", "Back to the synth voice", async () => {
                             await native.clearDrumPadSample (moduleId, pad);
                             name.textContent = "synth voice";
                         }, "padClear"),
                         button ("Remove", "Remove the pad's sample slot", async () => {
                             await native.removeDrumPadSampleSlot (moduleId, pad);
                             name.textContent = "synth voice";
                         }, "padRemove")),
                     file, note);
    tile.addEventListener ("dragover", (e) => { e.preventDefault (); tile.classList.add ("drop"); });
    tile.addEventListener ("dragleave", () => tile.classList.remove ("drop"));
    tile.addEventListener ("drop", (e) => {
        e.preventDefault ();
        tile.classList.remove ("drop");
        upload (e.dataTransfer?.files?.[0]);
    });
    return tile;
}

// The pads' names are visited only when a report changes them: a tile made later takes its name from the last
// report, and the step that moves with every report is not among them.
let reportedKey = "{}";
on ("telemetry", (t) => {
    const drums = t?.drums ?? {};
    const next = {};
    for (const [ id, state ] of Object.entries (drums))
        next[id] = Array.isArray (state?.pads) ? state.pads : [];
    const key = JSON.stringify (next);
    if (key === reportedKey)
        return;
    reportedKey = key;
    reported = next;
    for (const name of document.querySelectorAll ("[data-drum-samples] [data-pad-name]")) {
        const id = name.closest ("[data-drum-samples]").dataset.drumSamples;
        const pad = reported[id]?.[Number (name.dataset.padName)];
        // Written only when it changes: a text set twenty times a second lays the page out as often.
        const text = pad?.loaded ? pad.name : "synth voice";
        if (pad && name.textContent !== text)
            name.textContent = text;
    }
});

extendEditor ({
    cardPart : (module, api) => module.type !== "drums" ? null
        : el ("div", { className : "drum-pads", dataset : { drumSamples : module.id } },
              ...Array.from ({ length : padCount }, (_, pad) => padTile (api.native, module.id, pad))),
});
