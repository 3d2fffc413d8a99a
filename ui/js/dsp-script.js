// The custom DSP module's script on its card: edited as text, compiled by the native side, and kept in the
// module's record ("customDspCode") once it compiles, so saves, exports and the host session carry it and a
// reopened patch runs it instead of passing audio through.
import { extendEditor } from "./patch.js";
import { el } from "./dom.js";

const maxScriptLength = 64 * 1024;

// What the user typed but has not compiled yet, per module, kept over the card's redraws.
const drafts = new Map ();
const answers = new Map ();

const describe = (r) => r?.ok ? `compiled: ${r.name || "script"} (${r.moduleType}, ${r.instructionCount} instructions)`
                              : `line ${r?.errorLine ?? "?"}: ${r?.error ?? "not compiled"}`;

function scriptCard (module, api) {
    const id = module.id;
    const text = el ("textarea", { rows : 6, spellcheck : false, maxLength : maxScriptLength,
                                   value : drafts.get (id) ?? module.customDspCode ?? "",
                                   placeholder : "// @type fx\noutL = inL * p1;\noutR = inR * p1;",
                                   dataset : { dspScript : id } });
    text.addEventListener ("input", () => drafts.set (id, text.value));
    const status = el ("p", { className : "muted", dataset : { dspStatus : id },
                              textContent : answers.get (id) ?? (module.customDspCode ? "saved script" : "default script") });
    const compile = el ("button", { type : "button", textContent : "Compile", dataset : { dspCompile : id } });
    compile.addEventListener ("click", async () => {
        const source = text.value;
        try {
            const r = await api.native.compileCustomDsp (id, source);
            answers.set (id, describe (r));
            status.textContent = describe (r);
            if (!r?.ok || !api.module (id))
                return;
            drafts.delete (id);
            // The record holds the script that runs, so the next whole patch (and every copy of it) has it.
            await api.update (id, (m) => ({ ...m, customDspCode : source }));
        } catch (err) {
            status.textContent = String (err);
        }
    });
    return el ("div", { className : "dsp-script", dataset : { dsp : id } }, text, el ("div", { className : "row" }, compile), status);
}

extendEditor ({
    cardPart : (module, api) => module.type === "aiact" ? scriptCard (module, api) : null,
});
