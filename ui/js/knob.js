// Rotary knobs drawn on a small canvas: vertical drag (Shift for fine steps), the wheel, arrow keys,
// double-click back to the default, the value shown while dragging, and a modulated knob's live value as a
// second arc around its set value. Drawing touches only the knob's own canvas, never the document's layout.
import { el } from "./dom.js";

const size = 34;
const start = 0.75 * Math.PI, sweep = 1.5 * Math.PI;
const clamp01 = (v) => Math.max (0, Math.min (1, v));

let colours = null;
/** Reads the theme's colours again (after a theme change). */
export function refreshKnobColours () {
    const css = getComputedStyle (document.documentElement);
    const get = (name, fallback) => css.getPropertyValue (name).trim () || fallback;
    colours = { track : get ("--line", "#2a2c34"), value : get ("--accent", "#8ab6ff"), mod : get ("--mod", "#e0a84e"),
                text : get ("--text", "#e6e8ee") };
}

/**
 * A knob for one parameter. onBegin () before a gesture, onInput (value) for every move, onEnd () after it.
 * The element carries data-module-id and data-param-id; its value is in aria-valuenow.
 */
export function makeKnob ({ moduleId, paramId, label, value, def, onBegin, onInput, onEnd }) {
    const canvas = el ("canvas", { width : size * 2, height : size * 2 });
    canvas.style.width = canvas.style.height = `${size}px`;
    const readout = el ("span", { className : "knob-readout" });
    const name = el ("span", { className : "knob-label", textContent : label ?? paramId });
    const knob = el ("div", { className : "knob", tabIndex : 0, title : `${label ?? paramId}`,
                              dataset : { moduleId, paramId, param : paramId } },
                     canvas, readout, name);
    knob.setAttribute ("role", "slider");
    knob.setAttribute ("aria-label", label ?? paramId);
    knob.setAttribute ("aria-valuemin", "0");
    knob.setAttribute ("aria-valuemax", "1");

    let current = clamp01 (Number (value ?? def ?? 0));
    let offset = 0;
    const g = canvas.getContext ("2d");

    function draw () {
        if (colours === null)
            refreshKnobColours ();
        const c = size, r = size * 0.78;
        g.clearRect (0, 0, 2 * c, 2 * c);
        g.lineCap = "round";
        g.lineWidth = 5;
        g.strokeStyle = colours.track;
        g.beginPath ();
        g.arc (c, c, r, start, start + sweep);
        g.stroke ();
        g.strokeStyle = colours.value;
        g.beginPath ();
        g.arc (c, c, r, start, start + sweep * current);
        g.stroke ();
        if (offset !== 0) {
            const live = clamp01 (current + offset);
            g.strokeStyle = colours.mod;
            g.lineWidth = 3;
            g.beginPath ();
            g.arc (c, c, r - 7, start + sweep * Math.min (current, live), start + sweep * Math.max (current, live));
            g.stroke ();
            const a = start + sweep * live;
            g.fillStyle = colours.mod;
            g.beginPath ();
            g.arc (c + Math.cos (a) * (r - 7), c + Math.sin (a) * (r - 7), 3, 0, 2 * Math.PI);
            g.fill ();
        }
        const a = start + sweep * current;
        g.strokeStyle = colours.text;
        g.lineWidth = 4;
        g.beginPath ();
        g.moveTo (c + Math.cos (a) * r * 0.25, c + Math.sin (a) * r * 0.25);
        g.lineTo (c + Math.cos (a) * r * 0.8, c + Math.sin (a) * r * 0.8);
        g.stroke ();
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
    knob.setModulation = (o) => {
        const next = Number.isFinite (o) ? Math.round (o * 500) / 500 : 0;
        if (next !== offset) {
            offset = next;
            draw ();
        }
    };
    knob.defaultValue = def;
    show (current);
    return knob;
}
