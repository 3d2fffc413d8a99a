ardour {
	["type"] = "dsp",
	name = "Kavel Test Note Count",
	category = "Utility",
	license = "MIT",
	author = "Kavel tests",
	description = [[Counts the note-ons (velocity above 0) that reach it while the transport rolls, and shows the count on an output control; MIDI and audio pass through.]]
}

local count = 0

function dsp_ioconfig ()
	return { { midi_in = 1, midi_out = 1, audio_in = -1, audio_out = -1 } }
end

function dsp_params ()
	return { { ["type"] = "output", name = "Note-ons", min = 0, max = 1000000 } }
end

function dsp_run (ins, outs, n_samples)
	local m = 1
	for _, e in pairs (midiin) do
		local d = e["data"]
		if #d == 3 and (d[1] >> 4) == 9 and d[3] > 0 and Session:transport_rolling () then
			count = count + 1
		end
		midiout[m] = e
		m = m + 1
	end
	for c = 1, #outs do
		if ins[c] ~= outs[c] then
			ARDOUR.DSP.copy_vector (outs[c], ins[c], n_samples)
		end
	end
	CtrlPorts:array ()[1] = count
end
