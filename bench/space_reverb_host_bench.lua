-- Run by space_reverb_host_bench.sh in Ardour's Lua host, in two steps. "create": one group of stereo
-- audio tracks per space reverb character (each track noise from ACE Noise into the effect edition),
-- and one group with Calf's reverb in its place; saved, then the
-- driver puts each group's patch into its instances. "measure": the session reopened and exported
-- faster than real time a few times with every group playing; Ardour's own timing of each plug-in's
-- run gives each group's cost (below).
local step = os.getenv ("KAVEL_LUA_STEP")
local seconds = tonumber (os.getenv ("KAVEL_BENCH_SECONDS") or "20")
local perGroup = tonumber (os.getenv ("KAVEL_BENCH_TRACKS") or "4")
local rounds = tonumber (os.getenv ("KAVEL_BENCH_ROUNDS") or "5")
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
	local groups = { "calf" }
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

local function median (t)
	local s = {}
	for i, v in ipairs (t) do s[i] = v end
	table.sort (s)
	return s[math.floor (#s / 2) + 1]
end

-- Every group plays in every export, so each process cycle runs Calf's reverb and every character
-- one after another: load on the machine falls on all of them alike. Ardour times each plug-in's
-- run per cycle; a round's figure for a group is the median over its instances of their mean (and,
-- as a second figure, their quickest) cycle, and the verdict takes the median round.
local effectGroups = { "calf" }
for _, m in ipairs (modes) do effectGroups[#effectGroups + 1] = m end
local perRound = {}
for _, g in ipairs (effectGroups) do perRound[g] = { mean = {}, least = {} } end
for round = 1, rounds do

	render ("round" .. round)
	local mean, least = {}, {}
	for _, p in ipairs (procs) do
		local ok, v = p.insert:get_stats (0, 0, 0, 0)
		assert (ok, p.group .. " has timing figures")
		mean[p.group] = mean[p.group] or {}
		least[p.group] = least[p.group] or {}
		table.insert (mean[p.group], v[3])
		table.insert (least[p.group], v[1])
	end
	for _, g in ipairs (effectGroups) do
		table.insert (perRound[g].mean, median (mean[g]))
		table.insert (perRound[g].least, median (least[g]))
	end
end

local cycle = tonumber (os.getenv ("KAVEL_BENCH_BLOCK") or "256") / 48000 * 1e6 -- us of audio per cycle
print (string.format ("%d rounds of a %d s export, %d instances per group, all groups in every cycle", rounds, seconds,
	perGroup))
local function ratios (g)
	local r, q = {}, {}
	for i = 1, rounds do
		r[i] = perRound[g].mean[i] / perRound.calf.mean[i]
		q[i] = perRound[g].least[i] / perRound.calf.least[i]
	end
	return median (r), median (q)
end
print (string.format ("Calf Reverb: %.2f%% of one core (mean cycle %.1f us, quickest %.1f us)",
	100 * median (perRound.calf.mean) / cycle, median (perRound.calf.mean), median (perRound.calf.least)))
local worst, worstQuick = 0, 0
for _, m in ipairs (modes) do
	local ratio, quick = ratios (m)
	worst = math.max (worst, ratio)
	worstQuick = math.max (worstQuick, quick)
	print (string.format ("space %-8s %.2f%% of one core, ratio to Calf Reverb %.2f (quickest cycles %.2f)", m,
		100 * median (perRound[m].mean) / cycle, ratio, quick))
end
print (string.format ("every character under 1.0x Calf Reverb: %s (worst %.2f, quickest cycles %.2f)",
	worst < 1.0 and worstQuick < 1.0 and "met" or "NOT met", worst, worstQuick))
close_session ()
print ("measure")
