-- One session of scripts/ardour-export-stress.sh: a test tone on a stereo audio track through
-- KAVEL_STRESS_PLUGIN ("kavel": the effect edition; "calf": Calf Reverb, a stock LV2; "none": nothing),
-- rendered three times. KAVEL_STRESS_RENDER "capture" (the default) renders as the tests do, in real time
-- through the capture script; "export" takes Ardour's own faster-than-real-time export instead, the path
-- that now and then aborts in Ardour 7.3.
local host = dofile (os.getenv ("KAVEL_LUA_DIR") .. "/kavel_host.lua")
local kind = os.getenv ("KAVEL_STRESS_PLUGIN")
local render = os.getenv ("KAVEL_STRESS_RENDER") or "capture"
assert (render == "capture" or render == "export", "KAVEL_STRESS_RENDER is capture or export")

-- "Kavel test WAV" from lua/export (float, no dither, no analysis); KAVEL_EXPORT_PRESET names another.
local wavPreset = os.getenv ("KAVEL_EXPORT_PRESET") or "9e27b6d4-51c8-4f0e-b3a2-7d64c18e5f03"

local function ardourExport (name, seconds)
	local e = Session:simple_export ()
	e:set_folder (host.exportDir)
	e:set_name (name)
	assert (e:set_preset (wavPreset), "the WAV export preset")
	e:set_range (0, math.floor (seconds * Session:nominal_sample_rate ()))
	assert (e:run_export (), "export of " .. name)
	-- Two live export objects corrupt Ardour 7.3's heap when the session closes: free this one now.
	e = nil
	collectgarbage ()
end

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
	if render == "export" then
		ardourExport ("take" .. i, 2.0)
	else
		host.export ("take" .. i, 2.0)
	end
end
close_session ()
print ("render")
