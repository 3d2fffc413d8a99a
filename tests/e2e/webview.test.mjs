// The web view layer in a real browser: the page loads through the resource provider, calls resolve with the
// native's result in the page's order, events arrive through on(), and a stream refused at the cap is
// opened again later.
// Usage: node webview.test.mjs <path to kavel-webview-fixture>
import assert from "node:assert/strict";
import http from "node:http";
import { Checks, newPage, openChromium, pageAddressPattern, patience, requireTools, startFixture } from "./harness.mjs";

const fixtureProgram = process.argv[2];
requireTools ("chromium");

const fixture = startFixture (fixtureProgram, [], pageAddressPattern);
const browser = await openChromium ();
const checks = new Checks ();
const { check } = checks;

try {
    const [, address] = await fixture.found;
    assert.match (address, /\?osTheme=dark$/);
    const page = await newPage (browser);
    const refused = [];
    page.on ("response", (r) => { if (r.status () >= 400) refused.push (`${r.status ()} ${r.url ()}`); });
    page.on ("pageerror", (e) => { checks.failed = true; console.log (`page error: ${e}`); });

    await check ("The page and the layer's script load through the resource provider", async () => {
        const response = await page.goto (address);
        assert.equal (response.status (), 200);
        assert.equal (response.headers ()["cache-control"], "no-store");
        await page.waitForFunction (() => document.title === "ready");
        assert.equal (await page.evaluate (() => getComputedStyle (document.body).backgroundColor), "rgb(18, 196, 139)");
        const text = await page.evaluate (async () => (await fetch ("static.txt")).text ());
        assert.equal (text.trim (), "static file");
    });

    await check ("A call resolves with the native's result", async () => {
        const results = await page.evaluate (async () => [
            await window.bridge.call ("echo", { nested : [ 1, "two", null ] }),
            await window.bridge.call ("add", 2, 3.5),
            await window.bridge.call ("echo"),
            await window.bridge.call ("later", 30, "after a while"),
        ]);
        assert.deepEqual (results, [ { nested : [ 1, "two", null ] }, 5.5, null, "after a while" ]);
    });

    await check ("An unknown native rejects instead of hanging", async () => {
        const message = await page.evaluate (() => window.bridge.call ("noSuchNative").then (() => "resolved", (e) => e.message));
        assert.match (message, /refused "noSuchNative" \(404\)/);
        refused.length = 0;
    });

    await check ("Many concurrent calls run in the order the page made them", async () => {
        const order = await page.evaluate (async () => {
            const first = await window.bridge.call ("arrival");
            const all = [];
            for (let i = 0; i < 200; ++i)
                all.push (i % 7 === 0 ? window.bridge.call ("later", 20 - (i % 20), -1).then (() => null)
                                      : window.bridge.call ("arrival"));
            return { first, rest : (await Promise.all (all)).filter ((x) => x !== null) };
        });
        const expected = order.rest.map ((_, i) => order.first + 1 + i);
        assert.deepEqual (order.rest, expected);
    });

    await check ("Events reach handlers registered with on()", async () => {
        const received = await page.evaluate (async () => {
            const seen = [];
            const off = window.bridge.on ("custom", (p) => seen.push (p));
            // A call answers before its own event goes out, and everything travels on one ordered stream:
            // once the next call has answered, the events before it have been handled.
            const barrier = () => window.bridge.call ("emit", "unheard", null);
            await window.bridge.call ("emit", "custom", { level : 0.25 });
            await window.bridge.call ("emit", "ping", "for the page's own handler");
            await barrier ();
            off ();
            await window.bridge.call ("emit", "custom", "after off");
            await barrier ();
            return { seen, ping : window.receivedEvents };
        });
        assert.deepEqual (received.seen, [ { level : 0.25 } ]);
        assert.deepEqual (received.ping, [ "for the page's own handler" ]);
    });

    await check ("Another origin's page cannot reach the natives", async () => {
        const other = await browser.newPage ();
        await other.goto ("data:text/html,<p>elsewhere</p>");
        const outcome = await other.evaluate (async (root) => {
            try {
                const r = await fetch (root + "__webview/call", { method : "POST", headers : { "Content-Type" : "application/json" },
                                                                   body : JSON.stringify ({ callId : 1, name : "quit", args : [] }) });
                return `answered ${r.status}`;
            } catch (e) {
                return "blocked";
            }
        }, address.replace (/\?.*$/, ""));
        assert.equal (outcome, "blocked");
        await other.close ();
    });

    await check ("A page whose event stream was refused at the cap connects once a stream frees", async () => {
        // The page above holds one stream; five more from outside reach the cap of six.
        const root = address.replace (/[?#].*$/, "").replace (/index\.html$/, "");
        const held = await Promise.all (Array.from ({ length : 5 }, () => new Promise ((resolve, reject) => {
            const req = http.get (new URL ("__webview/events", root), (res) => {
                assert.equal (res.statusCode, 200);
                res.resume ();
                resolve (req);
            });
            req.on ("error", reject);
        })));
        const late = await newPage (browser);
        const statuses = [];
        late.on ("response", (r) => { if (r.url ().endsWith ("/__webview/events")) statuses.push (r.status ()); });
        try {
            await late.goto (address);
            await late.waitForFunction (() => window.bridge !== undefined);
            const answer = late.evaluate (() => window.bridge.call ("echo", "after the refusal"));
            for (const deadline = Date.now () + patience; !statuses.includes (429) && Date.now () < deadline;)
                await new Promise ((r) => setTimeout (r, 50));
            assert.ok (statuses.includes (429), `the stream was answered ${statuses}`);
            for (const req of held)
                req.destroy ();
            const given = await Promise.race ([ answer, new Promise ((r) => setTimeout (r, patience, "no answer")) ]);
            assert.equal (given, "after the refusal");
            await late.waitForFunction (() => document.title === "ready");
        } finally {
            for (const req of held)
                req.destroy ();
            await late.close ();
        }
    });

    assert.deepEqual (refused, [], "no request of the page was refused");
} catch (err) {
    checks.failed = true;
    console.log (`not ok - ${err.stack}`);
} finally {
    await browser?.close ();
    fixture.stop ();
}
process.exit (checks.failed ? 1 : 0);
