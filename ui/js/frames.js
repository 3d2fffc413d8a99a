// One paced animation frame for everything telemetry draws. Each frame costs the renderer and the compositor
// their whole pipeline, however little changed in it, so the meters, scopes and transport share one frame,
// and frames come at most every drawEveryMs: telemetry arrives twenty times a second, and ten pictures a
// second keep meters and scopes readable for half the frames. Nothing is drawn while the page is hidden;
// what was asked for meanwhile is drawn once it shows again.
const drawEveryMs = 100;
const pending = new Set ();
let frame = 0, timer = 0, lastFrameAt = -Infinity;

function run (now) {
    frame = 0;
    lastFrameAt = now;
    const callbacks = [ ...pending ];
    pending.clear ();
    for (const callback of callbacks) {
        try {
            callback ();
        } catch (err) {
            console.error (err);
        }
    }
}

function arm () {
    if (frame !== 0 || timer !== 0 || pending.size === 0 || document.hidden)
        return;
    const wait = lastFrameAt + drawEveryMs - performance.now ();
    if (wait > 2)
        timer = setTimeout (() => { timer = 0; arm (); }, wait);
    else
        frame = requestAnimationFrame (run);
}

/** Calls draw () in the next paced frame; asking again before then calls it once. */
export function drawSoon (draw) {
    pending.add (draw);
    arm ();
}

document.addEventListener ("visibilitychange", arm);
