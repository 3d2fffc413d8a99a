// Shared by the browser tests and benchmarks: start the fixture program, read its page address, and open
// the system's Chromium through playwright-core.
import { spawn } from "node:child_process";
import { accessSync, constants } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";

export const launchFlags = [
    "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-quic",
];

/** The first executable of that name on PATH, or null. */
export function findOnPath (name) {
    for (const dir of (process.env.PATH ?? "").split (path.delimiter)) {
        const candidate = path.join (dir, name);
        try {
            accessSync (candidate, constants.X_OK);
            return candidate;
        } catch {}
    }
    return null;
}

/** Starts the fixture with its arguments; resolves once it printed the line matching pattern. */
export function startFixture (program, args, pattern, env = process.env) {
    const child = spawn (program, args, { stdio : [ "pipe", "pipe", "inherit" ], env });
    const lines = createInterface ({ input : child.stdout });
    const output = [];
    const found = new Promise ((resolve, reject) => {
        const timer = setTimeout (() => reject (new Error (`fixture printed no ${pattern}: ${output.join (" | ")}`)), 20000);
        lines.on ("line", (line) => {
            output.push (line);
            const m = line.match (pattern);
            if (m) {
                clearTimeout (timer);
                resolve (m);
            }
        });
        child.on ("exit", (code) => reject (new Error (`fixture ended early (${code}): ${output.join (" | ")}`)));
    });
    return { child, found, output, stop : () => child.stdin.end () };
}

export async function openChromium () {
    const executablePath = findOnPath ("chromium");
    if (executablePath === null)
        return null;
    const { chromium } = await import ("playwright-core");
    return chromium.launch ({ executablePath, args : launchFlags, headless : true });
}

export const pageAddressPattern = /^Kavel page: (http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/\S*)$/;
