// The note keyboards: two octaves on screen, and the computer keyboard as two octaves of piano keys
// (Z row from C, Q row an octave up), "-" and "=" for the octave, "9" and "0" for the velocity. Notes go to
// the engine's live injector, which reaches every instrument.
import { el } from "./dom.js";

const lowerRow = [ "z", "s", "x", "d", "c", "v", "g", "b", "h", "n", "j", "m", "," ];
const upperRow = [ "q", "2", "w", "3", "e", "r", "5", "t", "6", "y", "7", "u", "i" ];
const names = [ "C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B" ];
const velocities = [ 0.25, 0.4, 0.55, 0.7, 0.82, 0.9, 1 ];

const typing = (target) => target instanceof HTMLElement && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test (target.tagName));

export function startKeyboard (native, container) {
    let octave = 4; // the lowest C on screen is C(octave - 1): MIDI 48 by default
    let velocityIndex = 5;
    const held = new Map (); // source (key or pointer) → note
    const base = () => 12 * octave;

    const octaveOut = el ("output", { className : "value", dataset : { keyboardOctave : "" } });
    const velocityOut = el ("output", { className : "value", dataset : { keyboardVelocity : "" } });
    const keys = el ("div", { className : "keys" });
    const showState = () => {
        octaveOut.textContent = `C${octave - 1}`;
        velocityOut.textContent = String (Math.round (velocities[velocityIndex] * 127));
    };

    function noteOn (source, note) {
        if (held.has (source) || note < 0 || note > 127)
            return;
        held.set (source, note);
        native.triggerMidiNote ("", note, velocities[velocityIndex], true);
        keys.querySelector (`[data-note="${note}"]`)?.classList.add ("down");
    }
    function noteOff (source) {
        const note = held.get (source);
        if (note === undefined)
            return;
        held.delete (source);
        native.triggerMidiNote ("", note, velocities[velocityIndex], false);
        if (![ ...held.values () ].includes (note))
            keys.querySelector (`[data-note="${note}"]`)?.classList.remove ("down");
    }

    function build () {
        for (const source of [ ...held.keys () ])
            noteOff (source);
        keys.replaceChildren (...Array.from ({ length : 25 }, (_, i) => {
            const note = base () + i;
            const name = names[note % 12];
            const key = el ("button", { type : "button", className : name.length > 1 ? "key black" : "key",
                                        textContent : name === "C" ? `C${Math.floor (note / 12) - 1}` : "",
                                        title : `${name}${Math.floor (note / 12) - 1}`, dataset : { note } });
            const source = `pointer:${note}`;
            key.addEventListener ("pointerdown", (e) => {
                try {
                    key.setPointerCapture (e.pointerId); // the note ends where the pointer is let go
                } catch {}
                noteOn (source, note);
            });
            const release = () => noteOff (source);
            key.addEventListener ("pointerup", release);
            key.addEventListener ("pointercancel", release);
            key.addEventListener ("lostpointercapture", release);
            return key;
        }));
        showState ();
    }

    document.addEventListener ("keydown", (e) => {
        if (typing (e.target) || e.ctrlKey || e.metaKey || e.altKey)
            return;
        const key = e.key.toLowerCase ();
        if (key === "-" || key === "=") {
            octave = Math.max (1, Math.min (8, octave + (key === "-" ? -1 : 1)));
            return build ();
        }
        if (key === "9" || key === "0") {
            velocityIndex = Math.max (0, Math.min (velocities.length - 1, velocityIndex + (key === "9" ? -1 : 1)));
            return showState ();
        }
        let index = lowerRow.indexOf (key), offset = 0;
        if (index < 0) {
            index = upperRow.indexOf (key);
            offset = 12;
        }
        if (index < 0 || e.repeat)
            return;
        e.preventDefault ();
        noteOn (`key:${key}`, base () + offset + index);
    });
    document.addEventListener ("keyup", (e) => noteOff (`key:${e.key.toLowerCase ()}`));
    window.addEventListener ("blur", () => [ ...held.keys () ].forEach (noteOff));

    container.replaceChildren (el ("div", { className : "keyboard-state" },
                                   el ("span", { className : "muted", textContent : "oct" }), octaveOut,
                                   el ("span", { className : "muted", textContent : "vel" }), velocityOut), keys);
    build ();
}
