// Performance: the scene morph pad (every module's place on the spatial stage, sent as one "applyMorphBatch"),
// which also follows the host's "Scene Morph X/Y" parameters; the spatial stage's switch and intensity; and
// the patch's macro and XY Pad modulators played by hand through the editor's knobs.
import { on } from "../__webview/bridge.js";
import { el } from "./dom.js";

const clamp01 = (v) => Math.max (0, Math.min (1, Number (v) || 0));

/** The morph batch for a pad position: each module placed at x, y on the stage (-1..1, up is +y). */
export function morphBatch (modules, x, y) {
    const sx = clamp01 (x) * 2 - 1, sy = 1 - clamp01 (y) * 2;
    return modules.map ((m) => ({ id : m.id, sx, sy }));
}

const setParam = (moduleId, paramId, value) =>
    window.dispatchEvent (new CustomEvent ("kavel:set-param", { detail : { moduleId, paramId, value } }));

/** A square pad with a dot; onMove (x, y) with both in 0..1, y growing downwards. */
function pad (className, onMove, data) {
    const dot = el ("span", { className : "pad-dot" });
    const area = el ("div", { className, dataset : data, role : "slider", tabIndex : 0 }, dot);
    const place = (x, y) => {
        dot.style.left = `${clamp01 (x) * 100}%`;
        dot.style.top = `${clamp01 (y) * 100}%`;
        area.dataset.x = clamp01 (x).toFixed (3);
        area.dataset.y = clamp01 (y).toFixed (3);
        area.setAttribute ("aria-valuetext", `${area.dataset.x}, ${area.dataset.y}`);
    };
    const fromPointer = (e) => {
        const r = area.getBoundingClientRect ();
        const x = clamp01 ((e.clientX - r.left) / r.width), y = clamp01 ((e.clientY - r.top) / r.height);
        place (x, y);
        onMove (x, y, e.type === "pointerup");
    };
    area.addEventListener ("pointerdown", (e) => {
        try {
            area.setPointerCapture (e.pointerId);
        } catch {}
        fromPointer (e);
    });
    area.addEventListener ("pointermove", (e) => { if (e.buttons & 1) fromPointer (e); });
    area.addEventListener ("pointerup", fromPointer);
    return { area, place };
}

function mount (root, native, { editor } = {}) {
    const status = el ("p", { className : "muted", role : "status" });
    const fail = (err) => { status.textContent = String (err?.message ?? err); };
    const modules = () => editor?.patch?.modules ?? [];
    let x = 0.5, y = 0.5;

    // One batch per animation frame at most while dragging; the release glides over the transition time.
    let queued = false;
    const send = (glide) => {
        if (glide)
            return native.applyMorphBatch (morphBatch (modules (), x, y), true).catch (fail);
        if (queued)
            return;
        queued = true;
        requestAnimationFrame (() => {
            queued = false;
            native.applyMorphBatch (morphBatch (modules (), x, y), false).catch (fail);
        });
    };
    const morph = pad ("morph-pad", (nx, ny, released) => { x = nx; y = ny; send (released); }, { morphPad : "" });
    morph.place (x, y);

    const spatial = el ("input", { type : "checkbox", dataset : { spatialEnabled : "" } });
    spatial.addEventListener ("change", () => native.setSpatialEnabled (spatial.checked).catch (fail));
    const intensity = el ("input", { type : "range", min : 0, max : 1, step : 0.01, value : 0.72, dataset : { spatialIntensity : "" } });
    intensity.addEventListener ("input", () => native.setSpatialIntensity (Number (intensity.value)).catch (fail));

    // The host's own parameters: the morph pad's axes, the stage's intensity and the masters' volume.
    on ("hostParamChanged", ({ paramId, value } = {}) => {
        if (paramId === "morphX" || paramId === "morphY") {
            if (paramId === "morphX")
                x = clamp01 (value);
            else
                y = 1 - clamp01 (value);
            morph.place (x, y);
            send (false);
        } else if (paramId === "spatialIntensity") {
            intensity.value = clamp01 (value);
        } else if (paramId === "masterVolume") {
            for (const m of modules ().filter ((m) => m.type === "master"))
                setParam (m.id, "volume", clamp01 (value));
        }
    });

    // Macros and XY Pad modules, playable here as well as on their cards.
    const players = el ("div", { className : "mod-players" });
    function drawPlayers () {
        players.replaceChildren (...modules ().filter ((m) => m.type === "macros" || m.type === "xypad").map ((m) => {
            if (m.type === "macros") {
                const slider = el ("input", { type : "range", min : 0, max : 1, step : 0.01, value : m.params?.tension ?? 0.36,
                                              dataset : { macroPlayer : m.id } });
                slider.addEventListener ("input", () => setParam (m.id, "tension", Number (slider.value)));
                return el ("label", { className : "row" }, el ("span", { textContent : `${m.id} tension` }), slider);
            }
            const xy = pad ("xy-player", (px, py) => { setParam (m.id, "x", px); setParam (m.id, "y", 1 - py); }, { xyPlayer : m.id });
            xy.place (m.params?.x ?? 0.5, 1 - (m.params?.y ?? 0.5));
            return el ("div", {}, el ("span", { textContent : m.id }), xy.area);
        }));
    }
    window.addEventListener ("kavel:patch-changed", (e) => { if (e.detail?.reason === "sync") drawPlayers (); });

    root.append (el ("p", { className : "muted", textContent : "Scene morph: drag to place the patch on the stage." }), morph.area,
                 el ("label", { className : "row" }, spatial, document.createTextNode (" Spatial stage")),
                 el ("label", { className : "row" }, el ("span", { textContent : "Intensity" }), intensity),
                 players, status);
    drawPlayers ();
}

export const performancePanel = { id : "performance", title : "Performance", mount };
