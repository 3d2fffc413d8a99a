// The page's side of the web view layer, loaded as an ES module from <root>__webview/bridge.js:
//   call (name, ...args) -> Promise of the native's result
//   on (eventId, handler) -> function that removes the handler
//   sendNow (name, ...args) -> the call sent at once, for a page that is going away (no answer, no order)
// One event stream carries both events and the completions of calls. Calls are sent one at a time, each after
// the previous one was acknowledged, so the native side runs them in the order the page made them.
const base = new URL ("./", import.meta.url);
const handlers = new Map (); // eventId -> Set of handlers
const sent = new Map (); // callId -> call, sent and waiting for its completion
const queue = []; // calls not sent yet, in the page's order
let nextCallId = 1;
let streamId = null;
let sending = false;

const source = new EventSource (new URL ("events", base));

source.addEventListener ("ready", (e) => {
    streamId = JSON.parse (e.data).stream;
    pump ();
});

source.addEventListener ("complete", (e) => {
    const { callId, result } = JSON.parse (e.data);
    const call = sent.get (callId);
    if (call === undefined)
        return;
    sent.delete (callId);
    call.resolve (result);
});

source.addEventListener ("event", (e) => {
    const { eventId, payload } = JSON.parse (e.data);
    for (const handler of handlers.get (eventId) ?? []) {
        try {
            handler (payload);
        } catch (err) {
            console.error (err);
        }
    }
});

// The stream reconnects by itself with a new id; completions meant for the old one will never come.
source.addEventListener ("error", () => {
    streamId = null;
    for (const call of sent.values ())
        call.reject (new Error (`The answer to "${call.name}" was lost with the connection`));
    sent.clear ();
});

async function pump () {
    if (sending)
        return;
    sending = true;
    while (queue.length > 0 && streamId !== null) {
        const call = queue.shift ();
        sent.set (call.callId, call);
        try {
            const response = await fetch (new URL ("call", base), {
                method : "POST",
                headers : { "Content-Type" : "application/json" },
                body : JSON.stringify ({ stream : streamId, callId : call.callId, name : call.name, args : call.args }),
                cache : "no-store",
            });
            if (! response.ok && sent.delete (call.callId))
                call.reject (new Error (`The native side refused "${call.name}" (${response.status})`));
        } catch (err) {
            if (sent.delete (call.callId))
                call.reject (err);
        }
    }
    sending = false;
}

export function call (name, ...args) {
    return new Promise ((resolve, reject) => {
        queue.push ({ callId : nextCallId++, name, args, resolve, reject });
        pump ();
    });
}

// A page that is going away runs no more of its queue: this call goes out at once, ahead of any queued one,
// and outlives the page where the browser allows (keepalive bodies are limited to 64 KiB); nobody waits for
// its answer.
const keepaliveLimit = 60000;
export function sendNow (name, ...args) {
    if (streamId === null)
        return void call (name, ...args).catch (() => {});
    const body = JSON.stringify ({ stream : streamId, callId : nextCallId++, name, args });
    fetch (new URL ("call", base), { method : "POST", headers : { "Content-Type" : "application/json" }, body, cache : "no-store",
                                     keepalive : new TextEncoder ().encode (body).length < keepaliveLimit }).catch (() => {});
}

export function on (eventId, handler) {
    if (! handlers.has (eventId))
        handlers.set (eventId, new Set ());
    handlers.get (eventId).add (handler);
    return () => handlers.get (eventId)?.delete (handler);
}
