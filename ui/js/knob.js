// Rotary knobs drawn as a small SVG: vertical drag (Shift for fine steps), the wheel, arrow keys,
// double-click back to the default, the value shown while dragging, and a modulated knob's live value as a
// second arc around its set value. Drawing touches only the knob's own
// drawing, never the document's layout.
import { el } from "./dom.js";

const size = 34;
const start = 0.75 * Math.PI, sweep = 1.5 * Math.PI;
const clamp01 = (v) => Math.max (0, Math.min (1, v));
const svgNs = "http://www.w3.org/2000/svg";

// An arc of the knob's ring from one value to another, in the 68-unit box.
function arc (radius, from, to) {
    const a0 = start + sweep * from, a1 = start + sweep * Math.max (to, from + 1e-4);
    const p = (a) => `${(34 + Math.cos (a) * radius).toFixed (2)} ${(34 + Math.sin (a) * radius).toFixed (2)}`;
    return `M${p (a0)} A${radius} ${radius} 0 ${a1 - a0 > Math.PI ? 1 : 0} 1 ${p (a1)}`;
}

/** Kept for callers that refresh colours after a theme change: the knob's colours follow the page's CSS. */
export function refreshKnobColours () {}

/**
 * A knob for one parameter. onBegin () before a gesture, onInput (value) for every move, onEnd () after it.
 * The element carries data-module-id and data-param-id; its value is in aria-valuenow.
 */
export function makeKnob ({ moduleId, paramId, label, value, def, onBegin, onInput, onEnd }) {
    const svg = document.createElementNS (svgNs, "svg");
    svg.setAttribute ("viewBox", "0 0 68 68");
    svg.setAttribute ("width", String (size));
    svg.setAttribute ("height", String (size));
    const part = (tag, cls) => {
        const e = document.createElementNS (svgNs, tag);
        e.setAttribute ("class", cls);
        svg.append (e);
        return e;
    };
    part ("path", "knob-track").setAttribute ("d", arc (26, 0, 1));
    const valueArc = part ("path", "knob-value");
    const modArc = part ("path", "knob-mod");
    modArc.setAttribute ("d", arc (19, 0, 1)); // the whole ring; a dash shows the modulated stretch of it
    const modLength = sweep * 19;
    const pointer = part ("line", "knob-pointer");
    const readout = el ("span", { className : "knob-readout" });
    const name = el ("span", { className : "knob-label", textContent : label ?? paramId });
    const knob = el ("div", { className : "knob", tabIndex : 0, title : `${label ?? paramId}`,
                              dataset : { moduleId, paramId, param : paramId } },
                     svg, readout, name);
    knob.setAttribute ("role", "slider");
    knob.setAttribute ("aria-label", label ?? paramId);
    knob.setAttribute ("aria-valuemin", "0");
    knob.setAttribute ("aria-valuemax", "1");

    let current = clamp01 (Number (value ?? def ?? 0));
    let offset = 0;
    // Only the parts that changed are written: an unmodulated knob is never touched by telemetry.
    function draw () {
        valueArc.setAttribute ("d", arc (26, 0, current));
        const a = start + sweep * current;
        pointer.setAttribute ("x1", (34 + Math.cos (a) * 7).toFixed (2));
        pointer.setAttribute ("y1", (34 + Math.sin (a) * 7).toFixed (2));
        pointer.setAttribute ("x2", (34 + Math.cos (a) * 21).toFixed (2));
        pointer.setAttribute ("y2", (34 + Math.sin (a) * 21).toFixed (2));
        drawModulation ();
    }
    // Telemetry moves only the dash, which repaints the knob without laying anything out.
    function drawModulation () {
        const live = clamp01 (current + offset);
        const from = Math.min (current, live), to = Math.max (current, live);
        modArc.style.strokeDasharray = offset === 0 ? "0 1000" : `${((to - from) * modLength).toFixed (2)} 1000`;
        modArc.style.strokeDashoffset = (-from * modLength).toFixed (2);
    }

    function show (v) {
        current = clamp01 (v);
        knob.setAttribute ("aria-valuenow", current.toFixed (3));
        knob.setAttribute ("aria-valuetext", current.toFixed (2));
        draw ();
    }

    function move (v) {
        const next = clamp01 (Math.round (v * 1000) / 1000);
        if (next === current)
            return;
        show (next);
        readout.textContent = next.toFixed (2);
        onInput?.(next);
    }

    // One gesture: the value shows while it lasts.
    let gesture = null;
    const begin = () => {
        if (gesture === null)
            onBegin?.();
        knob.classList.add ("turning");
        readout.textContent = current.toFixed (2);
    };
    const end = () => {
        knob.classList.remove ("turning");
        onEnd?.();
    };

    knob.addEventListener ("pointerdown", (e) => {
        if (e.button !== 0)
            return;
        e.stopPropagation ();
        e.preventDefault ();
        knob.focus ();
        try {
            knob.setPointerCapture (e.pointerId);
        } catch {}
        begin ();
        gesture = { y : e.clientY, value : current };
    });
    knob.addEventListener ("pointermove", (e) => {
        if (gesture === null)
            return;
        const range = e.shiftKey ? 1000 : 160; // pixels for the whole travel
        move (gesture.value + (gesture.y - e.clientY) / range);
        if (e.shiftKey) { // fine steps start from where the pointer is now
            gesture = { y : e.clientY, value : current };
        }
    });
    const release = () => {
        if (gesture === null)
            return;
        gesture = null;
        end ();
    };
    knob.addEventListener ("pointerup", release);
    knob.addEventListener ("pointercancel", release);
    knob.addEventListener ("lostpointercapture", release);

    let wheelTimer = 0;
    knob.addEventListener ("wheel", (e) => {
        e.preventDefault ();
        e.stopPropagation ();
        if (wheelTimer === 0)
            begin ();
        clearTimeout (wheelTimer);
        move (current - Math.sign (e.deltaY) * (e.shiftKey ? 0.002 : 0.02));
        wheelTimer = setTimeout (() => { wheelTimer = 0; end (); }, 400);
    }, { passive : false });
    knob.addEventListener ("dblclick", (e) => {
        e.stopPropagation ();
        begin ();
        move (clamp01 (Number (def ?? 0)));
        end ();
    });
    knob.addEventListener ("keydown", (e) => {
        const step = e.shiftKey ? 0.001 : 0.01;
        const delta = { ArrowUp : step, ArrowRight : step, ArrowDown : -step, ArrowLeft : -step }[e.key];
        if (delta === undefined)
            return;
        e.preventDefault ();
        e.stopPropagation ();
        begin ();
        move (current + delta);
        end ();
    });
    knob.addEventListener ("contextmenu", (e) => {
        e.preventDefault ();
        window.dispatchEvent (new CustomEvent ("kavel:knob-menu", { detail : { moduleId, paramId, x : e.clientX, y : e.clientY } }));
    });

    knob.setValue = (v) => show (Number (v));
    // The offset is shown in steps of a fifth of a pixel of the ring or so; a smaller move changes nothing.
    const modulationStep = (o) => (Number.isFinite (o) ? Math.round (o * 500) / 500 : 0);
    knob.modulationChanges = (o) => modulationStep (o) !== offset;
    knob.setModulation = (o) => {
        const next = modulationStep (o);
        if (next !== offset) {
            offset = next;
            drawModulation ();
        }
    };
    knob.defaultValue = def;
    show (current);
    return knob;
}
