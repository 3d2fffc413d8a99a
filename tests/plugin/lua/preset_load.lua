-- An edition in Ardour's Lua host takes a preset on a running instance: Ardour saves the instance's state
-- as a user preset with "Spatial Intensity" at 0.3, the parameter is moved to 0.9, and loading the preset
-- returns (Ardour 7 waits for ever when the plug-in asks it to restart from inside the state load) and
-- brings the parameter back, as Ardour reads it from the plug-in.
local host = dofile (os.getenv ("KAVEL_LUA_DIR") .. "/kavel_host.lua")
host.start ()

assert (create_session (host.dir, "kavel", 48000), "session created")
local proc
if host.edition == "Kavel" then
	proc = host.kavelOn (host.newInstrumentTrack ())
else
	_, proc = host.newEffectTrack ()
end
assert (proc, host.edition .. " is on the track")
local plugin = proc:to_insert ():plugin (0)

local spatial = 2 -- host parameter "Spatial Intensity"
host.setParam (proc, spatial, 0.3)
plugin:save_preset ("At 0.3")
host.setParam (proc, spatial, 0.9)
assert (math.abs (ARDOUR.LuaAPI.get_processor_param (proc, spatial) - 0.9) < 0.002, "moved to 0.9")

host.loadPreset (proc, "At 0.3")
local v = ARDOUR.LuaAPI.get_processor_param (proc, spatial)
assert (math.abs (v - 0.3) < 0.002, "Spatial Intensity back at 0.3, got " .. tostring (v))
close_session ()
print ("load")
