// The panels beside the patch canvas, in the order the layout shows them. Each builds its own DOM inside the
// container it is given: mount (container, native, { editor }).
import { harmonyPanel } from "./harmony.js";
import { performancePanel } from "./morph.js";
import { midiPanel } from "./midi.js";
import { editionPanel } from "./editions.js";
import "./drum-pads.js";
import { el } from "./dom.js"; // a card part of the drum machine, not a panel of its own

// The panels' own styles, beside the layout's.
if (!document.querySelector ("link[data-panels-css]"))
    document.head.append (el ("link", { rel : "stylesheet", href : new URL ("../css/panels.css", import.meta.url).href, dataset : { panelsCss : "" } }));

export const panels = [ harmonyPanel, performancePanel, midiPanel, editionPanel ];
