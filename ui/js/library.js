// The patch library on the page: save, load and delete patches, favourites, import and export, installed
// packs, and the last session. The native side stores the text; this module decides what is in it:
//   SavedPatches.json   [{ id, name, savedAt, patch }]
//   ImportedPatches.json [{ id, name, importedAt, patch }]
//   Favorites.json      [ patch id, … ]
//   LastSession.json    the patch as the page last held it
const sessionEveryMs = 2000;

async function readList (path) {
    try {
        const response = await fetch (path, { cache : "no-store" });
        const value = JSON.parse (await response.text ());
        return Array.isArray (value) ? value : [];
    } catch {
        return [];
    }
}

function newId () {
    return `p${Date.now ().toString (36)}${Math.floor (Math.random () * 1e6).toString (36)}`;
}

const hasModules = (patch) => Array.isArray (patch?.modules);

/** editor: the patch editor ({ patch, adopt }); onChange: called after the library files changed. */
export function startLibrary (native, editor, root, onChange = () => {}) {
    const $ = (selector) => root.querySelector (selector);
    const status = (text) => ($ ("#libraryStatus").textContent = text);
    let saved = [], imported = [], favourites = [], packs = [];

    async function reload () {
        try {
            saved = JSON.parse (await native.loadSavedActs ());
        } catch {
            saved = [];
        }
        if (!Array.isArray (saved))
            saved = [];
        [ imported, favourites, packs ] = await Promise.all ([ readList ("__kavel/imported-patches.json"),
                                                               readList ("__kavel/favorites.json"),
                                                               readList ("__kavel/installed-packs.json") ]);
        render ();
    }

    async function store (native_, list) {
        const ok = await native_ (JSON.stringify (list, null, 2));
        if (!ok)
            status ("Could not write the library");
        onChange ();
        return ok;
    }

    const saveSaved = () => store (native.saveSavedActs, saved);
    const saveImported = () => store (native.saveImportedPatches, imported);
    const saveFavourites = () => store (native.saveFavorites, favourites);

    async function load (entry) {
        if (!hasModules (entry.patch)) {
            status (`"${entry.name}" holds no patch`);
            return;
        }
        await editor.adopt (JSON.stringify (entry.patch));
        status (`Loaded "${entry.name}"`);
    }

    function button (text, title, action, extra = {}) {
        const b = document.createElement ("button");
        Object.assign (b, { type : "button", textContent : text, title, ...extra });
        b.addEventListener ("click", action);
        return b;
    }

    function entryRow (entry, list, kind) {
        const item = document.createElement ("li");
        item.dataset.patch = entry.id ?? "";
        const name = document.createElement ("span");
        name.className = "name";
        name.textContent = entry.name ?? "untitled";
        const isFavourite = favourites.includes (entry.id);
        const star = button (isFavourite ? "★" : "☆", "Favourite", async () => {
            favourites = isFavourite ? favourites.filter ((id) => id !== entry.id) : [ ...favourites, entry.id ];
            await saveFavourites ();
            render ();
        }, { className : "quiet favourite" });
        star.setAttribute ("aria-pressed", String (isFavourite));
        const remove = button ("×", "Delete", async () => {
            list.splice (list.indexOf (entry), 1);
            favourites = favourites.filter ((id) => id !== entry.id);
            await (kind === "saved" ? saveSaved () : saveImported ());
            await saveFavourites ();
            render ();
        }, { className : "remove" });
        item.append (star, name, button ("Load", `Load ${entry.name}`, () => load (entry), { className : "load" }), remove);
        return item;
    }

    function render () {
        const fill = (selector, items, empty) => {
            const list = $ (selector);
            list.replaceChildren (...items);
            if (items.length === 0)
                list.innerHTML = `<li class="muted">${empty}</li>`;
        };
        fill ("#savedPatches", saved.map ((e) => entryRow (e, saved, "saved")), "no saved patches");
        fill ("#importedPatches", imported.map ((e) => entryRow (e, imported, "imported")), "nothing imported");
        fill ("#installedPacks", packs.map ((pack) => {
            const item = document.createElement ("li");
            item.dataset.pack = pack.id;
            const name = document.createElement ("span");
            name.className = "name";
            name.textContent = `${pack.name} (${pack.patches?.length ?? 0} patches)`;
            name.style.color = pack.color;
            const patches = (pack.patches ?? []).map ((patch) =>
                button (patch.name ?? "patch", `Load ${patch.name}`, () => load ({ name : patch.name, patch })));
            item.append (name, ...patches, button ("×", "Delete pack", async () => {
                if (await native.deleteInstalledPack (pack.id))
                    status (`Deleted pack "${pack.name}"`);
                await reload ();
                onChange ();
            }, { className : "remove" }));
            return item;
        }), "no packs");
    }

    $ ("#savePatch").addEventListener ("click", async () => {
        const name = $ ("#patchName").value.trim () || "Untitled";
        const entry = { id : newId (), name, savedAt : new Date ().toISOString (), patch : editor.patch };
        saved = [ ...saved, entry ];
        if (await saveSaved ())
            status (`Saved "${name}"`);
        render ();
    });

    $ ("#importPatch").addEventListener ("click", async () => {
        if (!await native.importActFile ()) {
            status ("Nothing imported");
            return;
        }
        const text = await (await fetch ("__kavel/imported-act.json", { cache : "no-store" })).text ();
        let value = null;
        try {
            value = JSON.parse (text);
        } catch {}
        if (value?.__kavelPackInstalled) {
            const skipped = value.skipped ?? [];
            status (`Installed pack "${value.pack?.name}"` + (skipped.length > 0 ? `; left out: ${skipped.join ("; ")}` : ""));
            await reload ();
        } else if (hasModules (value)) {
            const entry = { id : newId (), name : value.name ?? "Imported patch", importedAt : new Date ().toISOString (), patch : value };
            imported = [ ...imported, entry ];
            await saveImported ();
            await load (entry);
            render ();
        } else {
            status ("The file holds no patch");
        }
        onChange ();
    });

    $ ("#exportPatch").addEventListener ("click", async () => {
        const text = JSON.stringify (editor.patch);
        const bundle = $ ("#bundleAudio").checked;
        const counts = await native.inspectExportBundle (text);
        if (bundle && counts.missingCount > 0)
            status (`${counts.missingCount} sample files are missing and stay as paths`);
        const result = await native.exportActFile ($ ("#patchName").value.trim () || "patch", text, bundle);
        if (result?.fileName)
            status (`Exported ${result.fileName}${result.bundledAudioCount ? ` with ${result.bundledAudioCount} samples` : ""}`);
        else
            status ("Not exported");
    });

    // The last session follows the patch, once the user changed it.
    let lastSession = JSON.stringify (editor.patch);
    setInterval (async () => {
        const now = JSON.stringify (editor.patch);
        if (now !== lastSession && await native.saveLastSession (now))
            lastSession = now;
    }, sessionEveryMs);

    return { reload };
}
