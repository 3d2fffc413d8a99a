-- The instrument edition in Ardour's Lua host with a note counter after it, run as step "create" then (after
-- the driver put a host patch into the saved state) step "render": while the render rolls the transport, the
-- counter sees the plug-in's MIDI out. KAVEL_EXPECT "notes": the patch's harmony module plays and its notes
-- must arrive; "silence": nothing may.
local host = dofile (os.getenv ("KAVEL_LUA_DIR") .. "/kavel_host.lua")
local expect = os.getenv ("KAVEL_EXPECT")
assert (expect == "notes" or expect == "silence", "KAVEL_EXPECT is notes or silence")
host.start ()

if host.step == "create" then
	assert (create_session (host.dir, "kavel", 48000), "session created")
	local route = host.newInstrumentTrack ()
	host.addScript (route, "Kavel Test Note Count", 1)
	assert (Session:save_state ("") == 0, "saved")
	close_session ()
	print ("created")
else
	assert (load_session (host.dir, "kavel"), "session reopened")
	local route = host.findKavel ()
	local counter = route:nth_plugin (1)
	assert (not counter:isnil () and counter:display_name () == "Kavel Test Note Count",
		"the counter follows " .. host.edition)
	local function counted () return ARDOUR.LuaAPI.get_processor_param (counter, 0, true) end
	-- The restored patch is built on the plug-in's message thread: where notes are due, roll until the first
	-- arrives, so the render counts a built patch's.
	if expect == "notes" then
		Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
		for _ = 1, 1200 do
			if counted () > 0 then break end
			ARDOUR.LuaAPI.usleep (50000)
		end
		assert (counted () > 0, "the harmony module's first note arrives")
		Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	end
	local before = counted ()
	host.export ("harmony", 4.0)
	local noteOns = counted () - before
	print ("note-ons seen after " .. host.edition .. ": " .. tostring (noteOns))
	if expect == "notes" then
		-- 4 s at 120 BPM is two of the default progression's chords, each of several notes.
		assert (noteOns >= 4, "the harmony module's notes reached the next processor")
	else
		assert (noteOns == 0, "no notes leave the plug-in")
	end
	close_session ()
	print ("render")
end
