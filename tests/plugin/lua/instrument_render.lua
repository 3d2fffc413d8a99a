-- The instrument edition in Ardour's Lua host, run as step "create" then (after the driver put a host
-- patch into the saved state) step "render": test notes from a Lua script play through the restored
-- patch and are exported; host parameter 2 ("Spatial Intensity") is moved between two exports so the
-- driver can see it reach the engine's spatial stage.
local host = dofile (os.getenv ("KAVEL_LUA_DIR") .. "/kavel_host.lua")
host.start ()

if host.step == "create" then
	assert (create_session (host.dir, "kavel", 48000), "session created")
	local route = host.newInstrumentTrack ()
	host.addScript (route, "Kavel Test Notes", 0)
	host.addScript (route, "Kavel Test Level", 2)
	assert (Session:save_state ("") == 0, "saved")
	close_session ()
	print ("created")
else
	assert (load_session (host.dir, "kavel"), "session reopened")
	local _, proc = host.findKavel ()
	-- The restored patch is built on the plug-in's message thread: roll until its notes sound, then render.
	-- KAVEL_EXPECT "silence": the state holds a patch that must be refused, so nothing is waited for.
	if os.getenv ("KAVEL_EXPECT") ~= "silence" then
		Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
		host.untilSounding (host.processorNamed ("Kavel Test Level"), 0.01)
		Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	end
	host.setParam (proc, 2, 0.0)
	host.export ("notes", 2.0)
	host.setParam (proc, 2, 1.0)
	host.export ("notes-spatial", 2.0)
	close_session ()
	print ("render")
end
