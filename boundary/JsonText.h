// JSON texts at the boundary: combining parameter objects and writing them.
//
// Texts are written compactly with object keys in ascending byte order,
// every number as a double in its shortest form ("1", "0.5", "1e+21"), and
// inside strings <, >, & and U+2028/U+2029 escaped as \uXXXX.
// Readers here refuse anything after the first value, and their error texts
// never repeat the input (it may hold a password).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/Secret.h"

namespace ostrelda {

// pcFirst's members, then pcSecond's replacing equal keys, as one text;
// read and written through wiping buffers (the texts hold the password).
Result<Secret> combineJSON(std::string_view sFirst, std::string_view sSecond);

// The connection parameters with "ostrelda_values":"true" added unless the
// object already holds that key in any letter case; read and written through
// wiping buffers (the text holds the password). An object that gives a
// parameter twice (in any letter case) is refused, as the parameter parser
// refuses it: keeping one of the two would decide silently.
Result<Secret> addDefaultConParams(std::string_view sConnectParams);

// The parameter text for a log line: the object without any secret member
// (password, logdata and the proxy passwords, any letter case, any depth),
// or none when sText is not a JSON object.
std::optional<std::string> redactedConParams(std::string_view sText);

}  // namespace ostrelda
