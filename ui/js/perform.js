// Playing controls on the patch's module cards: drum pads, the ADSR gate and the audio input's test strum (the
// custom DSP module's script is edited on its card, dsp-script.js); the macro transition time and the act fade.
import { native, card } from "./page-calls.js";

function button (text, onClick) {
    const b = document.createElement ("button");
    b.type = "button";
    b.className = "quiet";
    b.textContent = text;
    b.addEventListener ("click", onClick);
    return b;
}

function decorate (cardElement) {
    if (cardElement.querySelector (".perform"))
        return;
    const { id, type } = cardElement.dataset;
    const row = document.createElement ("div");
    row.className = "row perform";
    if (type === "drums")
        for (let pad = 0; pad < 10; ++pad)
            row.append (button (String (pad + 1), () => native.triggerDrumPad (id, pad)));
    else if (type === "adsr")
        row.append (button ("Gate on", () => native.triggerAdsr (id, 1)), button ("Gate off", () => native.triggerAdsr (id, 0)),
                    button ("One shot", () => native.triggerAdsr (id)));
    else if (type === "audioin")
        row.append (button ("Test strum", () => native.triggerTestGuitar (id)));
    else
        return;
    cardElement.append (row);
}

const rack = document.querySelector ("#rack");
if (rack) {
    const decorateAll = () => rack.querySelectorAll ("[data-id][data-type]").forEach (decorate);
    new MutationObserver (decorateAll).observe (rack, { childList : true, subtree : true });
    decorateAll ();
}

const root = card ("perform", "Performance", `
  <label class="row">Transition <input id="transition" type="range" min="0" max="3000" step="10" value="450">
    <output id="transitionValue" class="value">450</output> ms</label>
  <label class="row">Act fade <input id="actFade" type="range" min="0" max="1" step="0.01" value="1">
    <output id="actFadeValue" class="value">1.00</output></label>`);

root.querySelector ("#transition").addEventListener ("input", (e) => {
    root.querySelector ("#transitionValue").textContent = e.target.value;
    native.setTransitionSpeed (Number (e.target.value));
});
root.querySelector ("#actFade").addEventListener ("input", (e) => {
    root.querySelector ("#actFadeValue").textContent = Number (e.target.value).toFixed (2);
    native.setMasterActFade (Number (e.target.value), 400);
});
