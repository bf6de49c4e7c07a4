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
// the rows) and errFile the file error of the last answer (the cause of the
// database error it reports). The error is a connection error or an
// interruption, which ends the request; a database that asks for more than
// the request holds (a value per deferred token, a file per literal) ends it
// too.
Error answerElicitRequests(OstreldaRows& rows, const sql::ContextPtr& ctx, std::vector<ByteView>& aParcels,
                           Error& errFile);

}  // namespace ostrelda
