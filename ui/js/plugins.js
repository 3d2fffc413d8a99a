// Hosted plug-ins: scan, list, load into a "plugin" module, open its editor, move its parameters and learn
// which one the user moves in its own editor. Everything shown is the native side's last answer or event.
import { on } from "../__webview/bridge.js";

const el = (tag, props = {}, ...children) => {
    const e = document.createElement (tag);
    const { dataset, ...rest } = props;
    Object.assign (e, rest);
    Object.assign (e.dataset, dataset ?? {});
    e.append (...children);
    return e;
};

export function startPlugins (native, container) {
    const status = el ("p", { className : "muted", id : "pluginStatus", textContent : "" });
    const list = el ("select", { id : "pluginList", size : 5 });
    const moduleId = el ("input", { id : "pluginModule", placeholder : "module id", value : "" });
    const reply = el ("p", { id : "pluginReply", className : "muted", textContent : "no plug-in loaded" });
    const params = el ("ul", { id : "pluginParams", className : "plain" });
    const touched = el ("p", { id : "pluginTouched", className : "muted", textContent : "" });
    const messages = el ("p", { id : "pluginMessages", className : "muted", textContent : "" });
    const button = (id, text, action) => {
        const b = el ("button", { id, type : "button", textContent : text });
        b.addEventListener ("click", () => action ().catch ((err) => { reply.textContent = String (err); }));
        return b;
    };

    async function refreshList () {
        const plugins = await native.getPluginList ();
        list.replaceChildren (...plugins.map ((p) => el ("option", { value : p.id, textContent : `${p.name} — ${p.manufacturer} (${p.format})` })));
        if (plugins.length === 0)
            status.textContent ||= "no plug-ins catalogued";
    }

    function showParameters (module, parameters) {
        params.replaceChildren (...parameters.map ((p) => {
            const slider = el ("input", { type : "range", min : 0, max : 1, step : 0.001, value : p.value });
            const text = el ("output", { className : "value", textContent : p.text });
            slider.addEventListener ("input", async () => {
                await native.setPluginParam (module, p.index, Number (slider.value));
            });
            return el ("li", { dataset : { index : p.index } }, el ("span", { textContent : p.name }), slider, text);
        }));
    }

    const load = button ("pluginLoad", "Load", async () => {
        const module = moduleId.value.trim ();
        if (module === "" || list.value === "")
            return;
        reply.textContent = "loading…";
        const r = await native.loadPlugin (module, list.value);
        reply.textContent = r.ok ? `${r.name} by ${r.manufacturer} (${r.format})` : r.error;
        showParameters (module, r.ok ? r.parameters : []);
    });
    const editor = button ("pluginEditor", "Editor", async () => {
        const r = await native.openPluginEditor (moduleId.value.trim ());
        if (! r.ok)
            reply.textContent = r.error;
    });
    const learn = el ("input", { type : "checkbox", id : "pluginLearn" });
    learn.addEventListener ("change", () => native.setPluginParamLearnModule (learn.checked ? moduleId.value.trim () : ""));
    const scan = button ("pluginScan", "Scan", async () => {
        status.textContent = "scanning…";
        await native.scanPlugins ();
    });

    on ("pluginScanProgress", (p) => {
        status.textContent = p.status;
        if (p.refreshList || p.done)
            refreshList ();
    });
    on ("pluginParamTouched", (t) => {
        touched.textContent = `${t.moduleId}: ${t.name} = ${t.text}`;
    });
    on ("telemetry", (t) => {
        const texts = [ ...Object.entries (t.pluginErrors ?? {}), ...Object.entries (t.pluginNotices ?? {}) ];
        messages.textContent = texts.map (([ id, text ]) => `${id}: ${text}`).join (" · ");
    });

    container.append (el ("section", { className : "card", id : "plugins" },
                          el ("h2", { textContent : "Plug-ins" }),
                          el ("div", { className : "row" }, scan, status),
                          list,
                          el ("div", { className : "row" }, moduleId, load, editor,
                              el ("label", {}, learn, document.createTextNode (" Learn"))),
                          reply, params, touched, messages));
    return refreshList ();
}
