-- Shared by the session scripts run in Ardour's Lua host (loaded with dofile): the edition under test,
-- its catalogue entry, tracks with it, our own test DSP scripts and faster-than-real-time export.
local host = {}

host.step = os.getenv ("KAVEL_LUA_STEP")
host.dir = os.getenv ("KAVEL_SESSION_DIR")
host.exportDir = os.getenv ("KAVEL_EXPORT_DIR")
host.edition = os.getenv ("KAVEL_EDITION")
assert (host.step and host.dir and host.edition, "KAVEL_LUA_STEP, KAVEL_SESSION_DIR and KAVEL_EDITION must be set")

-- "Kavel test WAV" from lua/export (float, no dither, no analysis); KAVEL_EXPORT_PRESET names another.
local wavPreset = os.getenv ("KAVEL_EXPORT_PRESET") or "9e27b6d4-51c8-4f0e-b3a2-7d64c18e5f03"

function host.start (blockSize)
	local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
	assert (backend, "the Dummy backend")
	if blockSize then
		backend:set_buffer_size (blockSize)
	end
end

function host.catalogueEntry (name)
	for p in ARDOUR.LuaAPI.list_plugins ():iter () do
		if p.name == name and p.type == ARDOUR.PluginType.VST3 then return p end
	end
	assert (false, name .. " is in Ardour's catalogue")
end

-- The edition's processor on a route, or nil.
function host.kavelOn (route)
	for i = 0, 16 do
		local p = route:nth_plugin (i)
		if p:isnil () then break end
		if p:display_name () == host.edition then return p end
	end
	return nil
end

function host.findKavel ()
	for r in Session:get_routes ():iter () do
		local p = host.kavelOn (r)
		if p then return r, p end
	end
	assert (false, host.edition .. " is in the session")
end

-- The processor named `name` on the edition's route.
function host.processorNamed (name)
	local route = host.findKavel ()
	for i = 0, 16 do
		local p = route:nth_plugin (i)
		if p:isnil () then break end
		if p:display_name () == name then return p end
	end
	assert (false, name .. " is on the track")
end

-- Returns once output control 0 of `meter` (a "Kavel Test Level") passes `peak`, within a generous limit: a
-- restored patch is built, and its plug-ins made, on the plug-in's message thread.
function host.untilSounding (meter, peak)
	for _ = 1, 1200 do
		if ARDOUR.LuaAPI.get_processor_param (meter, 0) > peak then return end
		ARDOUR.LuaAPI.usleep (50000)
	end
	assert (false, "the patch never sounded")
end

-- A MIDI track playing the instrument edition.
function host.newInstrumentTrack ()
	local tracks = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
		ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), true, host.catalogueEntry (host.edition), nil, nil, 1,
		host.edition, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
	assert (tracks:size () == 1, "a MIDI track with the instrument")
	return tracks:front ()
end

-- A stereo audio track with the effect edition on it.
function host.newEffectTrack ()
	local tracks = Session:new_audio_track (2, 2, nil, 1, host.edition, ARDOUR.PresentationInfo.max_order,
		ARDOUR.TrackMode.Normal, true, false)
	local route = tracks:front ()
	local proc = ARDOUR.LuaAPI.new_plugin (Session, host.catalogueEntry (host.edition).unique_id,
		ARDOUR.PluginType.VST3, "")
	assert (not proc:isnil (), "the effect instantiates")
	assert (route:add_processor_by_index (proc, 0, nil, true) == 0, "the effect is added to an audio track")
	return route, proc
end

-- One of the scripts in tests/plugin/lua/dsp, placed on the route at plug-in index `index`.
function host.addScript (route, name, index)
	local proc = ARDOUR.LuaAPI.new_luaproc (Session, name)
	assert (not proc:isnil (), name .. " loads")
	assert (route:add_processor_by_index (proc, index, nil, true) == 0, name .. " is added")
	return proc
end

-- Renders the session from 0 for `seconds` into KAVEL_EXPORT_DIR/<name>.wav, faster than real time.
function host.export (name, seconds)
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

-- Host parameter `index` of the edition, set as a host would and given time to reach the engine's tick.
function host.setParam (proc, index, value)
	assert (ARDOUR.LuaAPI.set_processor_param (proc, index, value), "set host parameter " .. index)
	ARDOUR.LuaAPI.usleep (150000)
end

-- Loads the user preset `label` into the running `proc`, as a user would from the host's preset list.
function host.loadPreset (proc, label)
	local plugin = proc:to_insert ():plugin (0)
	local preset = plugin:preset_by_label (label)
	assert (preset and preset.valid, "the preset \"" .. label .. "\" is listed")
	assert (plugin:load_preset (preset), "the preset \"" .. label .. "\" loads")
end

return host
