// The CLAP edition in our test host, its editor's page opened in Chromium: host changes of "Scene Morph X"
// and "Scene Morph Y" move the page's morph pad, and the page sends the morph to the engine; the page's grip
// resizes the editor.
// Usage: node clap_morph.test.mjs <kavel_clap_test_host> <Kavel.clap>
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Checks, headlessEnv, newPage, patience, openChromium, pageAddressPattern, recordCalls, requireTools, startFixture, stopProgram } from "./harness.mjs";

const [ host, clap ] = process.argv.slice (2);
requireTools ("chromium");

const home = mkdtempSync (path.join (tmpdir (), "kavel-clap-morph-home-"));
const app = startFixture (host, [ clap, "kavel-page-params" ], pageAddressPattern, headlessEnv (home));
const browser = await openChromium ();
const result = new Checks ();
const { check, fail } = result;

try {
    const [, address] = await app.found;
    const page = await newPage (browser, { viewport : { width : 1320, height : 840 } });
    const calls = recordCalls (page);
    await page.goto (address);
    await page.waitForSelector ("body[data-ready=true]");
    await page.click ("[data-add=poly]");
    await page.waitForSelector ("[data-id=poly1]");

    await check ("A host change of Scene Morph X or Y moves the page's morph pad and morphs the patch", async () => {
        for (const [ param, value, axis, shown, batch ] of [ [ "morphX", 0.8, "x", "0.800", { sx : 0.6 } ],
                                                            [ "morphY", 0.25, "y", "0.750", { sy : -0.5 } ] ]) {
            app.child.stdin.write (`param ${param} ${value}\n`);
            await page.waitForSelector (`[data-morph-pad][data-${axis}="${shown}"]`)
                .catch (async () => assert.fail (`${param} ${value}: the pad shows ${await page.getAttribute ("[data-morph-pad]", `data-${axis}`)}`));
            // The pad's batch goes out on an animation frame after the move.
            const sent = () => calls.filter ((c) => c.name === "applyMorphBatch").at (-1)?.args?.[0]?.[0];
            for (let i = 0; i < 100 && !Object.entries (batch).every (([ k, v ]) => Math.abs ((sent ()?.[k] ?? NaN) - v) < 1e-6); ++i)
                await page.evaluate (() => new Promise (requestAnimationFrame));
            const entry = sent ();
            assert.equal (entry?.id, "poly1");
            for (const [ k, v ] of Object.entries (batch))
                assert.ok (Math.abs (entry[k] - v) < 1e-6, `${param}: ${k} ${entry[k]}`);
        }
    });

    await check ("The page shows the editor's size and its grip resizes the editor within its limits", async () => {
        await page.waitForSelector ("[data-editor-size]:text('1320 × 840')");
        const grip = await page.$ ("[data-resize-grip]:not([hidden])");
        assert.ok (grip, "a resize grip in the plug-in");
        for (const [ dx, dy, shown ] of [ [ 100, 60, "1420 × 900" ], [ -2000, -2000, "960 × 620" ] ]) {
            const box = await grip.boundingBox ();
            const x = box.x + box.width / 2, y = box.y + box.height / 2;
            await page.mouse.move (x, y);
            await page.mouse.down ();
            await page.mouse.move (x + dx, y + dy, { steps : 4 });
            await page.mouse.up ();
            await page.waitForSelector (`[data-editor-size]:text('${shown}')`)
                .catch (async () => assert.fail (`dragged by ${dx}, ${dy}: ${await page.textContent ("[data-editor-size]")}`));
        }
    });
} catch (err) {
    fail (err);
} finally {
    await browser?.close ();
    app.child.stdin.write ("quit\n");
    await stopProgram (app);
}
process.exit (result.failed ? 1 : 0);
