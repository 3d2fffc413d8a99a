-- Run by space_reverb_host_bench.sh in Ardour's Lua host, in two steps. "create": one group of stereo
-- audio tracks per space reverb character (each track noise from ACE Noise into the effect edition),
-- one group with Calf's reverb in its place and one with nothing after the noise; saved, then the
-- driver puts each group's patch into its instances. "measure": the session reopened and exported
-- faster than real time once per group with only that group's tracks running (noise and effect);
-- rounds alternate and the fastest export of each group counts. A group's cost is its export time
-- less the bare group's (the same number of noise tracks with nothing after them).
local step = os.getenv ("KAVEL_LUA_STEP")
local seconds = tonumber (os.getenv ("KAVEL_BENCH_SECONDS") or "20")
local perGroup = tonumber (os.getenv ("KAVEL_BENCH_TRACKS") or "4")
local rounds = 3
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
	local groups = { "bare", "calf" }
	for _, m in ipairs (modes) do groups[#groups + 1] = m end
	for _, g in ipairs (groups) do
		for t = 1, perGroup do
			local route = Session:new_audio_track (2, 2, nil, 1, g .. "_" .. t, ARDOUR.PresentationInfo.max_order,
				ARDOUR.TrackMode.Normal, true, false):front ()
			local noise = ARDOUR.LuaAPI.new_luaproc (Session, "ACE Noise")
			assert (not noise:isnil (), "ACE Noise loads")
			assert (route:add_processor_by_index (noise, 0, nil, true) == 0, "noise added")
			ARDOUR.LuaAPI.set_processor_param (noise, 0, -18)
			ARDOUR.LuaAPI.set_processor_param (noise, 1, 2) -- pink
			if g ~= "bare" then
				local proc = g == "calf" and ARDOUR.LuaAPI.new_plugin (Session, calfUri, ARDOUR.PluginType.LV2, "")
					or ARDOUR.LuaAPI.new_plugin (Session, kavel.unique_id, ARDOUR.PluginType.VST3, "")
				assert (not proc:isnil (), g .. " instantiates")
				assert (route:add_processor_by_index (proc, 1, nil, true) == 0, g .. " added")
			end
		end
	end
	Session:save_state ("")
	close_session ()
	print ("create")
	return
end

assert (load_session (dir, "reverbs"), "session reopened")
-- Every processor of every group's tracks: only the group being measured runs (its noise too), so
-- the other groups add nothing to its export.
local procs = {}
for route in Session:get_routes ():iter () do
	local g = groupOf (route)
	if g then
		for i = 0, (g == "bare" and 0 or 1) do
			local proc = route:nth_plugin (i)
			assert (not proc:isnil (), route:name () .. " has its processors")
			procs[#procs + 1] = { group = g, proc = proc }
		end
	end
end

local function render (name)
	local e = Session:simple_export ()
	e:set_folder (os.getenv ("KAVEL_EXPORT_DIR"))
	e:set_name (name)
	assert (e:set_preset ("75969a1c-3133-4694-864b-a1fa50e43348"))
	e:set_range (0, seconds * 48000)
	local start = ARDOUR.LuaAPI.monotonic_time ()
	assert (e:run_export ())
	local elapsed = ARDOUR.LuaAPI.monotonic_time () - start
	e = nil -- two live export objects corrupt Ardour 7.3's heap when the session closes
	collectgarbage ()
	return elapsed
end

local order = { "bare", "calf" }
for _, m in ipairs (modes) do order[#order + 1] = m end
local best = {}
for round = 1, rounds do
	for _, g in ipairs (order) do
		for _, p in ipairs (procs) do
			if p.group == g then p.proc:activate () else p.proc:deactivate () end
		end
		best[g] = math.min (best[g] or math.huge, render (g .. round))
	end
end

local audio = seconds * perGroup
local function cost (g) return (best[g] - best.bare) / audio end -- us per second of audio, one instance
print (string.format ("export of %d s x %d tracks per group; bare noise tracks %.0f ms", seconds, perGroup,
	best.bare / 1000))
print (string.format ("Calf Reverb: %.2f%% of one core", cost ("calf") / 1e4))
local worst = 0
for _, m in ipairs (modes) do
	local ratio = cost (m) / cost ("calf")
	worst = math.max (worst, ratio)
	print (string.format ("space %-8s %.2f%% of one core, ratio to Calf Reverb %.2f", m, cost (m) / 1e4, ratio))
end
print (string.format ("every character under 1.0x Calf Reverb: %s (worst %.2f)", worst < 1.0 and "met" or "NOT met",
	worst))
close_session ()
print ("measure")
