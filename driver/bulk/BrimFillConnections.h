// The bulk-load job on real sessions: each session is an ordinary connection
// logged on with the application connection's parameters and the overrides
// of its role (BulkSessions.h); statements run as ordinary requests on it;
// the rows of a data session travel as the one bind value of a send-only
// request, their count comes back with a receive-only request. The number of
// data sessions follows the workload check when the server asks for one
// (query band and character-set pass-through copied from the application
// session first), else the AMP rule.
//
// startupBrimFill registers newBrimFillManager with the request path (a
// start-up step; idempotent).
#pragma once

namespace ostrelda {

void startupBrimFill();

}  // namespace ostrelda
