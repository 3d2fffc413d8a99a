-- The instrument edition in Ardour's Lua host with a state its own page made (our CLAP test host saved it after
-- Chromium built the patch there; the driver hands it back to Ardour after step "create", as the session's state
-- of the instrument). Step "resave" reopens the session and lets Ardour save it again, so the session now holds
-- what the instrument itself reports; step "render" reopens that session and exports test notes through the patch.
-- (page_preset_session.lua takes Ardour's own preset route in instead.)
local host = dofile (os.getenv ("KAVEL_LUA_DIR") .. "/kavel_host.lua")
host.start ()

if host.step == "create" then
	assert (create_session (host.dir, "kavel", 48000), "session created")
	local route = host.newInstrumentTrack ()
	host.addScript (route, "Kavel Test Notes", 0)
	assert (Session:save_state ("") == 0, "saved")
	close_session ()
	print ("created")
elseif host.step == "resave" then
	assert (load_session (host.dir, "kavel"), "session reopened")
	-- The restored patch is built on the plug-in's message thread before the state is asked for again.
	ARDOUR.LuaAPI.usleep (500000)
	assert (Session:save_state ("") == 0, "saved again")
	close_session ()
	print ("resave")
else
	assert (load_session (host.dir, "kavel"), "session reopened")
	ARDOUR.LuaAPI.usleep (500000)
	host.export ("notes", 2.0)
	close_session ()
	print ("render")
end
