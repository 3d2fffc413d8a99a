-- Run by space_reverb_host_bench.sh in Ardour's Lua host, in two steps. "create": one group of stereo
-- audio tracks per space reverb character (each track noise from ACE Noise into the effect edition),
-- one group with Calf's reverb in its place and one with the effect edition passing its input
-- through (what the plug-in costs around the reverb); saved, then the
-- driver puts each group's patch into its instances. "measure": the session reopened and exported
-- faster than real time with every group playing; Ardour's own timing of each plug-in's run gives
-- each group's cost (below), and the driver takes the median of several rounds.
local step = os.getenv ("KAVEL_LUA_STEP")
local seconds = tonumber (os.getenv ("KAVEL_BENCH_SECONDS") or "20")
local perGroup = tonumber (os.getenv ("KAVEL_BENCH_TRACKS") or "4")
local modes = { "hall", "blossom", "mist", "nebula", "plate", "room", "massive", "void" }
local calfUri = "http://calf.sourceforge.net/plugins/Reverb"

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
backend:set_buffer_size (tonumber (os.getenv ("KAVEL_BENCH_BLOCK") or "256"))
local dir = os.getenv ("KAVEL_SESSION_DIR")

local function groupOf (route)
	return route:name ():match ("^(%a+)_%d+$")
end

if step == "create" then
	assert (create_session (dir, "reverbs", 48000), "session created")
	local kavel, calf
	for p in ARDOUR.LuaAPI.list_plugins ():iter () do
		if p.name == "Kavel FX" and p.type == ARDOUR.PluginType.VST3 then kavel = p end
		if p.unique_id == calfUri then calf = p end
	end
	assert (kavel, "Kavel FX is in Ardour's catalogue")
	assert (calf, "Calf Reverb is in Ardour's catalogue")
	local groups = { "calf", "empty" }
	for _, m in ipairs (modes) do groups[#groups + 1] = m end
	-- Round robin (calf_1, hall_1, ..., calf_2, ...): Ardour runs the tracks in this order every
	-- cycle, and a group's place in it must not favour it (the first plug-ins of a cycle find more
	-- of their memory still cached).
	for t = 1, perGroup do
		for _, g in ipairs (groups) do
			local route = Session:new_audio_track (2, 2, nil, 1, g .. "_" .. t, ARDOUR.PresentationInfo.max_order,
				ARDOUR.TrackMode.Normal, true, false):front ()
			local noise = ARDOUR.LuaAPI.new_luaproc (Session, "ACE Noise")
			assert (not noise:isnil (), "ACE Noise loads")
			assert (route:add_processor_by_index (noise, 0, nil, true) == 0, "noise added")
			ARDOUR.LuaAPI.set_processor_param (noise, 0, -18)
			ARDOUR.LuaAPI.set_processor_param (noise, 1, 2) -- pink
			local proc = g == "calf" and ARDOUR.LuaAPI.new_plugin (Session, calfUri, ARDOUR.PluginType.LV2, "")
				or ARDOUR.LuaAPI.new_plugin (Session, kavel.unique_id, ARDOUR.PluginType.VST3, "")
			assert (not proc:isnil (), g .. " instantiates")
			assert (route:add_processor_by_index (proc, 1, nil, true) == 0, g .. " added")
		end
	end
	Session:save_state ("")
	close_session ()
	print ("create")
	return
end

assert (load_session (dir, "reverbs"), "session reopened")
local procs = {}
for route in Session:get_routes ():iter () do
	local g = groupOf (route)
	if g then
		local proc = route:nth_plugin (1)
		assert (not proc:isnil (), route:name () .. " has its effect")
		procs[#procs + 1] = { group = g, insert = proc:to_insert () }
	end
end

local function render (name)
	local e = Session:simple_export ()
	e:set_folder (os.getenv ("KAVEL_EXPORT_DIR"))
	e:set_name (name)
	assert (e:set_preset ("75969a1c-3133-4694-864b-a1fa50e43348"))
	e:set_range (0, seconds * 48000)
	assert (e:run_export ())
	e = nil -- two live export objects corrupt Ardour 7.3's heap when the session closes
	collectgarbage ()
end

-- Every group plays in the export, so each process cycle runs Calf's reverb and every character one
-- after another: load on the machine falls on all of them alike. Ardour times each plug-in's run
-- per cycle (since the session loaded, and it cannot be reset, so the driver runs this step once
-- per round); printed per instance: group, mean and quickest cycle in microseconds.
render ("export")
for _, p in ipairs (procs) do
	local ok, v = p.insert:get_stats (0, 0, 0, 0)
	assert (ok, p.group .. " has timing figures")
	print (string.format ("cycle %s %.3f %.3f", p.group, v[3], v[1]))
end
print ("measure") -- before closing: Ardour 7.3 now and then crashes as a session closes
close_session ()
