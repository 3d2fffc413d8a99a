ardour {
	["type"] = "dsp",
	name = "Kavel Test Level",
	category = "Utility",
	license = "MIT",
	author = "Kavel tests",
	description = [[Shows the peak of the audio that reaches it in each block on an output control, so a session script can wait until a patch sounds; audio passes through.]]
}

function dsp_ioconfig ()
	return { { audio_in = -1, audio_out = -1 } }
end

function dsp_params ()
	return { { ["type"] = "output", name = "Peak", min = 0, max = 100 } }
end

function dsp_run (ins, outs, n_samples)
	local peak = 0
	for c = 1, #outs do
		if ins[c] ~= outs[c] then
			ARDOUR.DSP.copy_vector (outs[c], ins[c], n_samples)
		end
		peak = ARDOUR.DSP.compute_peak (outs[c], n_samples, peak)
	end
	CtrlPorts:array ()[1] = peak
end
