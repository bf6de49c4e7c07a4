// The checks and listings of a rows object's messages: the size check of a
// request message before it is sent, and the DEBUG listing of a message's
// parcels.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/Error.h"
#include "base/SourceLocation.h"
#include "driver/protocol/Framing.h"

namespace ostrelda {

class ostreldaConnection;

// A request message whose body (nBody bytes, the parcels) is larger than the
// largest request the server announced is never sent: the server would
// refuse it, and with it the session. The error says so; none when the
// server announced no limit (0).
Error checkRequestSize(const ostreldaConnection& con, uint64_t nBody);

// With DEBUG: "LABEL: Parcel I of N NAME FLAVOR" for each parcel.
// The lines carry the caller's source location.
void debugLogParcelHeaders(const ostreldaConnection& con, std::string_view sLabel, std::span<const ByteView> aParcels,
                           const SourceLocation& loc = SourceLocation::current());

}  // namespace ostrelda
