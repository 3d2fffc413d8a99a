// The transitions card: the macro transition time and the act fade. (The modules' own playing controls are on
// their panels.)
import { native, card } from "./page-calls.js";

const root = card ("perform", "Transitions", `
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
