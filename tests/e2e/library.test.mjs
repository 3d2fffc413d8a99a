// The patch library through the page of the standalone program without a display: a patch built in the
// page is saved, the page reloads, and the saved patch loads back into the rack; favourites and the last
// session land in their library files.
// Usage: node library.test.mjs <path to build/bin/Kavel>
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, openChromium, pageAddressPattern, patience, requireTools, startFixture, stopChild } from "./harness.mjs";

const program = process.argv[2];
requireTools ("chromium");

const home = mkdtempSync (path.join (tmpdir (), "kavel-library-home-"));
const library = path.join (home, ".config", "Tolva Audio", "Kavel");
const env = headlessEnv (home);

const app = startFixture (program, [], pageAddressPattern, env);
const browser = await openChromium ();
const checks = new Checks ();
checks.stopWhenEnded (app);
const { check } = checks;

const rackIds = (page) => page.$$eval ("#rack [data-id]", (cards) => cards.map ((c) => c.dataset.id));

try {
    const [, address] = await app.found;
    const page = await newPage (browser, { viewport : { width : 1280, height : 1000 } });
    const pageErrors = [];
    page.on ("pageerror", (e) => pageErrors.push (String (e)));
    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]");

    await check ("A patch built in the page is saved into the library file", async () => {
        await page.click ("[data-add=poly]");
        await page.click ("[data-add=master]");
        await page.waitForSelector ("#rack [data-id=master1]");
        await page.fill ("#patchName", "Round trip");
        await page.click ("#savePatch");
        await page.waitForSelector ("#savedPatches li[data-patch] >> text=Round trip");
        const file = readFileSync (path.join (library, "SavedPatches.json"), "utf8");
        assert.match (file, /\r\n/);
        assert.doesNotMatch (file, /[^\r]\n/);
        const [ entry ] = JSON.parse (file);
        assert.equal (entry.name, "Round trip");
        assert.deepEqual (entry.patch.modules.map ((m) => m.id), [ "poly1", "master1" ]);
    });

    await check ("After a reload the saved patch loads back into the rack", async () => {
        await page.reload ();
        await page.waitForSelector ("body[data-ready=true]");
        await page.waitForSelector ("#savedPatches li[data-patch] >> text=Round trip");
        await page.click ("#clearPatch");
        await page.waitForFunction (() => document.querySelectorAll ("#rack [data-id]").length === 0);
        await page.click ("#savedPatches li[data-patch] button.load");
        await page.waitForSelector ("#rack [data-id=master1]");
        assert.deepEqual (await rackIds (page), [ "poly1", "master1" ]);
        // Said once the whole entry is in, after the rack is built.
        await page.waitForFunction (() => /Loaded "Round trip"/.test (document.getElementById ("libraryStatus")?.textContent));
    });

    await check ("A favourite is stored by patch id and the last session follows the patch", async () => {
        const id = await page.getAttribute ("#savedPatches li[data-patch]", "data-patch");
        await page.click ("#savedPatches li[data-patch] button.favourite");
        await page.waitForSelector ("#savedPatches button.favourite[aria-pressed=true]");
        assert.deepEqual (JSON.parse (readFileSync (path.join (library, "Favorites.json"), "utf8")), [ id ]);
        const sessionFile = path.join (library, "LastSession.json");
        const deadline = Date.now () + patience;
        while (!(existsSync (sessionFile) && readFileSync (sessionFile, "utf8").includes ("master1")) && Date.now () < deadline)
            await new Promise ((r) => setTimeout (r, 200));
        assert.ok (readFileSync (sessionFile, "utf8").includes ("master1"));
    });

    await check ("Without a display the import chooser cannot open and nothing is imported", async () => {
        await page.click ("#importPatch");
        await page.waitForFunction (() => document.getElementById ("libraryStatus").textContent === "Nothing imported");
        assert.deepEqual (pageErrors, []);
    });
} catch (err) {
    checks.failed = true;
    console.log (`not ok - ${err.stack}`);
} finally {
    await browser?.close ();
    await stopChild (app.child);
    rmSync (home, { recursive : true, force : true });
}
process.exit (checks.failed ? 1 : 0);
