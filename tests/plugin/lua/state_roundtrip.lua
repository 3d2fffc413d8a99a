-- Ardour's Lua session host, run twice on one session folder (argument "create" then "reopen" via
-- KAVEL_LUA_STEP): the first run loads an edition, sets a host parameter and saves; the second reopens
-- the session and expects the parameter restored from Kavel's own state blob. A failed assert exits 1.
local step = os.getenv ("KAVEL_LUA_STEP")
local dir = os.getenv ("KAVEL_SESSION_DIR")
local edition = os.getenv ("KAVEL_EDITION")
assert (step and dir and edition, "KAVEL_LUA_STEP, KAVEL_SESSION_DIR and KAVEL_EDITION must be set")

AudioEngine:set_backend ("None (Dummy)", "", "")

local function kavel_processor (route)
  for i = 0, 8 do
    local p = route:nth_plugin (i)
    if p:isnil () then break end
    if p:display_name () == edition then return p end
  end
  return nil
end

local function session_text ()
  local f = assert (io.open (dir .. "/kavel.ardour", "r"))
  local text = f:read ("*a")
  f:close ()
  return text
end

if step == "create" then
  local s = create_session (dir, "kavel", 48000)
  assert (s, "session created")
  local info = nil
  for p in ARDOUR.LuaAPI.list_plugins ():iter () do
    if p.name == edition and p.type == ARDOUR.PluginType.VST3 then info = p end
  end
  assert (info, edition .. " is in Ardour's catalogue")

  local route
  if edition == "Kavel" then
    local tracks = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
      ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), true, info, nil, nil, 1, "Kavel",
      ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
    assert (tracks:size () == 1, "a MIDI track with the instrument")
    route = tracks:front ()
  else
    local tracks = Session:new_audio_track (2, 2, nil, 1, "Kavel FX", ARDOUR.PresentationInfo.max_order,
      ARDOUR.TrackMode.Normal, true, false)
    route = tracks:front ()
    local proc = ARDOUR.LuaAPI.new_plugin (Session, info.unique_id, ARDOUR.PluginType.VST3, "")
    assert (not proc:isnil (), "the effect instantiates")
    assert (route:add_processor_by_index (proc, 0, nil, true) == 0, "the effect is added to an audio track")
  end
  local proc = kavel_processor (route)
  assert (proc, edition .. " is on the track")
  -- Host index 2 is "Spatial Intensity".
  assert (ARDOUR.LuaAPI.set_processor_param (proc, 2, 0.3), "set Spatial Intensity")
  assert (Session:save_state ("") == 0, "saved")
  close_session ()
  print ("created")
else
  local s = load_session (dir, "kavel")
  assert (s, "session reopened")
  local proc = nil
  for r in Session:get_routes ():iter () do
    proc = proc or kavel_processor (r)
  end
  assert (proc, edition .. " came back with the session")
  local v = ARDOUR.LuaAPI.get_processor_param (proc, 2)
  assert (math.abs (v - 0.3) < 0.002, "Spatial Intensity restored, got " .. tostring (v))
  assert (Session:save_state ("") == 0, "saved again")
  close_session ()
  print ("reopened")
end
