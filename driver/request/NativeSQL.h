// Escape translation: the request text as the caller wrote it becomes the
// native text that goes on the wire.
//
// toNativeSQL copies ordinary text, literals, quoted names, comments and
// pass-through stretches unchanged and replaces each JDBC/ODBC escape block
// ({d ...}, {t ...}, {ts ...}, {fn ...}, {oj ...}, {call ...}, {escape ...})
// by native text. Driver escape functions ({fn ostrelda_...}) answer with
// driver or session facts, or change this request's settings (or the
// connection's auto-commit flag) while the text is scanned. The result is
// left in rows.m_sNativeSQL. An error ends the translation; nothing has been
// sent then.
#pragma once

#include <string_view>

#include "driver/request/RowsSettings.h"
#include "base/Error.h"

namespace ostrelda {

class ostreldaConnection;

Error toNativeSQL(ostreldaConnection& con, std::string_view sRequestText, OstreldaRowsSettings& rows);

// Error 550 on con when the field quote and the field separator are the same.
Error checkFieldDelimiters(const ostreldaConnection& con, std::string_view sFieldQuote,
                           std::string_view sFieldSeparator);

// The scanner classifies bytes with the widest vector instructions the
// processor offers (chosen at start-up). Tests call this with true to run
// the portable classification instead, and with false to go back; not for
// use while requests run.
void setPortableEscapeScan(bool bPortable);

// Compiles the escape-syntax patterns (a step of startupRequestExecution;
// runs once, later calls return at once).
void startupEscapePatterns();

}  // namespace ostrelda
