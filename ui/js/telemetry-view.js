// What telemetry shows on the module panels: each panel's level and scope, the playing step of the
// sequencers, the Euclidean rings, the mixer's channel levels and the live value of modulated knobs.
// Telemetry only stores the latest payload; drawing happens once per animation frame, on canvases and
// attributes that change no layout, and not at all while the page is hidden. A canvas is redrawn only when
// its picture would change by a pixel, and only while some of it is on screen.
import { on } from "../__webview/bridge.js";
import { drawSoon } from "./frames.js";

export function startTelemetryView (getPatch, rack) {
    let latest = null;
    let elements = null; // looked up again after the patch changes
    const lit = new Map (); // sequencer id → the column lit now
    const colours = {};
    const drawn = new WeakMap (); // canvas → what it shows now
    // Canvases with some part on screen: panels scrolled or zoomed away are not drawn until they come back.
    const onScreen = new WeakSet ();
    const watcher = typeof IntersectionObserver === "function" ? new IntersectionObserver ((entries) => {
        for (const e of entries) {
            if (e.isIntersecting) {
                onScreen.add (e.target);
                drawn.delete (e.target); // drawn afresh when it comes back
            } else {
                onScreen.delete (e.target);
            }
        }
        schedule ();
    }) : null;
    const visible = (canvas) => watcher === null || onScreen.has (canvas);

    function readColours () {
        const css = getComputedStyle (document.documentElement);
        for (const [ key, name, fallback ] of [ [ "line", "--line", "#2a2c34" ], [ "accent", "--accent", "#8ab6ff" ], [ "good", "--good", "#5fd08a" ],
                                                [ "bad", "--bad", "#f07178" ], [ "mod", "--mod", "#e0a84e" ], [ "bg", "--bg", "#111114" ] ])
            colours[key] = css.getPropertyValue (name).trim () || fallback;
    }

    function lookUp () {
        watcher?.disconnect ();
        elements = { scopes : [ ...rack.querySelectorAll ("canvas[data-scope]") ],
                     knobs : [ ...rack.querySelectorAll (".knob[data-module-id]") ],
                     rings : [ ...rack.querySelectorAll ("canvas[data-ring]") ],
                     strips : [ ...rack.querySelectorAll ("canvas[data-strip-meter]") ] };
        for (const canvas of [ ...elements.scopes, ...elements.rings, ...elements.strips ])
            watcher?.observe (canvas);
        readColours ();
    }

    function drawScope (canvas, level, wave) {
        const g = canvas.getContext ("2d");
        const w = canvas.width, h = canvas.height;
        g.clearRect (0, 0, w, h);
        g.fillStyle = colours.line;
        g.fillRect (0, h - 6, w, 6);
        g.fillStyle = level > 0.95 ? colours.bad : colours.good;
        g.fillRect (0, h - 6, w * Math.max (0, Math.min (1, level)), 6);
        if (Array.isArray (wave) && wave.length > 1) {
            g.strokeStyle = colours.accent;
            g.lineWidth = 1.5;
            g.beginPath ();
            const mid = (h - 8) / 2;
            wave.forEach ((v, i) => {
                const x = (i / (wave.length - 1)) * w, y = mid - Math.max (-1, Math.min (1, Number (v) || 0)) * mid;
                i === 0 ? g.moveTo (x, y) : g.lineTo (x, y);
            });
            g.stroke ();
        }
    }

    function drawRing (canvas, lane, current) {
        const g = canvas.getContext ("2d");
        const w = canvas.width, c = w / 2, r = w / 2 - 5;
        g.clearRect (0, 0, w, w);
        const steps = Math.max (2, Number (lane.steps) || 2), hits = Math.max (0, Number (lane.hits) || 0), rot = Number (lane.rot) || 0;
        for (let i = 0; i < steps; ++i) {
            const hit = Math.floor (((i + rot) % steps) * hits / steps) !== Math.floor ((((i + rot) % steps) + 1) * hits / steps);
            const a = -Math.PI / 2 + (2 * Math.PI * i) / steps;
            g.fillStyle = i === current ? colours.good : hit ? colours.accent : colours.line;
            g.beginPath ();
            g.arc (c + Math.cos (a) * r, c + Math.sin (a) * r, i === current ? 4 : 3, 0, 2 * Math.PI);
            g.fill ();
        }
    }

    // The playing column is one marker laid over the grid, moved from column to column: marking the cells
    // themselves would restyle and repaint every cell of two columns at each step, and so many small changes
    // make the view program's WebKit repaint the whole area around them.
    function showPlayingColumn (grid, column) {
        if (!grid)
            return;
        let marker = grid.querySelector (":scope > .step-playhead");
        if (!marker) {
            const firstCell = grid.querySelector ("[data-column]");
            const before = [ ...grid.children ].indexOf (firstCell);
            const rows = grid.querySelectorAll ("[data-column='0']").length;
            marker = document.createElement ("div");
            marker.className = "step-playhead";
            marker.setAttribute ("aria-hidden", "true");
            marker.style.gridRow = `1 / span ${rows}`;
            marker.style.gridTemplateRows = `repeat(${rows}, 1fr)`;
            marker.style.gridColumn = `${before + 1} / span 1`;
            for (let i = 0; i < rows; ++i)
                marker.append (document.createElement ("span"));
            grid.append (marker);
        }
        if (column < 0) {
            marker.removeAttribute ("data-playing");
            return;
        }
        // Moved by a transform, one column's width and gap a step: it changes no layout.
        marker.style.transform = `translateX(calc(${column} * (100% + 2px)))`;
        marker.dataset.column = String (column);
        marker.setAttribute ("data-playing", "");
    }

    // What the next frame draws, worked out when the frame is due: only what would change by a pixel, so a
    // patch whose scopes, meters and knobs stand still asks for no frames at all.
    let plan = [];
    function prepare () {
        plan = [];
        if (document.hidden || latest === null)
            return false;
        if (elements === null)
            lookUp ();
        const t = latest;
        const patch = getPatch ();
        for (const canvas of elements.scopes) {
            if (!visible (canvas))
                continue;
            const id = canvas.dataset.scope;
            const master = t.masters?.[id];
            const level = Math.abs (master ? Math.max (master.l, master.r) : Number (t.energies?.[id] ?? t.mods?.[id]?.value ?? 0));
            const wave = t.waves?.[id] ?? t.mods?.[id]?.trail;
            const mid = (canvas.height - 8) / 2;
            const key = `${Math.round (Math.max (0, Math.min (1, level)) * canvas.width)}|${level > 0.95}|`
                        + (Array.isArray (wave) ? wave.map ((v) => Math.round (Math.max (-1, Math.min (1, Number (v) || 0)) * mid)).join () : "");
            if (drawn.get (canvas) !== key)
                plan.push (() => { drawn.set (canvas, key); drawScope (canvas, level, wave); });
        }
        for (const knob of elements.knobs) {
            const offset = Number (t.modOffsets?.[knob.dataset.moduleId]?.[knob.dataset.paramId] ?? 0);
            if (knob.modulationChanges?.(offset))
                plan.push (() => knob.setModulation (offset));
        }
        for (const module of patch.modules) {
            if (module.type !== "stepseq" && module.type !== "drums")
                continue;
            const step = module.type === "drums" ? Number (t.drums?.[module.id]?.step ?? -1) : Number (t.seqs?.[module.id]?.step ?? -1);
            const column = step >= 0 ? step % 16 : -1;
            if (lit.get (module.id) !== column)
                plan.push (() => {
                    lit.set (module.id, column);
                    showPlayingColumn (rack.querySelector (`[data-steps="${CSS.escape (module.id)}"], [data-pattern="${CSS.escape (module.id)}"]`), column);
                });
        }
        for (const canvas of elements.rings) {
            if (!visible (canvas))
                continue;
            const [ id, lane ] = canvas.dataset.ring.split (":");
            const lanes = patch.modules.find ((m) => m.id === id)?.euclidLanes;
            const current = Number (t.seqs?.[id]?.lanes?.[lane] ?? -1);
            const key = `${JSON.stringify (lanes?.[lane])}|${current}`;
            if (Array.isArray (lanes) && lanes[lane] && drawn.get (canvas) !== key)
                plan.push (() => { drawn.set (canvas, key); drawRing (canvas, lanes[lane], current); });
        }
        for (const canvas of elements.strips) {
            if (!visible (canvas))
                continue;
            const [ id, i ] = canvas.dataset.stripMeter.split (":");
            const level = Number (t.mixers?.[id]?.[i] ?? 0);
            const key = String (Math.round (Math.max (0, Math.min (1, level)) * canvas.height));
            if (drawn.get (canvas) !== key)
                plan.push (() => {
                    drawn.set (canvas, key);
                    const g = canvas.getContext ("2d");
                    g.clearRect (0, 0, canvas.width, canvas.height);
                    g.fillStyle = colours.good;
                    const h = canvas.height * Math.max (0, Math.min (1, level));
                    g.fillRect (0, canvas.height - h, canvas.width, h);
                });
        }
        return plan.length > 0;
    }

    function draw () {
        const steps = plan;
        plan = [];
        if (!document.hidden)
            for (const step of steps)
                step ();
    }

    // Without panels there is nothing to draw, and no frame is asked for.
    const schedule = () => {
        if (getPatch ().modules.length > 0)
            drawSoon (draw, prepare);
    };
    on ("telemetry", (t) => {
        latest = t;
        schedule ();
    });
    return {
        patchChanged () {
            elements = null;
            plan = []; // made for the panels that were
            lit.clear ();
            schedule ();
        },
    };
}
