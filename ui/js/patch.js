// The patch editor: a canvas of module panels placed freely, cables dragged from port to port and drawn beneath
// the panels, rotary knobs, each module's own controls, undo and redo, copy and paste, and the keyboards.
// The patch it edits is the one it last sent: every edit builds the next lists from that one and sends them
// whole with "syncGraph"; knob moves go out with "setParam". Positions are kept in each module's record
// (x, y), which the native side ignores and the saved patch carries.
import { on } from "../__webview/bridge.js";
import { el } from "./dom.js";
import { makeKnob, refreshKnobColours } from "./knob.js";
import { categories, types, labelOf, knobsOf, basePorts, freshFields, takesNotes } from "./module-table.js";
import { moduleControls, scriptHeader } from "./module-controls.js";
import { startTelemetryView } from "./telemetry-view.js";
import { startKeyboard } from "./keyboard.js";
import { patchProblem } from "./host-state.js";

// What other page modules add: card parts (module, editor) → element or null, ports (module) → extra ports,
// and the fields of a new module (module) → fields, by module type.
const extensions = { cardParts : [], ports : [], fresh : new Map () };
export function extendEditor ({ cardPart, ports, fresh } = {}) {
    if (cardPart)
        extensions.cardParts.push (cardPart);
    if (ports)
        extensions.ports.push (ports);
    for (const [ type, fields ] of Object.entries (fresh ?? {}))
        extensions.fresh.set (type, fields);
}

function portsOf (module) {
    const ports = basePorts (module.type);
    for (const more of extensions.ports)
        ports.push (...more (module));
    return ports;
}

const historyLimit = 200;
const panelWidth = { stepseq : 430, drums : 500, player : 440, aiact : 380, mixer : 300, euclid : 300 };
const widthOf = (type) => panelWidth[type] ?? 210;
const typing = (target) => target instanceof HTMLElement && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test (target.tagName));
const patchChanged = (reason) => window.dispatchEvent (new CustomEvent ("kavel:patch-changed", { detail : { reason } }));
const clone = (value) => JSON.parse (JSON.stringify (value));

export function startPatchEditor (native, root) {
    let sent = { modules : [], cables : [] }; // the patch the native side holds
    const undoStack = [], redoStack = [];
    const selection = new Set ();
    let selectedCable = null;
    let pending = null; // an out port armed by a click, waiting for a click on an in port or a knob
    let view = { x : 0, y : 0, zoom : 1 };
    let addPoint = null; // where the browser adds its next module, in canvas units
    const panels = new Map (); // module id → { record, element }
    const scripts = new Map (); // module id → the compile answer of its script

    const viewport = root.querySelector ("#canvas");
    const world = root.querySelector ("#world");
    const rack = root.querySelector ("#rack");
    const wires = root.querySelector ("#wires");
    const browser = root.querySelector ("#browser");
    const cableList = document.querySelector ("#cables") ?? el ("ul");

    // ---- sending and history

    const snapshot = () => JSON.stringify (sent);
    function remember (before = snapshot ()) {
        undoStack.push (before);
        if (undoStack.length > historyLimit)
            undoStack.shift ();
        redoStack.length = 0;
    }

    // The next edit builds on this patch at once: the native side runs the calls in the order they are made,
    // so two quick edits both land instead of the second replacing the first.
    async function send (next, { record = true, resetTransport = false } = {}) {
        if (record)
            remember ();
        sent = next;
        const done = native.syncGraph (next.modules, next.cables, resetTransport);
        render (); // panels' own native calls queue behind the sync, so they find their module
        await done;
        patchChanged ("sync");
    }

    const restore = (text) => {
        const patch = JSON.parse (text);
        panels.clear ();
        return send (patch, { record : false });
    };
    function undo () {
        if (undoStack.length === 0)
            return;
        redoStack.push (snapshot ());
        return restore (undoStack.pop ());
    }
    function redo () {
        if (redoStack.length === 0)
            return;
        undoStack.push (snapshot ());
        return restore (redoStack.pop ());
    }

    const update = (id, change) => send ({ modules : sent.modules.map ((m) => m.id === id ? change (m) : m), cables : sent.cables });
    const moduleById = (id) => sent.modules.find ((m) => m.id === id);

    function freeId (prefix, taken) {
        for (let n = 1;; ++n)
            if (!taken.has (`${prefix}${n}`))
                return `${prefix}${n}`;
    }
    const moduleIds = () => new Set (sent.modules.map ((m) => m.id));

    // ---- placing modules

    const sizeOf = (m) => {
        const e = panels.get (m.id)?.element;
        return e && e.offsetWidth > 0 ? [ e.offsetWidth, e.offsetHeight ] : [ widthOf (m.type), 240 ];
    };
    function visibleArea () {
        const r = viewport.getBoundingClientRect ();
        return { x : -view.x / view.zoom, y : -view.y / view.zoom, w : r.width / view.zoom, h : r.height / view.zoom };
    }
    // The first spot in view where a panel of that size overlaps nothing, else beside everything.
    function freeSpot (type, near) {
        const [ w, h ] = [ widthOf (type), 240 ];
        const boxes = sent.modules.map ((m) => { const [ mw, mh ] = sizeOf (m); return [ m.x ?? 0, m.y ?? 0, mw, mh ]; });
        const clear = (x, y) => boxes.every (([ bx, by, bw, bh ]) => x + w + 12 <= bx || bx + bw + 12 <= x || y + h + 12 <= by || by + bh + 12 <= y);
        if (near && clear (near.x, near.y))
            return near;
        const area = visibleArea ();
        for (let y = Math.round (area.y + 16); y + h <= area.y + area.h || y === Math.round (area.y + 16); y += 24)
            for (let x = Math.round (area.x + 16); x + w <= area.x + area.w; x += 24)
                if (clear (x, y))
                    return { x, y };
        const right = Math.max (area.x, ...boxes.map (([ bx, , bw ]) => bx + bw)) + 24;
        return { x : right, y : Math.round (area.y + 16) };
    }

    async function addModule (type, at = addPoint) {
        const module = { id : freeId (type, moduleIds ()), type, ...freshFields (type) };
        module.params = Object.fromEntries (knobsOf (module).map (([ id, value ]) => [ id, value ]));
        Object.assign (module, extensions.fresh.get (type)?.(module));
        if (type === "aiact" && !module.customDspCode)
            module.customDspCode = scriptHeader.defaultScript;
        const spot = freeSpot (type, at);
        module.x = spot.x;
        module.y = spot.y;
        addPoint = null;
        closeBrowser ();
        await send ({ modules : [ ...sent.modules, module ], cables : sent.cables });
        reveal (module);
        return module;
    }

    function removeModules (ids) {
        if (ids.size === 0)
            return;
        for (const id of ids)
            selection.delete (id);
        return send ({ modules : sent.modules.filter ((m) => !ids.has (m.id)),
                       cables : sent.cables.filter ((c) => !ids.has (c.fromAct) && !ids.has (c.toAct)) });
    }
    const removeCable = (id) => {
        if (selectedCable === id)
            selectedCable = null;
        return send ({ modules : sent.modules, cables : sent.cables.filter ((c) => c.id !== id) });
    };

    // ---- copy and paste

    let clipboard = null;
    function copySelection () {
        const ids = selection;
        if (ids.size === 0)
            return;
        clipboard = { modules : clone (sent.modules.filter ((m) => ids.has (m.id))),
                      cables : clone (sent.cables.filter ((c) => ids.has (c.fromAct) && ids.has (c.toAct))) };
    }
    function paste () {
        if (clipboard === null || clipboard.modules.length === 0)
            return;
        const taken = moduleIds ();
        const rename = new Map ();
        const modules = clipboard.modules.map ((m) => {
            const id = freeId (m.type, taken);
            taken.add (id);
            rename.set (m.id, id);
            return { ...clone (m), id, x : (m.x ?? 0) + 32, y : (m.y ?? 0) + 32 };
        });
        const cableIds = new Set (sent.cables.map ((c) => c.id));
        const cables = clipboard.cables.map ((c) => {
            const id = freeId ("c", cableIds);
            cableIds.add (id);
            return { ...c, id, fromAct : rename.get (c.fromAct), toAct : rename.get (c.toAct) };
        });
        selection.clear ();
        modules.forEach ((m) => selection.add (m.id));
        clipboard = { modules : clone (modules), cables : clone (cables) }; // the next paste steps on again
        return send ({ modules : [ ...sent.modules, ...modules ], cables : [ ...sent.cables, ...cables ] });
    }

    // ---- cables

    const typeOf = (id) => moduleById (id)?.type;
    // Only cables the engine links: a notes input may hear note cables from some sources only.
    const compatible = (from, to) => from.module !== to.module && from.kind === to.kind
                                     && (from.kind !== "harmony" || takesNotes (typeOf (to.module), to.name, typeOf (from.module)));
    function connect (from, to) {
        if (!compatible (from, to))
            return render ();
        const cable = { id : freeId ("c", new Set (sent.cables.map ((c) => c.id))), kind : from.kind, fromAct : from.module,
                        fromPort : from.name, toAct : to.module, toPort : to.name ?? "" };
        if (from.kind === "mod") {
            cable.toPort = "";
            cable.toParam = to.param;
            cable.depth = 0.35;
        }
        const same = (c) => c.kind === cable.kind && c.fromAct === cable.fromAct && c.fromPort === cable.fromPort
                            && c.toAct === cable.toAct && (c.toPort ?? "") === cable.toPort && (c.toParam ?? "") === (cable.toParam ?? "");
        if (sent.cables.some (same))
            return render ();
        return send ({ modules : sent.modules, cables : [ ...sent.cables, cable ] });
    }

    // What lies under the pointer: an in port, or a knob for a modulation cable.
    function targetAt (x, y, kind) {
        const hit = document.elementFromPoint (x, y);
        const port = hit?.closest?.("[data-port]");
        if (port) {
            const [ module, dir, portKind, name ] = port.dataset.port.split (":");
            return dir === "in" && portKind === kind ? { module, kind, name } : null;
        }
        const knob = hit?.closest?.(".knob[data-param-id]");
        if (knob && kind === "mod")
            return { module : knob.dataset.moduleId, kind, param : knob.dataset.paramId };
        return null;
    }

    // Canvas units of a point on screen.
    function toWorld (clientX, clientY) {
        const r = world.getBoundingClientRect ();
        return { x : (clientX - r.left) / view.zoom, y : (clientY - r.top) / view.zoom };
    }
    function centreOf (node) {
        const r = node.getBoundingClientRect ();
        return toWorld (r.left + r.width / 2, r.top + r.height / 2);
    }

    // A cable dragged out of a port: follows the pointer and lands on what is under it when let go.
    // Taken from an in port that already has a cable, it is that cable picked up: let go on nothing, it is gone.
    function dragCable (e, from, start, picked = null) {
        const path = document.createElementNS ("http://www.w3.org/2000/svg", "path");
        path.setAttribute ("class", `${from.kind} dragging`);
        wires.append (path);
        let moved = false;
        const sx = e.clientX, sy = e.clientY;
        const onMove = (ev) => {
            moved ||= Math.hypot (ev.clientX - sx, ev.clientY - sy) > 4;
            const p = toWorld (ev.clientX, ev.clientY);
            path.setAttribute ("d", curve (start, p));
        };
        const onUp = (ev) => {
            window.removeEventListener ("pointermove", onMove);
            window.removeEventListener ("pointerup", onUp);
            path.remove ();
            if (!moved && picked === null) { // a click arms the port instead
                pending = pending && pending.module === from.module && pending.name === from.name ? null : from;
                return render ();
            }
            const to = targetAt (ev.clientX, ev.clientY, from.kind);
            const rest = picked ? sent.cables.filter ((c) => c.id !== picked.id) : sent.cables;
            if (to === null || !compatible (from, to)) {
                if (picked)
                    send ({ modules : sent.modules, cables : rest });
                return;
            }
            if (picked) {
                sent = { modules : sent.modules, cables : rest }; // one history step for the move
                remember (JSON.stringify ({ modules : sent.modules, cables : [ ...rest, picked ] }));
                const cable = { ...picked, toAct : to.module, toPort : from.kind === "mod" ? "" : to.name, toParam : from.kind === "mod" ? to.param : picked.toParam };
                return send ({ modules : sent.modules, cables : [ ...rest, cable ] }, { record : false });
            }
            connect (from, to);
        };
        window.addEventListener ("pointermove", onMove);
        window.addEventListener ("pointerup", onUp);
    }

    function portButton (module, port) {
        const b = el ("button", { type : "button", className : `port ${port.kind} ${port.dir}`, textContent : port.name,
                                  title : `${port.kind === "harmony" ? "notes" : port.kind} ${port.dir === "in" ? "input" : "output"}`,
                                  dataset : { port : `${module.id}:${port.dir}:${port.kind}:${port.name}` } });
        if (pending && pending.module === module.id && pending.name === port.name && pending.kind === port.kind)
            b.classList.add ("armed");
        if (pending && port.dir === "in" && compatible (pending, { module : module.id, kind : port.kind, name : port.name }))
            b.classList.add ("target");
        b.addEventListener ("pointerdown", (e) => {
            if (e.button !== 0)
                return;
            e.stopPropagation ();
            e.preventDefault ();
            const here = centreOf (b);
            if (port.dir === "out")
                return dragCable (e, { module : module.id, kind : port.kind, name : port.name }, here);
            if (pending) { // the second click of click-to-cable
                const from = pending;
                pending = null;
                return connect (from, { module : module.id, kind : port.kind, name : port.name });
            }
            const cable = [ ...sent.cables ].reverse ().find ((c) => c.toAct === module.id && c.kind === port.kind && (c.toPort || "in") === port.name);
            if (!cable)
                return;
            const source = rack.querySelector (`[data-port="${CSS.escape (`${cable.fromAct}:out:${cable.kind}:${cable.fromPort}`)}"]`);
            dragCable (e, { module : cable.fromAct, kind : cable.kind, name : cable.fromPort }, source ? centreOf (source) : here, cable);
        });
        return b;
    }

    // ---- knobs

    function knobFor (module, [ id, def, label ]) {
        const knob = makeKnob ({ moduleId : module.id, paramId : id, label, value : module.params?.[id] ?? def, def,
                                 onBegin : () => remember (),
                                 onInput : (v) => setParam (module.id, id, v) });
        knob.addEventListener ("pointerdown", (e) => {
            if (pending?.kind === "mod" && pending.module !== module.id) { // the second click of a modulation cable
                e.stopImmediatePropagation ();
                const from = pending;
                pending = null;
                connect (from, { module : module.id, kind : "mod", param : id });
            }
        }, { capture : true });
        if (pending?.kind === "mod" && pending.module !== module.id)
            knob.classList.add ("target");
        return knob;
    }

    // The record holds the value at once, so the next whole patch carries it too.
    function setParam (moduleId, paramId, value) {
        const module = moduleById (moduleId);
        if (!module)
            return;
        module.params = { ...module.params, [paramId] : value };
        native.setParam (moduleId, paramId, value);
        patchChanged ("param");
    }
    window.addEventListener ("kavel:set-param", (e) => {
        const { moduleId, paramId, value } = e.detail ?? {};
        const v = Number (value);
        if (!moduleById (moduleId) || typeof paramId !== "string" || !Number.isFinite (v))
            return;
        const clamped = Math.max (0, Math.min (1, v));
        setParam (moduleId, paramId, clamped);
        rack.querySelector (`[data-module-id="${CSS.escape (moduleId)}"][data-param-id="${CSS.escape (paramId)}"]`)?.setValue?.(clamped);
    });

    // ---- module panels

    // What card parts may do: change a module's record and send the patch, or redraw after a native call.
    const partApi = {
        native,
        update,
        redraw : () => { panels.clear (); render (); },
        module : moduleById,
        knob : (module, spec) => knobFor (module, spec),
        scripts,
        setScriptInfo : (id, answer) => { scripts.set (id, answer); panels.delete (id); render (); },
        redrawModule : (id) => { panels.delete (id); render (); },
    };

    function modulePanel (module) {
        const info = module.type === "aiact" ? scripts.get (module.id) : null;
        const toggle = (field, text, title) => {
            const b = el ("button", { type : "button", className : `toggle ${field}`, textContent : text, title,
                                      dataset : { toggle : field } });
            b.setAttribute ("aria-pressed", String (Boolean (module[field])));
            b.addEventListener ("click", () => update (module.id, (m) => ({ ...m, [field] : !m[field] })));
            return b;
        };
        const remove = el ("button", { type : "button", className : "remove", textContent : "×", title : "Remove module" });
        remove.addEventListener ("click", () => removeModules (new Set ([ module.id ])));
        const title = el ("strong", { textContent : info?.ok && info.name ? info.name : labelOf (module.type) });
        const head = el ("header", {}, title, el ("span", { className : "muted", textContent : module.id }),
                         toggle ("muted", "M", "Mute"), toggle ("solo", "S", "Solo"), remove);
        const ports = portsOf (module);
        const jacks = el ("div", { className : "ports" },
                          el ("div", { className : "ins" }, ...ports.filter ((p) => p.dir === "in").map ((p) => portButton (module, p))),
                          el ("div", { className : "outs" }, ...ports.filter ((p) => p.dir === "out").map ((p) => portButton (module, p))));
        const meter = el ("canvas", { className : "scope", width : 200, height : 36, dataset : { scope : module.id } });
        const knobRow = el ("div", { className : "knobs" }, ...knobsOf (module, info?.params).map ((k) => knobFor (module, k)));
        const panel = el ("article", { className : "module", dataset : { id : module.id, type : module.type } }, head);
        if (info?.ok && info.subtitle)
            panel.append (el ("p", { className : "subtitle muted", textContent : info.subtitle }));
        panel.append (jacks, meter, knobRow, ...moduleControls (module, partApi));
        for (const part of extensions.cardParts) {
            const element = part (module, partApi);
            if (element)
                panel.append (element);
        }
        panel.style.left = `${module.x ?? 0}px`;
        panel.style.top = `${module.y ?? 0}px`;
        panel.style.width = `${widthOf (module.type)}px`;
        head.addEventListener ("pointerdown", (e) => startMove (e, module.id));
        panel.addEventListener ("pointerdown", (e) => {
            if (!e.shiftKey && !selection.has (module.id)) {
                selection.clear ();
                selection.add (module.id);
                showSelection ();
            }
        });
        return panel;
    }

    // Dragging a panel's head moves every selected panel; the new positions go out as one edit.
    function startMove (e, id) {
        if (e.button !== 0 || e.target.closest ("button, select, input"))
            return;
        e.preventDefault ();
        if (e.shiftKey)
            selection.has (id) ? selection.delete (id) : selection.add (id);
        else if (!selection.has (id)) {
            selection.clear ();
            selection.add (id);
        }
        selectedCable = null;
        showSelection ();
        const moving = sent.modules.filter ((m) => selection.has (m.id));
        const origin = moving.map ((m) => [ m, m.x ?? 0, m.y ?? 0 ]);
        const sx = e.clientX, sy = e.clientY;
        let moved = false;
        const onMove = (ev) => {
            const dx = (ev.clientX - sx) / view.zoom, dy = (ev.clientY - sy) / view.zoom;
            moved ||= Math.abs (dx) + Math.abs (dy) > 2;
            for (const [ m, x, y ] of origin) {
                const panel = panels.get (m.id)?.element;
                if (panel) {
                    panel.style.left = `${Math.round (x + dx)}px`;
                    panel.style.top = `${Math.round (y + dy)}px`;
                }
            }
            drawWires ();
        };
        const onUp = (ev) => {
            window.removeEventListener ("pointermove", onMove);
            window.removeEventListener ("pointerup", onUp);
            if (!moved)
                return;
            const dx = Math.round ((ev.clientX - sx) / view.zoom), dy = Math.round ((ev.clientY - sy) / view.zoom);
            const ids = new Set (moving.map ((m) => m.id));
            send ({ modules : sent.modules.map ((m) => ids.has (m.id) ? { ...m, x : (m.x ?? 0) + dx, y : (m.y ?? 0) + dy } : m),
                    cables : sent.cables });
        };
        window.addEventListener ("pointermove", onMove);
        window.addEventListener ("pointerup", onUp);
    }

    function showSelection () {
        for (const [ id, { element } ] of panels)
            element.classList.toggle ("selected", selection.has (id));
        for (const path of wires.querySelectorAll ("path[data-cable]"))
            path.classList.toggle ("selected", path.dataset.cable === selectedCable);
    }

    // A panel is rebuilt only when its record changed; the others keep their elements (and their canvases).
    // Replacing a panel can blur a control inside it, whose change handler edits again: that edit's render
    // runs once this one is done instead of inside it.
    let rendering = false, again = false;
    function render () {
        if (rendering) {
            again = true;
            return;
        }
        rendering = true;
        try {
            do {
                again = false;
                renderNow ();
            } while (again);
        } finally {
            rendering = false;
        }
    }
    function renderNow () {
        root.classList.toggle ("patching", pending !== null);
        const ids = moduleIds ();
        for (const id of [ ...panels.keys () ])
            if (!ids.has (id)) {
                panels.get (id).element.remove ();
                panels.delete (id);
            }
        for (const id of [ ...selection ])
            if (!ids.has (id))
                selection.delete (id);
        const patching = pending !== null;
        let previous = null;
        for (const module of sent.modules) {
            let entry = panels.get (module.id);
            if (!entry || entry.record !== module || entry.patching !== patching) {
                const element = modulePanel (module);
                if (entry?.element.parentNode === rack)
                    entry.element.replaceWith (element);
                entry = { record : module, element, patching };
                panels.set (module.id, entry);
            }
            const at = previous ? previous.nextSibling : rack.firstChild;
            if (entry.element !== at)
                rack.insertBefore (entry.element, at);
            previous = entry.element;
        }
        const current = new Set ([ ...panels.values () ].map ((p) => p.element));
        for (const child of [ ...rack.children ])
            if (!current.has (child))
                child.remove ();
        if (sent.modules.length === 0)
            rack.append (el ("p", { className : "muted empty", textContent : "Double-click the canvas or pick a module from the browser to add one; drag from an output to an input to cable them." }));
        cableList.replaceChildren (...sent.cables.map ((c) => {
            const remove = el ("button", { type : "button", className : "remove", textContent : "×", title : "Remove cable" });
            remove.addEventListener ("click", () => removeCable (c.id));
            return el ("li", { dataset : { cable : c.id } },
                       el ("span", { className : c.kind, textContent : `${c.fromAct}.${c.fromPort} → ${c.toAct}.${c.toParam || c.toPort}` }), remove);
        }));
        showSelection ();
        drawWires ();
        telemetry.patchChanged ();
    }

    // ---- cables drawn beneath the panels

    const curve = (a, b) => {
        const bend = Math.max (40, Math.abs (b.x - a.x) / 2);
        return `M${a.x},${a.y} C${a.x + bend},${a.y + 24} ${b.x - bend},${b.y + 24} ${b.x},${b.y}`;
    };
    function drawWires () {
        wires.replaceChildren ();
        world.querySelectorAll (".depth").forEach ((d) => d.remove ());
        for (const c of sent.cables) {
            const from = rack.querySelector (`[data-port="${CSS.escape (`${c.fromAct}:out:${c.kind}:${c.fromPort}`)}"]`);
            const to = c.kind === "mod"
                ? rack.querySelector (`[data-module-id="${CSS.escape (c.toAct)}"][data-param-id="${CSS.escape (c.toParam ?? "")}"] svg`)
                : rack.querySelector (`[data-port="${CSS.escape (`${c.toAct}:in:${c.kind}:${c.toPort || "in"}`)}"]`);
            if (!from || !to)
                continue;
            const a = centreOf (from), b = centreOf (to);
            const path = document.createElementNS ("http://www.w3.org/2000/svg", "path");
            path.setAttribute ("d", curve (a, b));
            path.setAttribute ("class", c.kind);
            path.dataset.cable = c.id;
            path.addEventListener ("pointerdown", (e) => {
                e.stopPropagation ();
                selectedCable = c.id;
                selection.clear ();
                showSelection ();
            });
            wires.append (path);
            if (c.kind === "mod")
                world.append (depthHandle (c, { x : (a.x + b.x) / 2, y : (a.y + b.y) / 2 + 18 }));
        }
        const box = rack.getBoundingClientRect ();
        wires.setAttribute ("width", String (Math.max (1, box.width / view.zoom + 400)));
        wires.setAttribute ("height", String (Math.max (1, box.height / view.zoom + 400)));
    }

    // A modulation cable's depth: shown on the cable, set by a vertical drag, the wheel or the arrow keys.
    function depthHandle (cable, at) {
        let depth = Number (cable.depth ?? 0.35);
        const handle = el ("div", { className : "depth", tabIndex : 0, title : "Modulation depth: drag up or down",
                                    textContent : `${Math.round (depth * 100)}%`, dataset : { cableDepth : cable.id } });
        handle.style.left = `${at.x}px`;
        handle.style.top = `${at.y}px`;
        const show = (v) => {
            depth = Math.max (-1, Math.min (1, Math.round (v * 100) / 100));
            handle.textContent = `${Math.round (depth * 100)}%`;
        };
        const commit = () => {
            if (depth !== Number (cable.depth ?? 0.35))
                send ({ modules : sent.modules, cables : sent.cables.map ((c) => c.id === cable.id ? { ...c, depth } : c) });
        };
        handle.addEventListener ("pointerdown", (e) => {
            e.stopPropagation ();
            e.preventDefault ();
            const sy = e.clientY, start = depth;
            handle.setPointerCapture?.(e.pointerId);
            const onMove = (ev) => show (start + (sy - ev.clientY) / (ev.shiftKey ? 800 : 200));
            const onUp = () => {
                handle.removeEventListener ("pointermove", onMove);
                handle.removeEventListener ("pointerup", onUp);
                commit ();
            };
            handle.addEventListener ("pointermove", onMove);
            handle.addEventListener ("pointerup", onUp);
        });
        let wheelTimer = 0;
        handle.addEventListener ("wheel", (e) => {
            e.preventDefault ();
            e.stopPropagation ();
            show (depth - Math.sign (e.deltaY) * 0.05);
            clearTimeout (wheelTimer);
            wheelTimer = setTimeout (commit, 300);
        }, { passive : false });
        handle.addEventListener ("keydown", (e) => {
            const d = { ArrowUp : 0.05, ArrowDown : -0.05 }[e.key];
            if (d === undefined)
                return;
            e.preventDefault ();
            e.stopPropagation ();
            show (depth + d);
            commit ();
        });
        return handle;
    }

    // ---- the view: pan, zoom

    function applyView () {
        world.style.transform = `translate(${view.x}px, ${view.y}px) scale(${view.zoom})`;
        root.querySelector ("#zoomValue").textContent = `${Math.round (view.zoom * 100)}%`;
    }
    function zoomAt (factor, clientX, clientY) {
        const r = viewport.getBoundingClientRect ();
        const px = clientX - r.left, py = clientY - r.top;
        const zoom = Math.max (0.3, Math.min (2, view.zoom * factor));
        view = { x : px - (px - view.x) * zoom / view.zoom, y : py - (py - view.y) * zoom / view.zoom, zoom };
        applyView ();
    }
    // Pans so the module's panel is in view.
    function reveal (module) {
        const area = visibleArea ();
        const [ w, h ] = sizeOf (module);
        const x = module.x ?? 0, y = module.y ?? 0;
        if (x >= area.x && y >= area.y && x + w <= area.x + area.w && y + h <= area.y + area.h)
            return;
        if (fitAll (0.5)) // the whole patch still fits at a readable size
            return;
        const fit = Math.min (1, area.w * view.zoom / (w + 32), area.h * view.zoom / (h + 32));
        view.zoom = Math.min (view.zoom, Math.max (0.3, fit));
        view.x = -(x - 16) * view.zoom;
        view.y = -(y - 16) * view.zoom;
        applyView ();
    }
    // Shows the whole patch, unless that needs a zoom below the least given.
    function fitAll (least = 0.3) {
        if (sent.modules.length === 0) {
            view = { x : 0, y : 0, zoom : 1 };
            applyView ();
            return true;
        }
        const boxes = sent.modules.map ((m) => { const [ w, h ] = sizeOf (m); return [ m.x ?? 0, m.y ?? 0, w, h ]; });
        const x0 = Math.min (...boxes.map ((b) => b[0])), y0 = Math.min (...boxes.map ((b) => b[1]));
        const x1 = Math.max (...boxes.map ((b) => b[0] + b[2])), y1 = Math.max (...boxes.map ((b) => b[1] + b[3]));
        const r = viewport.getBoundingClientRect ();
        const wanted = Math.min (1, (r.width - 32) / (x1 - x0), (r.height - 32) / (y1 - y0));
        if (wanted < least)
            return false;
        const zoom = Math.max (0.3, wanted);
        view = { x : 16 - x0 * zoom, y : 16 - y0 * zoom, zoom };
        applyView ();
        return true;
    }

    viewport.addEventListener ("pointerdown", (e) => {
        if (e.target.closest (".module, .depth, #browser, .canvas-tools"))
            return;
        if (e.button !== 0 && e.button !== 1)
            return;
        e.preventDefault ();
        selection.clear ();
        selectedCable = null;
        if (pending) {
            pending = null;
            render ();
        }
        showSelection ();
        const sx = e.clientX - view.x, sy = e.clientY - view.y;
        viewport.classList.add ("panning");
        const onMove = (ev) => {
            view.x = ev.clientX - sx;
            view.y = ev.clientY - sy;
            applyView ();
        };
        const onUp = () => {
            viewport.classList.remove ("panning");
            window.removeEventListener ("pointermove", onMove);
            window.removeEventListener ("pointerup", onUp);
        };
        window.addEventListener ("pointermove", onMove);
        window.addEventListener ("pointerup", onUp);
    });
    viewport.addEventListener ("wheel", (e) => {
        if (e.target.closest ("#browser, textarea, .script"))
            return;
        e.preventDefault ();
        if (e.ctrlKey || e.metaKey)
            zoomAt (Math.exp (-e.deltaY / 400), e.clientX, e.clientY);
        else {
            view.x -= e.deltaX;
            view.y -= e.deltaY;
            applyView ();
        }
    }, { passive : false });
    viewport.addEventListener ("dblclick", (e) => {
        if (e.target.closest (".module, .depth, #browser, .canvas-tools"))
            return;
        addPoint = toWorld (e.clientX, e.clientY);
        openBrowser (e.clientX, e.clientY);
    });
    // A programmatic scroll of the clipped canvas (a focused control brought into view) is kept as a pan.
    viewport.addEventListener ("scroll", () => {
        if (viewport.scrollLeft === 0 && viewport.scrollTop === 0)
            return;
        view.x -= viewport.scrollLeft;
        view.y -= viewport.scrollTop;
        viewport.scrollLeft = viewport.scrollTop = 0;
        applyView ();
    });
    root.querySelector ("#zoomIn").addEventListener ("click", () => { const r = viewport.getBoundingClientRect (); zoomAt (1.2, r.left + r.width / 2, r.top + r.height / 2); });
    root.querySelector ("#zoomOut").addEventListener ("click", () => { const r = viewport.getBoundingClientRect (); zoomAt (1 / 1.2, r.left + r.width / 2, r.top + r.height / 2); });
    root.querySelector ("#zoomFit").addEventListener ("click", () => fitAll ());

    // ---- the module browser

    const search = browser.querySelector ("#moduleSearch");
    const list = browser.querySelector ("#moduleList");
    list.replaceChildren (...categories.map ((category) => el ("section", { className : "category", dataset : { category } },
        el ("h3", { textContent : category }),
        ...Object.entries (types).filter (([, [, c ]]) => c === category).map (([ type, [ label ] ]) => {
            const b = el ("button", { type : "button", textContent : label, title : `Add ${label}`, dataset : { add : type } });
            b.addEventListener ("click", () => addModule (type));
            return b;
        }))));
    search.addEventListener ("input", () => {
        const words = search.value.trim ().toLowerCase ();
        for (const b of list.querySelectorAll ("[data-add]"))
            b.hidden = words !== "" && !`${b.textContent} ${b.dataset.add}`.toLowerCase ().includes (words);
        for (const s of list.querySelectorAll (".category"))
            s.hidden = [ ...s.querySelectorAll ("[data-add]") ].every ((b) => b.hidden);
    });
    search.addEventListener ("keydown", (e) => {
        if (e.key === "Enter") {
            const first = [ ...list.querySelectorAll ("[data-add]") ].find ((b) => !b.hidden);
            first?.click ();
        }
    });
    function openBrowser (clientX, clientY) {
        const r = viewport.getBoundingClientRect ();
        browser.classList.add ("floating");
        browser.style.left = `${Math.max (0, Math.min (r.width - 200, clientX - r.left))}px`;
        browser.style.top = `${Math.max (0, Math.min (r.height - 260, clientY - r.top))}px`;
        search.value = "";
        search.dispatchEvent (new Event ("input"));
        search.focus ();
    }
    function closeBrowser () {
        browser.classList.remove ("floating");
    }
    root.querySelector ("#addModule").addEventListener ("click", () => {
        if (browser.classList.contains ("floating"))
            return closeBrowser ();
        const r = viewport.getBoundingClientRect ();
        addPoint = null;
        openBrowser (r.left + 8, r.top + 8);
    });
    root.querySelector ("#clearPatch").addEventListener ("click", () => send ({ modules : [], cables : [] }));
    root.querySelector ("#undo").addEventListener ("click", () => undo ());
    root.querySelector ("#redo").addEventListener ("click", () => redo ());

    // ---- keys

    document.addEventListener ("keydown", (e) => {
        if (typing (e.target))
            return;
        const mod = e.ctrlKey || e.metaKey;
        const key = e.key.toLowerCase ();
        if (mod && key === "z") {
            e.preventDefault ();
            e.shiftKey ? redo () : undo ();
        } else if (mod && key === "y") {
            e.preventDefault ();
            redo ();
        } else if (mod && key === "c") {
            copySelection ();
        } else if (mod && key === "v") {
            e.preventDefault ();
            paste ();
        } else if (e.key === "Delete" || e.key === "Backspace") {
            if (selectedCable !== null) {
                e.preventDefault ();
                removeCable (selectedCable);
            } else if (selection.size > 0) {
                e.preventDefault ();
                removeModules (new Set (selection));
            }
        } else if (e.key === "Escape") {
            closeBrowser ();
            if (pending !== null) {
                pending = null;
                render ();
            }
        } else {
            return;
        }
        e.stopImmediatePropagation (); // an editing key plays no note
    }, { capture : true });

    const telemetry = startTelemetryView (() => sent, rack);
    startKeyboard (native, document.querySelector ("#keys") ?? el ("div"));
    new ResizeObserver (() => drawWires ()).observe (rack);
    on ("osThemeChanged", () => { refreshKnobColours (); panels.clear (); render (); });

    // A patch the native side already holds (a plug-in's restored state, else the last session) is the start.
    async function adopt (text) {
        if (patchProblem (text) !== "")
            return false;
        const patch = JSON.parse (text);
        const modules = patch.modules.map ((m, i) => ({ ...m, x : Number.isFinite (m.x) ? m.x : 16 + (i % 4) * 230,
                                                        y : Number.isFinite (m.y) ? m.y : 16 + Math.floor (i / 4) * 300 }));
        panels.clear ();
        scripts.clear ();
        await send ({ modules, cables : Array.isArray (patch.cables) ? patch.cables.filter ((c) => c && typeof c === "object") : [] });
        fitAll ();
        return true;
    }

    applyView ();
    return {
        async start () {
            const host = await native.getHostPatchState ();
            if (typeof host === "string" && host.length > 0 && await adopt (host))
                return;
            const last = await fetch ("__kavel/last-session.json", { cache : "no-store" });
            if (last.ok && await adopt (await last.text ()))
                return;
            render ();
        },
        adopt,
        get patch () { return sent; },
        undo,
        redo,
        addModule,
    };
}
