// One paced animation frame for everything telemetry draws. Each frame costs the renderer and the compositor
// their whole pipeline, however little changed in it, so the meters, scopes and transport share one frame,
// and frames come at most every drawEveryMs: telemetry arrives twenty times a second, and ten pictures a
// second keep meters and scopes readable for half the frames. A frame is asked for only when one of its
// callbacks has something to draw: a callback may bring a check, run when the frame is due, that says
// whether it would change a pixel. Nothing is drawn while the page is hidden; what was asked for meanwhile
// is drawn once it shows again.
const drawEveryMs = 100;
const pending = new Map (); // draw → its check, or null to draw in any case
let frame = 0, timer = 0, lastDueAt = -Infinity;

function attempt (callback) {
    try {
        return callback ();
    } catch (err) {
        console.error (err);
        return false;
    }
}

function run () {
    frame = 0;
    const callbacks = [ ...pending.keys () ];
    pending.clear ();
    for (const callback of callbacks)
        attempt (callback);
}

// The paced time has come: the checks decide whether a frame is worth asking for.
function due () {
    lastDueAt = performance.now ();
    for (const [ draw, check ] of pending)
        if (check !== null && !attempt (check))
            pending.delete (draw);
    if (pending.size > 0)
        frame = requestAnimationFrame (run);
}

function arm () {
    if (frame !== 0 || timer !== 0 || pending.size === 0 || document.hidden)
        return;
    const wait = lastDueAt + drawEveryMs - performance.now ();
    if (wait > 2)
        timer = setTimeout (() => { timer = 0; arm (); }, wait);
    else
        due ();
}

/** Calls draw () in the next paced frame; asking again before then calls it once. With check, the frame is
    asked for only if check () returns true when the frame is due. */
export function drawSoon (draw, check = null) {
    if (!pending.has (draw) || check === null)
        pending.set (draw, check);
    arm ();
}

document.addEventListener ("visibilitychange", arm);
