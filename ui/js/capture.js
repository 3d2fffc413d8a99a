// A screenshot button beside the connection status, and the audio settings window in the standalone program.
import { native } from "./page-calls.js";

const bar = document.querySelector ("header.bar");
const shot = document.createElement ("button");
shot.type = "button";
shot.id = "screenshot";
shot.textContent = "Screenshot";
shot.addEventListener ("click", async () => {
    const r = await native.captureScreenshot (0, 0, innerWidth, innerHeight, 0, 0, false, "kavel-screenshot.png");
    shot.title = r?.ok ? `saved ${r.fileName}` : (r?.cancelled ? "not saved" : (r?.error ?? "not saved"));
});
bar.append (shot);

const hardware = document.querySelector ("#hardware");
if (hardware && !new URLSearchParams (location.search).has ("isPlugin")) {
    const settings = document.createElement ("button");
    settings.type = "button";
    settings.id = "audioSettings";
    settings.textContent = "Audio settings…";
    settings.addEventListener ("click", async () => {
    await native.openAudioSettings ();
    window.dispatchEvent (new CustomEvent ("kavel:needs-relaunch", { detail : { reason : "audio" } }));
});
    hardware.append (settings);
}
