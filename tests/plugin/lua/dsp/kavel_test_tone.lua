ardour {
	["type"] = "dsp",
	name = "Kavel Test Tone",
	category = "Utility",
	license = "MIT",
	author = "Kavel tests",
	description = [[A 1 kHz sine at amplitude 0.25 on every output, its phase taken from the transport position so that two renders of one range hold the same samples.]]
}

local rate = 48000
local hz, amplitude = 1000, 0.25

function dsp_ioconfig ()
	return { { audio_in = -1, audio_out = -1 } }
end

function dsp_init (r)
	rate = r
end

function dsp_run (_, outs, n_samples)
	local start = Session:transport_sample ()
	local a = {}
	for i = 1, n_samples do
		a[i] = amplitude * math.sin (2 * math.pi * hz * ((start + i - 1) % rate) / rate)
	end
	for c = 1, #outs do
		outs[c]:set_table (a, n_samples)
	end
end
