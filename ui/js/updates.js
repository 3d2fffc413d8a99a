// The update notice: asks whether a newer release exists and fetches its installer on request.
import { native, card } from "./page-calls.js";

const root = card ("updates", "Updates", `
  <div class="row">
    <output id="versionLabel" class="value">…</output>
    <button id="updateCheck" type="button">Check</button>
  </div>
  <p id="updateNotice" class="muted">not checked</p>
  <div class="row">
    <button id="updateDownload" type="button" hidden>Download</button>
    <button id="updateCancel" type="button" hidden>Cancel</button>
  </div>`);

const $ = (id) => root.querySelector (`#${id}`);

function showState (state) {
    if (!state)
        return;
    $("versionLabel").textContent = state.versionLabel;
    $("updateDownload").hidden = !state.updateAvailable || state.downloadingUpdate;
    $("updateCancel").hidden = !state.downloadingUpdate;
}

$("updateCheck").addEventListener ("click", async () => {
    $("updateNotice").textContent = "checking…";
    const r = await native.checkForUpdates ();
    showState (r.state);
    $("updateNotice").textContent = !r.reachable ? r.errorMessage
        : r.updateAvailable ? `${r.state?.latestLabel ?? r.latestVersion} is available. ${r.releaseNotes}`
        : "Kavel is up to date.";
});
$("updateDownload").addEventListener ("click", async () => {
    $("updateDownload").hidden = true;
    $("updateCancel").hidden = false;
    $("updateNotice").textContent = "downloading…";
    const r = await native.startUpdateDownload ();
    showState (r.state);
    $("updateCancel").hidden = true;
    $("updateNotice").textContent = r.success ? `saved ${r.filePath}` : r.errorMessage;
    if (r.success)
        window.dispatchEvent (new CustomEvent ("kavel:needs-relaunch", { detail : { reason : "update" } }));
});
$("updateCancel").addEventListener ("click", () => native.cancelUpdateDownload ());
