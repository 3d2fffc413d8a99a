// Hosted plug-ins: the catalogue card scans and lists them and shows the load errors and notices of telemetry;
// each "plugin" module's card picks one of the catalogue, loads it into that module, opens its editor, moves its
// parameters and learns which one the user moves in its own editor. Everything shown is the native side's last
// answer or event.
import { on } from "../__webview/bridge.js";
import { extendEditor } from "./patch.js";
import { el } from "./dom.js";

const describe = (p) => `${p.name} — ${p.manufacturer} (${p.format})`;

// The catalogue as "getPluginList" last answered; every chooser on the page lists it.
let catalogue = [];
const choosers = new Set ();

function fillChooser (chooser, chosen) {
    chooser.replaceChildren (el ("option", { value : "", textContent : catalogue.length ? "choose a plug-in…" : "no plug-ins catalogued" }),
                             ...catalogue.map ((p) => el ("option", { value : p.id, textContent : describe (p) })));
    if (catalogue.some ((p) => p.id === chosen))
        chooser.value = chosen;
}

async function refreshCatalogue (native) {
    const plugins = await native.getPluginList ();
    catalogue = Array.isArray (plugins) ? plugins : [];
    for (const chooser of choosers) {
        if (! chooser.isConnected) {
            choosers.delete (chooser);
            continue;
        }
        fillChooser (chooser, chooser.value || chooser.dataset.chosen);
    }
    return catalogue;
}

// The record carries its plug-in's own state, so "syncGraph", saves, exports and the host session bring the
// plug-in back as it was. The state is read after a load, after a parameter moved (here or in its own editor)
// and, while its editor may be open, every few seconds: no event says when that window closes.
const captureAfterMs = 300;
const editorPollMs = 2000;
let editorApi = null; // the patch editor's card api, for changes that come from events
const captureTimers = new Map ();
const polled = new Set ();

async function captureState (moduleId) {
    captureTimers.delete (moduleId);
    const api = editorApi;
    const module = api?.module (moduleId);
    if (!module || module.type !== "plugin" || !module.pluginId)
        return;
    const state = await api.native.getPluginState (moduleId);
    if (typeof state !== "string" || state === "" || state === api.module (moduleId)?.pluginStateBase64)
        return;
    await api.update (moduleId, (m) => ({ ...m, pluginStateBase64 : state }));
}

export function pluginStateTouched (moduleId) {
    if (!captureTimers.has (moduleId))
        captureTimers.set (moduleId, setTimeout (() => captureState (moduleId).catch ((err) => console.error (err)), captureAfterMs));
}

function pollWhileEditorOpen (moduleId) {
    if (polled.has (moduleId))
        return;
    polled.add (moduleId);
    const timer = setInterval (() => {
        if (!editorApi?.module (moduleId)) {
            clearInterval (timer);
            polled.delete (moduleId);
            return;
        }
        pluginStateTouched (moduleId);
    }, editorPollMs);
}

/** The sliders of a loaded plug-in's parameters; a move is kept in the reply's list, as the native side now holds it. */
export function parameterSliders (native, moduleId, parameters) {
    return parameters.map ((p) => {
        const slider = el ("input", { type : "range", min : 0, max : 1, step : 0.001, value : p.value });
        const text = el ("output", { className : "value", textContent : p.text });
        slider.addEventListener ("input", async () => {
            const value = Number (slider.value);
            if (await native.setPluginParam (moduleId, p.index, value)) {
                p.value = value;
                pluginStateTouched (moduleId);
            }
        });
        return el ("li", { dataset : { index : p.index } }, el ("span", { textContent : p.name }), slider, text);
    });
}

/** Shows a "loadPlugin" or "openPluginEditor" answer: the loaded plug-in or the error text. */
export const replyText = (r) => r?.ok ? `${r.name} by ${r.manufacturer} (${r.format})` : String (r?.error ?? "load failed");

// Per module: the last load answer (or "loading"), and the last editor error, kept over the card's redraws.
const answers = new Map ();
// Per module: the load error and notice telemetry last reported.
let reported = { errors : {}, notices : {} };
let learning = "";

function pluginCard (module, api) {
    const { native } = api;
    editorApi = api;
    const id = module.id;
    // An answer for another plug-in than the record names (a module removed and added again) is not shown.
    const held = answers.get (id);
    const answer = held?.reply?.ok && held.pluginId !== module.pluginId ? undefined : held;
    const chooser = el ("select", { title : "Plug-in", dataset : { pluginChooser : id, chosen : module.pluginId ?? "" } });
    fillChooser (chooser, module.pluginId ?? "");
    choosers.add (chooser);

    const saved = module.pluginName ? `${module.pluginName}${module.pluginFormat ? ` (${module.pluginFormat})` : ""}` : "no plug-in loaded";
    const reply = el ("p", { className : "muted", dataset : { pluginReply : id },
                             textContent : answer?.loading ? "loading…" : answer?.editorError ?? (answer?.reply ? replyText (answer.reply) : saved) });
    const params = el ("ul", { className : "plain", dataset : { pluginParams : id } },
                       ...(answer?.reply?.ok ? parameterSliders (native, id, answer.reply.parameters ?? []) : []));
    const messages = el ("p", { className : "muted", dataset : { pluginMessages : id },
                                textContent : [ reported.errors[id], reported.notices[id] ].filter (Boolean).join (" · ") });

    const act = (body) => () => body ().catch ((err) => { reply.textContent = String (err); });
    const load = el ("button", { type : "button", textContent : "Load", dataset : { pluginLoad : id } });
    load.addEventListener ("click", act (async () => {
        const pluginId = chooser.value;
        if (pluginId === "")
            return;
        answers.set (id, { loading : true });
        api.redraw ();
        const r = await native.loadPlugin (id, pluginId);
        answers.set (id, { reply : r, pluginId });
        if (! r?.ok || ! api.module (id))
            return api.redraw ();
        // The record names what is loaded, so the next whole patch keeps this instance instead of dropping it.
        // A saved state belongs to the plug-in it came from; another one starts from its own defaults.
        const state = await native.getPluginState (id);
        await api.update (id, (m) => ({ ...m, pluginStateBase64 : typeof state === "string" && state !== "" ? state : m.pluginId === pluginId ? m.pluginStateBase64 ?? "" : "",
                                         pluginId, pluginName : r.name, pluginManufacturer : r.manufacturer,
                                         pluginFormat : r.format, pluginIsInstrument : Boolean (r.isInstrument) }));
    }));
    const editor = el ("button", { type : "button", textContent : "Editor", dataset : { pluginEditor : id } });
    editor.addEventListener ("click", act (async () => {
        const r = await native.openPluginEditor (id);
        if (r?.ok)
            pollWhileEditorOpen (id);
        answers.set (id, { ...answers.get (id), editorError : r?.ok ? undefined : replyText (r) });
        reply.textContent = r?.ok ? (answers.get (id)?.reply ? replyText (answers.get (id).reply) : saved) : replyText (r);
    }));
    const learn = el ("input", { type : "checkbox", checked : learning === id, dataset : { pluginLearn : id } });
    learn.addEventListener ("change", act (async () => {
        const next = learn.checked ? id : "";
        await native.setPluginParamLearnModule (next);
        learning = next;
        api.redraw ();
    }));

    const audition = el ("button", { type : "button", textContent : "Audition chord", dataset : { pluginAudition : id } });
    audition.addEventListener ("click", act (() => native.auditionPluginChord (id)));

    return el ("div", { className : "plugin-module", dataset : { plugin : id } },
               el ("div", { className : "row" }, chooser, load, editor, el ("label", {}, learn, document.createTextNode (" Learn")), audition),
               reply, mappedChooser (module, api, answer?.reply?.ok ? answer.reply.parameters ?? [] : [], reply), params, messages);
}

export const maxMappedParams = 8; // the module has eight knobs for its plug-in

/** The mapped parameters as the record holds them: whole numbers, each once, at most eight. */
export function mappedList (value) {
    const out = [];
    for (const index of Array.isArray (value) ? value : [])
        if (Number.isInteger (index) && index >= 0 && !out.includes (index) && out.length < maxMappedParams)
            out.push (index);
    return out;
}

// Which plug-in parameters the module's knobs p0..p7 play: chosen here or learned from the plug-in's editor.
async function setMapped (api, id, next, where) {
    const list = mappedList (next);
    if (!await api.native.setPluginMappedParams (id, list)) {
        where.textContent = "The module is not in the engine's patch";
        return;
    }
    await api.update (id, (m) => ({ ...m, pluginMappedParams : list }));
}

function mappedChooser (module, api, parameters, where) {
    const id = module.id;
    const mapped = mappedList (module.pluginMappedParams);
    const nameOf = (index) => parameters.find ((p) => p.index === index)?.name ?? `parameter ${index}`;
    const knobs = mapped.map ((index, n) => {
        const value = module.params?.[`p${n}`] ?? parameters.find ((p) => p.index === index)?.value ?? 0.5;
        const knob = el ("input", { type : "range", min : 0, max : 1, step : 0.001, value,
                                    dataset : { moduleId : id, paramId : `p${n}`, pluginMapped : String (index) } });
        knob.addEventListener ("input", () => window.dispatchEvent (new CustomEvent ("kavel:set-param",
                                                  { detail : { moduleId : id, paramId : `p${n}`, value : Number (knob.value) } })));
        knob.addEventListener ("contextmenu", (e) => {
            e.preventDefault ();
            window.dispatchEvent (new CustomEvent ("kavel:knob-menu", { detail : { moduleId : id, paramId : `p${n}`, x : e.clientX, y : e.clientY } }));
        });
        const drop = el ("button", { type : "button", className : "remove", textContent : "×", title : "Unmap" });
        drop.addEventListener ("click", () => setMapped (api, id, mapped.filter ((i) => i !== index), where));
        return el ("li", { dataset : { mapped : String (index) } }, el ("span", { textContent : nameOf (index) }), knob,
                   el ("output", { className : "value", dataset : { mappedText : String (n) } }), drop);
    });
    const add = el ("select", { title : "Map a parameter to a knob", dataset : { pluginMapAdd : id }, disabled : mapped.length >= maxMappedParams || parameters.length === 0 },
                    el ("option", { value : "", textContent : parameters.length ? "map a parameter…" : "load the plug-in to map its parameters" }),
                    ...parameters.filter ((p) => !mapped.includes (p.index)).map ((p) => el ("option", { value : String (p.index), textContent : p.name })));
    add.addEventListener ("change", () => add.value !== "" && setMapped (api, id, [ ...mapped, Number (add.value) ], where));
    return el ("div", { className : "plugin-mapped", dataset : { pluginMappedFor : id } }, el ("ul", { className : "plain" }, ...knobs), add);
}

export function startPlugins (native, container) {
    const status = el ("p", { className : "muted", id : "pluginStatus", textContent : "" });
    const list = el ("ul", { id : "pluginList", className : "plain" });
    const touched = el ("p", { id : "pluginTouched", className : "muted", textContent : "" });
    const messages = el ("p", { id : "pluginMessages", className : "muted", textContent : "" });
    const scan = el ("button", { id : "pluginScan", type : "button", textContent : "Scan" });
    scan.addEventListener ("click", () => {
        status.textContent = "scanning…";
        native.scanPlugins ().catch ((err) => { status.textContent = String (err); });
    });

    async function refreshList () {
        const plugins = await refreshCatalogue (native);
        list.replaceChildren (...plugins.map ((p) => el ("li", { dataset : { pluginId : p.id }, textContent : describe (p) })));
        if (plugins.length === 0)
            status.textContent ||= "no plug-ins catalogued";
    }

    on ("pluginScanProgress", (p) => {
        status.textContent = p.status;
        if (p.refreshList || p.done)
            refreshList ();
    });
    on ("pluginParamTouched", (t) => {
        touched.textContent = `${t.moduleId}: ${t.name} = ${t.text}`;
        pluginStateTouched (t.moduleId);
        // While learning, the parameter the user moves in the plug-in's own editor gets the next free knob.
        const api = editorApi;
        const module = api?.module (t.moduleId);
        if (learning !== t.moduleId || !module)
            return;
        const mapped = mappedList (module.pluginMappedParams);
        if (!mapped.includes (t.index) && mapped.length < maxMappedParams)
            setMapped (api, t.moduleId, [ ...mapped, t.index ], touched);
    });
    on ("telemetry", (t) => {
        for (const [ id, values ] of Object.entries (t.pluginValues ?? {}))
            (Array.isArray (values) ? values : []).forEach ((v, n) => {
                const out = document.querySelector (`[data-plugin-mapped-for="${CSS.escape (id)}"] [data-mapped-text="${n}"]`);
                if (out && out.textContent !== (v?.text ?? ""))
                    out.textContent = v?.text ?? "";
            });
        reported = { errors : t.pluginErrors ?? {}, notices : t.pluginNotices ?? {} };
        const texts = [ ...Object.entries (reported.errors), ...Object.entries (reported.notices) ];
        // Written only when they change: a text set twenty times a second lays the page out as often. A card
        // made later takes its text from the last report, so the cards are visited only on a change.
        const all = texts.map (([ id, text ]) => `${id}: ${text}`).join (" · ");
        if (messages.textContent === all)
            return;
        messages.textContent = all;
        for (const p of document.querySelectorAll ("[data-plugin-messages]")) {
            const id = p.dataset.pluginMessages;
            const text = [ reported.errors[id], reported.notices[id] ].filter (Boolean).join (" · ");
            if (p.textContent !== text)
                p.textContent = text;
        }
    });

    container.append (el ("section", { className : "card", id : "plugins" },
                          el ("h2", { textContent : "Plug-ins" }),
                          el ("p", { className : "muted", textContent : "Add a Plug-in module to the patch and choose one on its card." }),
                          el ("div", { className : "row" }, scan, status),
                          list, touched, messages));
    return refreshList ();
}

extendEditor ({
    cardPart : (module, api) => module.type === "plugin" ? pluginCard (module, api) : null,
});
