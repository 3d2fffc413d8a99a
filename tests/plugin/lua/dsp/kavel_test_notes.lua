ardour {
	["type"] = "dsp",
	name = "Kavel Test Notes",
	category = "Utility",
	license = "MIT",
	author = "Kavel tests",
	description = [[While the transport rolls: note 69 (A4) at velocity 100, 0.4 s on and 0.1 s off, counted from the roll's start.]]
}

local note, velocity = 69, 100
local period, held = 0, 0 -- in samples
local elapsed = 0
local sounding = false

function dsp_ioconfig ()
	return { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 } }
end

function dsp_init (rate)
	period = math.floor (rate * 0.5)
	held = math.floor (rate * 0.4)
end

function dsp_run (_, _, n_samples)
	local m = 1
	local function send (time, data)
		midiout[m] = { time = time, data = data }
		m = m + 1
	end

	if not Session:transport_rolling () then
		if sounding then send (1, { 0x80, note, 0 }) end
		sounding = false
		elapsed = 0
		return
	end

	for i = 1, n_samples do
		local phase = elapsed % period
		if phase == 0 and not sounding then
			send (i, { 0x90, note, velocity })
			sounding = true
		elseif phase == held and sounding then
			send (i, { 0x80, note, 0 })
			sounding = false
		end
		elapsed = elapsed + 1
	end
end
