// The native functions for the page's smaller controls, by the native side's own table.
import { call } from "../__webview/bridge.js";
import { natives } from "./natives.js";

export const native = Object.fromEntries (Object.keys (natives).map ((name) => [ name, (...args) => call (name, ...args) ]));

/** A card of its own in the page's grid. */
export function card (id, title, html) {
    const section = document.createElement ("section");
    section.className = "card";
    section.id = id;
    section.innerHTML = `<h2>${title}</h2>${html}`;
    document.querySelector ("main.grid").append (section);
    return section;
}
