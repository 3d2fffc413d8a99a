-- Run by plugin_host_bench.sh in Ardour's Lua host: eight stereo audio tracks, each with the effect
-- edition and an empty patch, exported faster than real time with the effects active and again with
-- them deactivated (Ardour's own pass-through); rounds alternate and the fastest of each kind counts.
local seconds = tonumber (os.getenv ("KAVEL_BENCH_SECONDS") or "60")
local tracks = 8
local rounds = 3

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
backend:set_buffer_size (tonumber (os.getenv ("KAVEL_BENCH_BLOCK") or "256"))
assert (create_session (os.getenv ("KAVEL_SESSION_DIR"), "bench", 48000), "session created")

local info
for p in ARDOUR.LuaAPI.list_plugins ():iter () do
	if p.name == "Kavel FX" and p.type == ARDOUR.PluginType.VST3 then info = p end
end
assert (info, "Kavel FX is in Ardour's catalogue")

local effects = {}
for t = 1, tracks do
	local route = Session:new_audio_track (2, 2, nil, 1, "fx" .. t, ARDOUR.PresentationInfo.max_order,
		ARDOUR.TrackMode.Normal, true, false):front ()
	local proc = ARDOUR.LuaAPI.new_plugin (Session, info.unique_id, ARDOUR.PluginType.VST3, "")
	assert (route:add_processor_by_index (proc, 0, nil, true) == 0, "effect added")
	effects[t] = proc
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
	-- Two live export objects corrupt Ardour 7.3's heap when the session closes.
	e = nil
	collectgarbage ()
	return elapsed
end

local best = { active = math.huge, bypassed = math.huge }
for round = 1, rounds do
	for _, kind in ipairs ({ "active", "bypassed" }) do
		for _, proc in ipairs (effects) do
			if kind == "active" then proc:activate () else proc:deactivate () end
		end
		best[kind] = math.min (best[kind], render (kind .. round))
	end
end

local seconds_of_audio = seconds * tracks
local per_track_us = (best.active - best.bypassed) / seconds_of_audio -- per second of audio
print (string.format ("export of %d s x %d tracks: with Kavel FX %.0f ms, Ardour's pass-through %.0f ms",
	seconds, tracks, best.active / 1000, best.bypassed / 1000))
print (string.format ("ratio (with / without): %.2f", best.active / best.bypassed))
print (string.format ("Kavel FX with an empty patch: %.1f us per second of audio, %.3f%% of one core",
	per_track_us, per_track_us / 1e6 * 100))
close_session ()
