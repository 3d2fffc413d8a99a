// What differs between the program and the plug-in editions: the theme the system uses, the plug-in editor's
// size with a grip to change it, links opened in the user's browser, and a restart after a change that needs one.
import { el } from "./dom.js";

const setTheme = (theme) => { document.documentElement.dataset.theme = theme === "light" ? "light" : "dark"; };

function mount (root, native) {
    const status = el ("p", { className : "muted", role : "status", dataset : { editionStatus : "" } });
    const fail = (err) => { status.textContent = String (err?.message ?? err); status.dataset.error = "true"; };
    const size = el ("output", { className : "value", dataset : { editorSize : "" } });
    const relaunch = el ("button", { type : "button", textContent : "Restart Kavel", hidden : true, dataset : { relaunch : "" } });
    const restartNote = el ("span", { className : "muted", hidden : true });

    // Links leave the page for the user's browser; only web addresses are accepted there.
    document.addEventListener ("click", (e) => {
        const link = e.target.closest?.("a[href]");
        if (!link || !/^https?:/i.test (link.getAttribute ("href")))
            return;
        e.preventDefault ();
        native.openExternalUrl (link.href).then ((ok) => { if (!ok) fail (`Could not open ${link.href}`); }, fail);
    });

    // A restart, offered when a change asks for one (audio settings, an installed update).
    window.addEventListener ("kavel:needs-relaunch", (e) => {
        restartNote.textContent = e.detail?.reason ? `Restart to apply the ${e.detail.reason} change.` : "Restart to apply the change.";
        restartNote.hidden = relaunch.hidden = isPlugin;
    });
    relaunch.addEventListener ("click", () => native.relaunchApp ().catch (fail));

    const showSize = async () => {
        const { w, h } = await native.getEditorSize ();
        size.textContent = `${w} × ${h}`;
        return { w, h };
    };

    // The grip resizes the plug-in editor; the editor clamps to its own limits and the answer shows the result.
    const grip = el ("div", { className : "resize-grip", title : "Resize the editor", hidden : true, dataset : { resizeGrip : "" } });
    grip.addEventListener ("pointerdown", async (e) => {
        e.preventDefault ();
        try {
            grip.setPointerCapture (e.pointerId);
        } catch {}
        const start = { x : e.screenX, y : e.screenY, ...(await showSize ().catch (() => ({ w : innerWidth, h : innerHeight }))) };
        let frame = 0;
        const move = (m) => {
            cancelAnimationFrame (frame);
            frame = requestAnimationFrame (() => {
                native.resizeEditor (start.w + m.screenX - start.x, start.h + m.screenY - start.y).then (showSize).catch (fail);
            });
        };
        const end = () => {
            grip.removeEventListener ("pointermove", move);
            grip.removeEventListener ("pointerup", end);
        };
        grip.addEventListener ("pointermove", move);
        grip.addEventListener ("pointerup", end);
    });
    document.body.append (grip);

    let isPlugin = false;
    addEventListener ("resize", () => showSize ().catch (() => {}));

    root.append (el ("div", { className : "row" }, el ("span", { textContent : "Editor" }), size),
                 el ("div", { className : "row" }, restartNote, relaunch), status);
    return (async () => {
        const [ host, theme ] = await Promise.all ([ native.getHostInfo (), native.getOsTheme () ]);
        isPlugin = Boolean (host?.isPlugin);
        grip.hidden = !isPlugin;
        // The address's theme is what the view opened with; the answer is the system's setting now.
        setTheme (theme);
        await showSize ();
    }) ().catch (fail);
}

export const editionPanel = { id : "edition", title : "Window", mount };
