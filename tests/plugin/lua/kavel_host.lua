-- Shared by the session scripts run in Ardour's Lua host (loaded with dofile): the edition under test,
-- its catalogue entry, tracks with it, our own test DSP scripts and a real-time capture of the master.
local host = {}

host.step = os.getenv ("KAVEL_LUA_STEP")
host.dir = os.getenv ("KAVEL_SESSION_DIR")
host.exportDir = os.getenv ("KAVEL_EXPORT_DIR")
host.edition = os.getenv ("KAVEL_EDITION")
assert (host.step and host.dir and host.edition, "KAVEL_LUA_STEP, KAVEL_SESSION_DIR and KAVEL_EDITION must be set")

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

-- The "Kavel Test Capture" script at the end of the master bus (where Ardour's export would listen), added
-- once per session: its shared memory holds what the master played.
local captureWords = { wanted = 0, written = 1, gap = 2, capacity = 3, seen = 4, data = 5 }

function host.capture ()
	local master = Session:master_out ()
	for i = 0, 16 do
		local p = master:nth_plugin (i)
		if p:isnil () then break end
		if p:display_name () == "Kavel Test Capture" then return p end
	end
	return host.addScript (master, "Kavel Test Capture", -1)
end

-- Calls `done` every 10 ms until it holds, for at most `seconds`; false when it never did.
local function within (seconds, done)
	for _ = 1, math.ceil (seconds * 100) do
		if done () then return true end
		ARDOUR.LuaAPI.usleep (10000)
	end
	return done ()
end

-- 32-bit float WAV, channels interleaved, as Ardour's float export wrote them.
local function writeWav (path, rate, left, right, frames)
	local f = assert (io.open (path, "wb"))
	local dataBytes = frames * 2 * 4
	f:write ("RIFF", string.pack ("<I4", 4 + 26 + 12 + 8 + dataBytes), "WAVE")
	f:write ("fmt ", string.pack ("<I4I2I2I4I4I2I2I2", 18, 3, 2, rate, rate * 8, 8, 32, 0))
	f:write ("fact", string.pack ("<I4I4", 4, frames))
	f:write ("data", string.pack ("<I4", dataBytes))
	local chunk = 1024
	for first = 0, frames - 1, chunk do
		local n = math.min (chunk, frames - first)
		local l, r = left:offset (first):get_table (n), right:offset (first):get_table (n)
		local t = {}
		for i = 1, n do
			t[2 * i - 1] = l[i]
			t[2 * i] = r[i]
		end
		f:write (string.pack ("<" .. string.rep ("f", 2 * n), table.unpack (t, 1, 2 * n)))
	end
	assert (f:close ())
end

-- Renders the session from 0 for `seconds` into KAVEL_EXPORT_DIR/<name>.wav: the transport rolls in real
-- time from 0 while the capture script keeps the master's output (Ardour 7.3's own export now and then
-- corrupts its heap, so it is not used).
function host.export (name, seconds)
	local rate = Session:nominal_sample_rate ()
	local frames = math.floor (seconds * rate)
	local shm = host.capture ():to_insert ():plugin (0):to_luaproc ():shmem ()
	local w = captureWords
	assert (frames <= shm:atomic_get_int (w.capacity), "the capture holds " .. seconds .. " s")

	if Session:transport_rolling () then
		Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
		assert (within (30, function () return Session:transport_stopped () end), "the transport stops")
	end
	Session:request_locate (0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
	assert (within (30, function () return Session:transport_sample () == 0 and Session:transport_stopped () end),
		"the transport is at 0")
	-- A route just made or changed ramps its gain for a few thousand frames: let a quarter second through
	-- before the take (Ardour's export pre-rolled too).
	local from = shm:atomic_get_int (w.seen)
	local settle = math.floor (rate / 4)
	assert (within (30, function () return (shm:atomic_get_int (w.seen) - from) & 0x3fffffff >= settle end),
		"the engine runs")
	shm:atomic_set_int (w.written, 0)
	shm:atomic_set_int (w.gap, -1)
	shm:atomic_set_int (w.wanted, frames)
	Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
	-- Real time, with a generous limit for a loaded machine; a transport that stopped on its own midway ends
	-- the wait at once.
	local stoppedEarly = false
	assert (within (60 + 10 * seconds, function ()
		local written = shm:atomic_get_int (w.written)
		stoppedEarly = written > 0 and written < frames and Session:transport_stopped ()
		return written >= frames or stoppedEarly
	end) and not stoppedEarly, "the capture of " .. name .. " ends (" .. shm:atomic_get_int (w.written) .. " of " ..
		frames .. " frames" .. (stoppedEarly and ", the transport stopped" or "") .. ")")
	Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	assert (within (30, function () return Session:transport_stopped () end), "the transport stops")
	shm:atomic_set_int (w.wanted, 0)
	assert (shm:atomic_get_int (w.gap) < 0, "the capture of " .. name .. " has no gap (at " ..
		shm:atomic_get_int (w.gap) .. ")")

	local capacity = shm:atomic_get_int (w.capacity)
	writeWav (host.exportDir .. "/" .. name .. ".wav", rate, shm:to_float (w.data), shm:to_float (w.data + capacity), frames)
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
