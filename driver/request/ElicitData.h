// The answers to the database's requests for client files and deferred
// values during a request (the rows object's own steps are in
// OstreldaRows.h).
#pragma once

#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/protocol/Framing.h"

namespace ostrelda {

class OstreldaRows;

// Answers the database's requests for client files, then for deferred
// values, while the first of aParcels is one, each until the reply is the
// answer itself: aParcels become that answer's parcels (its message held by
// the rows). The error is a connection error or an interruption, which ends
// the request; a database that asks for more than the request holds (a
// value per deferred token, a file per literal) ends it too. So does a file
// that cannot be sent whole (one that cannot be read, or that ends early or
// changes while it is read), or a token the request does not hold: the
// request is aborted so that nothing of the statement stays (the error
// names the file or the token, and says what became of the statement).
Error answerElicitRequests(OstreldaRows& rows, const sql::ContextPtr& ctx, std::vector<ByteView>& aParcels);

}  // namespace ostrelda
