// /api/v1/history and /api/v1/days: what the history file holds (through
// store/history.h), as JSON or, with `Accept: text/csv` or `format=csv`, as
// CSV. Times in the query are Unix seconds; a negative one counts back from
// now (`from=-86400` is the last day).
#pragma once

#include "http/server.h"
#include "store/history.h"
#include "store/store.h"

namespace qd {

// Whether a request of /api/v1/history asks the file (any of from, to,
// step, keys, format) rather than the page's last hour in memory.
bool asks_history(const Request &request);

// `history` may be null (history.enabled off): 404 saying so.
Reply history_reply(const HistorySource *history, const Request &request,
                    WallClock::time_point now);
Reply days_reply(const HistorySource *history, const Request &request, WallClock::time_point now);

}  // namespace qd
