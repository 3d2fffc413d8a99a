-- One session of scripts/ardour-export-stress.sh: a test tone on a stereo audio track through
-- KAVEL_STRESS_PLUGIN ("kavel": the effect edition; "calf": Calf Reverb, a stock LV2; "none": nothing),
-- exported three times, faster than real time.
local host = dofile (os.getenv ("KAVEL_LUA_DIR") .. "/kavel_host.lua")
local kind = os.getenv ("KAVEL_STRESS_PLUGIN")
host.start ()
assert (create_session (host.dir, "kavel", 48000), "session created")
local route
if kind == "kavel" then
	route = host.newEffectTrack ()
else
	route = Session:new_audio_track (2, 2, nil, 1, "tone", ARDOUR.PresentationInfo.max_order,
		ARDOUR.TrackMode.Normal, true, false):front ()
	if kind == "calf" then
		local entry
		for p in ARDOUR.LuaAPI.list_plugins ():iter () do
			if p.name == "Calf Reverb" and p.type == ARDOUR.PluginType.LV2 then entry = p end
		end
		assert (entry, "Calf Reverb is in Ardour's catalogue")
		local proc = ARDOUR.LuaAPI.new_plugin (Session, entry.unique_id, ARDOUR.PluginType.LV2, "")
		assert (not proc:isnil (), "Calf Reverb instantiates")
		assert (route:add_processor_by_index (proc, 0, nil, true) == 0, "Calf Reverb is added")
	end
end
host.addScript (route, "Kavel Test Tone", 0)
for i = 1, 3 do
	host.export ("take" .. i, 2.0)
end
close_session ()
print ("render")
