ardour {
	["type"] = "dsp",
	name = "Kavel Test Capture",
	category = "Utility",
	license = "MIT",
	author = "Kavel tests",
	description = [[While the transport rolls and a session script has asked for frames, copies the first two channels that reach it into its shared memory, each frame at its transport position; audio passes through.]]
}

-- Shared memory, in 4-byte words: the session script writes the frames it wants (0: none) and reads the
-- frames captured so far (counted from transport position 0), the first position the capture could not
-- follow (-1: none) and the frames that passed through at all (rolling or not, wrapping), to wait on the
-- engine. The samples follow, one channel after the other, `capacity` frames each.
local WANTED, WRITTEN, GAP, CAPACITY, SEEN, DATA = 0, 1, 2, 3, 4, 5
local seconds = 10

function dsp_ioconfig ()
	return { { audio_in = -1, audio_out = -1 } }
end

function dsp_init (rate)
	local capacity = math.ceil (rate * seconds)
	local shm = self:shmem ()
	shm:allocate (DATA + 2 * capacity)
	shm:clear ()
	shm:atomic_set_int (CAPACITY, capacity)
	shm:atomic_set_int (GAP, -1)
end

function dsp_run (ins, outs, n_samples)
	for c = 1, #outs do
		if ins[c] ~= outs[c] then
			ARDOUR.DSP.copy_vector (outs[c], ins[c], n_samples)
		end
	end
	local shm = self:shmem ()
	shm:atomic_set_int (SEEN, (shm:atomic_get_int (SEEN) + n_samples) & 0x3fffffff)
	local wanted = shm:atomic_get_int (WANTED)
	if wanted <= 0 or #outs == 0 or not Session:transport_rolling () then return end
	local written = shm:atomic_get_int (WRITTEN)
	local pos = Session:transport_sample ()
	if pos >= wanted then return end
	if pos > written then
		-- A stretch of the range was never seen: the script must not measure this take.
		if shm:atomic_get_int (GAP) < 0 then shm:atomic_set_int (GAP, pos) end
		return
	end
	-- The same position seen again (a pre-roll, a locate back) is written over: the last pass counts.
	local n = math.min (n_samples, wanted - pos)
	local capacity = shm:atomic_get_int (CAPACITY)
	for c = 1, 2 do
		ARDOUR.DSP.copy_vector (shm:to_float (DATA + (c - 1) * capacity + pos), outs[math.min (c, #outs)], n)
	end
	shm:atomic_set_int (WRITTEN, pos + n)
end
