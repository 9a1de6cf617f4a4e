# quentard's rooms and what each may include, the one place that says it
# (tests/structure checks every include of service/ against it).
#
# A file belongs to the deepest room whose folder holds it ("." is the top:
# main.cpp, notify, demo). It includes the headers of its own room, of the
# rooms named after its colon, and any header named in QUENTARD_OUTSIDE for
# its room; every other project header is refused. The ground floor (base,
# store) comes first; the poll side is the only caller of the library; the
# outlets (http, mqtt, ...) see the store and never each other or the poll
# side; only the top wires them together.
set(QUENTARD_ROOMS
  "base:"
  "store:base"
  "poll:base,store"
  "http:base,store"
  "http/page:base,store,http"
  "mqtt:base,store"
  "influx:base,store"
  "history:base,store"
  ".:base,store,poll,http,http/page,mqtt,influx,history")

# Headers from outside service/ and the rooms that may include them: the
# field model and the host-side helpers everywhere, the library's header on
# the poll side only, the simulator at the top only (--demo).
set(QUENTARD_OUTSIDE
  "field_model.h:*"
  "common/*:*"
  "quentardll.h:poll"
  "quentar_sim.h:."
  "solar_day.h:.")
