-- The effect edition with an empty patch in Ardour's Lua host: a test tone goes through it, and the same
-- range is exported again with the effect deactivated (Ardour's own pass-through) for the driver to
-- compare sample by sample.
local host = dofile (os.getenv ("KAVEL_LUA_DIR") .. "/kavel_host.lua")
host.start ()

assert (create_session (host.dir, "kavel", 48000), "session created")
local route, proc = host.newEffectTrack ()
host.addScript (route, "Kavel Test Tone", 0)
host.export ("through", 2.0)
proc:deactivate ()
host.export ("bypassed", 2.0)
close_session ()
print ("render")
