// The recorder: a take of the master output, saved as WAV or sent to a deck, and the 30-second rescue.
import { native, card } from "./page-calls.js";

const root = card ("recorder", "Recorder", `
  <div class="row">
    <button id="recordStart" type="button">Record</button>
    <button id="recordStop" type="button">Stop</button>
    <output id="recordState" class="value">idle</output>
  </div>
  <div class="row">
    <button id="recordSave" type="button">Save take…</button>
    <button id="rescueSave" type="button">Save last 30 s…</button>
  </div>
  <div class="row">
    <input id="deckId" placeholder="deck module" size="8">
    <input id="deckTrack" placeholder="track" size="6">
    <button id="recordToDeck" type="button">To deck</button>
  </div>
  <p id="recordResult" class="muted"></p>`);

const $ = (id) => root.querySelector (`#${id}`);
const show = (text) => { $("recordResult").textContent = text; };

$("recordStart").addEventListener ("click", async () => {
    await native.startRecording ();
    $("recordState").textContent = "recording";
});
$("recordStop").addEventListener ("click", async () => {
    const seconds = await native.stopRecording ();
    $("recordState").textContent = seconds > 0 ? `take ${seconds.toFixed (1)} s` : "too short";
});
$("recordSave").addEventListener ("click", async () => {
    const path = await native.saveRecordingWav ();
    show (typeof path === "string" ? `saved ${path}` : "not saved");
});
$("rescueSave").addEventListener ("click", async () => {
    const path = await native.saveRescueWav ();
    show (typeof path === "string" ? `saved ${path}` : "not saved");
});
$("recordToDeck").addEventListener ("click", async () => {
    const r = await native.sendRecordingToDeck ($("deckId").value, $("deckTrack").value, "");
    show (r?.ok ? `on the deck as ${r.name}` : "the deck did not take it");
});
