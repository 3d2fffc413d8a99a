-- The instrument edition in Ardour's Lua host with a state its own page made (our CLAP test host saved it after
-- Chromium built the patch there). After step "create" the driver makes that state a user preset of the
-- instrument, beside the one Ardour saved. Step "load" reopens the session, loads the preset into the running
-- instance as a user would from the preset list, and lets Ardour save the session, which now holds what the
-- instrument itself reports; step "render" reopens that session and exports test notes through the patch.
local host = dofile (os.getenv ("KAVEL_LUA_DIR") .. "/kavel_host.lua")
host.start ()

if host.step == "create" then
	assert (create_session (host.dir, "kavel", 48000), "session created")
	local route = host.newInstrumentTrack ()
	host.addScript (route, "Kavel Test Notes", 0)
	host.addScript (route, "Kavel Test Level", 2)
	host.kavelOn (route):to_insert ():plugin (0):save_preset ("Empty")
	assert (Session:save_state ("") == 0, "saved")
	close_session ()
	print ("created")
elseif host.step == "load" then
	assert (load_session (host.dir, "kavel"), "session reopened")
	local _, proc = host.findKavel ()
	host.loadPreset (proc, "Page patch")
	assert (Session:save_state ("") == 0, "saved with the page's patch")
	close_session ()
	print ("load")
else
	assert (load_session (host.dir, "kavel"), "session reopened")
	-- The restored patch is built on the plug-in's message thread: roll until its notes sound, then render.
	Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
	host.untilSounding (host.processorNamed ("Kavel Test Level"), 0.01)
	Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	host.export ("notes", 2.0)
	close_session ()
	print ("render")
end
