-- The instrument edition in Ardour's Lua host with a hosted plug-in patch its own page made: our CLAP test
-- host saved the state after Chromium built Hosting Probe → Master there and moved the probe's "Tone Pitch"
-- to 0.25. After step "create" the driver makes that state a user preset of the instrument, beside the one
-- Ardour saved. Step "load" reopens the session, loads the preset into the running instance as a user
-- would from the preset list, waits until the probe sounds and saves; step "render" reopens that session
-- and exports it: the probe plays at the moved pitch (220 Hz x 4^0.25), no notes sent.
local host = dofile (os.getenv ("KAVEL_LUA_DIR") .. "/kavel_host.lua")
host.start ()

if host.step == "create" then
	assert (create_session (host.dir, "kavel", 48000), "session created")
	local route = host.newInstrumentTrack ()
	host.addScript (route, "Kavel Test Level", 1)
	host.kavelOn (route):to_insert ():plugin (0):save_preset ("Empty")
	assert (Session:save_state ("") == 0, "saved")
	close_session ()
	print ("created")
elseif host.step == "load" then
	assert (load_session (host.dir, "kavel"), "session reopened")
	local _, proc = host.findKavel ()
	host.loadPreset (proc, "Page patch")
	host.untilSounding (host.processorNamed ("Kavel Test Level"), 0.01)
	assert (Session:save_state ("") == 0, "saved with the page's patch")
	close_session ()
	print ("load")
else
	assert (load_session (host.dir, "kavel"), "session reopened")
	host.untilSounding (host.processorNamed ("Kavel Test Level"), 0.01)
	host.export ("probe", 1.0)
	close_session ()
	print ("render")
end
