// The patch editor: a palette of module types, the patch as module cards with their ports and knobs, cables
// between ports, and a small keyboard. The patch it edits is the one it last sent: every edit builds the next
// lists from that one and sends them whole with "syncGraph"; knob moves go out with "setParam".

// The knobs of each module type: parameter id and default, as the native modules read them.
const knobs = {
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
    aiact : [],
    plugin : [], // the hosted plug-in's own parameters are on its card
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
const fxKnobs = {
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

const knobsOf = (module) => module.type === "fx" ? fxKnobs[module.fxEngine] ?? fxKnobs.filter : knobs[module.type] ?? [];

const labels = {
    poly : "Poly Analog", fmsynth : "FM Glass & Keys", pluck : "Karplus String", cloud : "Harmonic Cloud", orbit : "Orbit Pulse", drums : "Drum Machine", drone : "Deep Drone", noise : "Noise Lab", player : "Audio Deck", mixer : "Mixer", audioin : "Audio In", aiact : "Custom DSP", plugin : "Plug-in", fx : "Effect Engine", duck : "Duck", stepseq : "Step Sequencer",
    euclid : "Euclidean", arp : "Arpeggiator", envfol : "Envelope Follower", adsr : "ADSR", master : "Master",
    midiin : "MIDI In", harmony : "Harmony", lfo : "LFO", chaos : "Chaos", macros : "Macros", xypad : "XY Pad",
};

// Ports by cable kind: what a module of the type sends and takes.
// A hosted plug-in takes audio and notes (the engine routes notes to it when it is an instrument or accepts
// MIDI) and sends audio.
const audioIn = new Set ([ "plugin", "aiact", "fx", "duck", "envfol", "adsr", "master", "mixer" ]);
const audioOut = new Set ([ "plugin", "poly", "fmsynth", "pluck", "cloud", "orbit", "drums", "drone", "noise", "player", "mixer", "audioin", "aiact", "fx", "duck", "adsr" ]);
const notesIn = new Set ([ "plugin", "poly", "fmsynth", "pluck", "cloud", "orbit", "drums", "drone", "player", "arp", "adsr", "aiact" ]);
const notesOut = { harmony : [ "hrm_all", "hrm_chords", "hrm_bass", "hrm_top" ], midiin : [ "out" ], stepseq : [ "out" ],
                   euclid : [ "out" ], arp : [ "out" ] };
const modOut = new Set ([ "lfo", "chaos", "macros", "xypad", "envfol", "adsr", "aiact" ]);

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
    const type = module.type;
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
    for (const more of extensions.ports)
        ports.push (...more (module));
    return ports;
}

export function startPatchEditor (native, root) {
    let sent = { modules : [], cables : [] }; // the patch the native side holds
    let pending = null; // the out port a cable starts from

    const palette = root.querySelector ("#palette");
    const rack = root.querySelector ("#rack");
    const wires = root.querySelector ("#wires");
    const cableList = root.querySelector ("#cables");

    // The next edit builds on this patch at once: the native side runs the calls in the order they are made,
    // so two quick edits both land instead of the second replacing the first.
    async function send (next, resetTransport = false) {
        sent = next;
        await native.syncGraph (next.modules, next.cables, resetTransport);
        if (sent === next)
            render ();
        window.dispatchEvent (new CustomEvent ("kavel:patch-changed", { detail : { reason : "sync" } }));
    }

    // A knob move, from the knob itself or from outside (MIDI, panels): record, knob and native side agree.
    async function setParam (moduleId, paramId, v) {
        const module = sent.modules.find ((m) => m.id === moduleId);
        if (!module || !Number.isFinite (v))
            return;
        v = Math.max (0, Math.min (1, v));
        module.params = { ...module.params, [paramId] : v };
        const knob = rack.querySelector (`[data-module-id="${CSS.escape (moduleId)}"][data-param-id="${CSS.escape (paramId)}"]`);
        if (knob) {
            if (Number (knob.value) !== v)
                knob.value = v;
            const shown = knob.parentElement?.querySelector ("output");
            if (shown)
                shown.textContent = v.toFixed (2);
        }
        await native.setParam (moduleId, paramId, v);
        window.dispatchEvent (new CustomEvent ("kavel:patch-changed", { detail : { reason : "param" } }));
    }
    window.addEventListener ("kavel:set-param", (e) => {
        const { moduleId, paramId, value } = e.detail ?? {};
        setParam (String (moduleId), String (paramId), Number (value));
    });

    function nextId (type) {
        for (let n = 1;; ++n)
            if (!sent.modules.some ((m) => m.id === `${type}${n}`))
                return `${type}${n}`;
    }

    const defaultsOf = (module) => Object.fromEntries (knobsOf (module).map (([ id, value ]) => [ id, value ]));

    const addModule = (type) => {
        const module = { id : nextId (type), type };
        if (type === "fx")
            module.fxEngine = "filter";
        module.params = defaultsOf (module);
        if (type === "poly")
            module.synthMode = "poly";
        Object.assign (module, extensions.fresh.get (type)?.(module));
        return send ({ modules : [ ...sent.modules, module ], cables : sent.cables });
    };

    const removeModule = (id) => send ({ modules : sent.modules.filter ((m) => m.id !== id),
                                         cables : sent.cables.filter ((c) => c.fromAct !== id && c.toAct !== id) });

    // A new effect type starts from its own knob defaults; the node crossfades to it.
    const setEffectType = (id, fxEngine) => send ({
        modules : sent.modules.map ((m) => m.id !== id ? m : { ...m, fxEngine, params : defaultsOf ({ ...m, fxEngine }) }),
        cables : sent.cables });

    const removeCable = (id) => send ({ modules : sent.modules, cables : sent.cables.filter ((c) => c.id !== id) });

    function nextCableId () {
        for (let n = 1;; ++n)
            if (!sent.cables.some ((c) => c.id === `c${n}`))
                return `c${n}`;
    }

    // A cable from the pending out port to this in port (or to this knob, for a modulation cable).
    function connect (to) {
        const from = pending;
        pending = null;
        if (from === null || from.module === to.module || from.kind !== to.kind)
            return render ();
        const cable = { id : nextCableId (), kind : from.kind, fromAct : from.module, fromPort : from.name,
                        toAct : to.module, toPort : to.name };
        if (from.kind === "mod") {
            cable.toParam = to.param;
            cable.depth = 0.35;
        }
        const same = (c) => c.kind === cable.kind && c.fromAct === cable.fromAct && c.fromPort === cable.fromPort
                            && c.toAct === cable.toAct && c.toPort === cable.toPort && (c.toParam ?? "") === (cable.toParam ?? "");
        if (sent.cables.some (same))
            return render ();
        return send ({ modules : sent.modules, cables : [ ...sent.cables, cable ] });
    }

    function portButton (module, port) {
        const b = document.createElement ("button");
        b.type = "button";
        b.className = `port ${port.kind} ${port.dir}`;
        b.textContent = port.name;
        b.title = `${port.kind} ${port.dir === "in" ? "input" : "output"}`;
        b.dataset.port = `${module.id}:${port.dir}:${port.kind}:${port.name}`;
        if (pending && pending.module === module.id && pending.name === port.name && pending.kind === port.kind)
            b.classList.add ("armed");
        b.addEventListener ("click", () => {
            if (port.dir === "out") {
                pending = { module : module.id, kind : port.kind, name : port.name };
                render ();
            } else {
                connect ({ module : module.id, kind : port.kind, name : port.name });
            }
        });
        return b;
    }

    function knobRow (module, id, fallback) {
        const row = document.createElement ("label");
        row.className = "knob";
        const name = document.createElement ("span");
        name.textContent = id;
        const input = document.createElement ("input");
        Object.assign (input, { type : "range", min : 0, max : 1, step : 0.01 });
        input.value = module.params?.[id] ?? fallback;
        input.dataset.param = id;
        input.dataset.moduleId = module.id;
        input.dataset.paramId = id;
        const value = document.createElement ("output");
        value.textContent = Number (input.value).toFixed (2);
        input.addEventListener ("input", () => setParam (module.id, id, Number (input.value)));
        row.addEventListener ("contextmenu", (e) => {
            e.preventDefault ();
            window.dispatchEvent (new CustomEvent ("kavel:knob-menu", { detail : { moduleId : module.id, paramId : id, x : e.clientX, y : e.clientY } }));
        });
        row.append (name, input, value);
        if (pending?.kind === "mod" && pending.module !== module.id) {
            row.classList.add ("target");
            name.addEventListener ("click", (e) => {
                e.preventDefault ();
                connect ({ module : module.id, kind : "mod", name : "", param : id });
            });
        }
        return row;
    }

    function moduleCard (module) {
        const card = document.createElement ("article");
        card.className = "module";
        card.dataset.id = module.id;
        card.dataset.type = module.type;
        const head = document.createElement ("header");
        const title = document.createElement ("strong");
        title.textContent = labels[module.type] ?? module.type;
        const id = document.createElement ("span");
        id.className = "muted";
        id.textContent = module.id;
        const remove = document.createElement ("button");
        Object.assign (remove, { type : "button", className : "remove", textContent : "×", title : "Remove module" });
        remove.addEventListener ("click", () => removeModule (module.id));
        head.append (title, id, remove);
        const ports = document.createElement ("div");
        ports.className = "ports";
        ports.append (...portsOf (module).map ((p) => portButton (module, p)));
        const controls = document.createElement ("div");
        controls.className = "knobs";
        controls.append (...knobsOf (module).map (([ k, d ]) => knobRow (module, k, d)));
        card.append (head, ports);
        if (module.type === "fx") {
            const choice = document.createElement ("select");
            choice.dataset.fxEngine = module.id;
            choice.title = "Effect type";
            choice.append (...Object.keys (fxKnobs).map ((name) => Object.assign (document.createElement ("option"), { value : name, textContent : name })));
            choice.value = fxKnobs[module.fxEngine] ? module.fxEngine : "filter";
            choice.addEventListener ("change", () => setEffectType (module.id, choice.value));
            card.append (choice);
        }
        card.append (controls);
        for (const part of extensions.cardParts) {
            const element = part (module, partApi);
            if (element)
                card.append (element);
        }
        return card;
    }

    // What card parts may do: change a module's record and send the patch, or redraw after a native call.
    const partApi = {
        native,
        update : (id, change) => send ({ modules : sent.modules.map ((m) => m.id === id ? change (m) : m), cables : sent.cables }),
        redraw : () => render (),
        module : (id) => sent.modules.find ((m) => m.id === id),
    };

    function render () {
        root.classList.toggle ("patching", pending !== null);
        rack.replaceChildren (...sent.modules.map (moduleCard));
        if (sent.modules.length === 0)
            rack.innerHTML = `<p class="muted empty">Add modules from the palette, then click an output and an input to cable them.</p>`;
        cableList.replaceChildren (...sent.cables.map ((c) => {
            const item = document.createElement ("li");
            item.dataset.cable = c.id;
            const text = document.createElement ("span");
            text.textContent = `${c.fromAct}.${c.fromPort} → ${c.toAct}.${c.toParam || c.toPort}`;
            text.className = c.kind;
            const remove = document.createElement ("button");
            Object.assign (remove, { type : "button", className : "remove", textContent : "×", title : "Remove cable" });
            remove.addEventListener ("click", () => removeCable (c.id));
            item.append (text, remove);
            return item;
        }));
        drawWires ();
    }

    // Cables as curves from out port to in port (or to the knob a modulation cable drives).
    function drawWires () {
        const box = rack.getBoundingClientRect ();
        wires.setAttribute ("viewBox", `0 0 ${box.width} ${box.height}`);
        wires.replaceChildren ();
        const centre = (node) => {
            const r = node.getBoundingClientRect ();
            return [ r.left - box.left + r.width / 2, r.top - box.top + r.height / 2 ];
        };
        for (const c of sent.cables) {
            const from = rack.querySelector (`[data-port="${CSS.escape (`${c.fromAct}:out:${c.kind}:${c.fromPort}`)}"]`);
            const to = c.kind === "mod"
                ? rack.querySelector (`[data-id="${CSS.escape (c.toAct)}"] [data-param="${CSS.escape (c.toParam ?? "")}"]`)
                : rack.querySelector (`[data-port="${CSS.escape (`${c.toAct}:in:${c.kind}:${c.toPort}`)}"]`);
            if (!from || !to)
                continue;
            const [ x1, y1 ] = centre (from), [ x2, y2 ] = centre (to);
            const bend = Math.max (40, Math.abs (x2 - x1) / 2);
            const path = document.createElementNS ("http://www.w3.org/2000/svg", "path");
            path.setAttribute ("d", `M${x1},${y1} C${x1 + bend},${y1 + 30} ${x2 - bend},${y2 + 30} ${x2},${y2}`);
            path.setAttribute ("class", c.kind);
            wires.append (path);
        }
    }
    new ResizeObserver (drawWires).observe (rack);

    palette.replaceChildren (...Object.keys (knobs).map ((type) => {
        const b = document.createElement ("button");
        Object.assign (b, { type : "button", textContent : labels[type], title : `Add ${labels[type]}` });
        b.dataset.add = type;
        b.addEventListener ("click", () => addModule (type));
        return b;
    }));
    root.querySelector ("#clearPatch").addEventListener ("click", () => send ({ modules : [], cables : [] }));
    document.addEventListener ("keydown", (e) => {
        if (e.key === "Escape" && pending !== null) {
            pending = null;
            render ();
        }
    });

    // The keyboard plays through the engine's own live injector, which reaches every instrument.
    const keys = root.querySelector ("#keys");
    const names = [ "C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B", "C" ];
    keys.replaceChildren (...names.map ((name, i) => {
        const note = 60 + i;
        const key = document.createElement ("button");
        Object.assign (key, { type : "button", textContent : name, className : name.length > 1 ? "key black" : "key" });
        key.dataset.note = note;
        let down = false;
        const release = () => {
            if (down)
                native.triggerMidiNote ("", note, 0.9, false);
            down = false;
            key.classList.remove ("down");
        };
        key.addEventListener ("pointerdown", (e) => {
            try {
                key.setPointerCapture (e.pointerId); // the note ends where the pointer is let go
            } catch {}
            down = true;
            key.classList.add ("down");
            native.triggerMidiNote ("", note, 0.9, true);
        });
        key.addEventListener ("pointerup", release);
        key.addEventListener ("pointercancel", release);
        key.addEventListener ("lostpointercapture", release);
        return key;
    }));

    // A patch the native side already holds (a plug-in's restored state, else the last session) is the start.
    async function adopt (text) {
        try {
            const patch = JSON.parse (text);
            if (Array.isArray (patch?.modules)) {
                await send ({ modules : patch.modules, cables : Array.isArray (patch.cables) ? patch.cables : [] });
                return true;
            }
        } catch {}
        return false;
    }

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
    };
}
