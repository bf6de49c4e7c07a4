// A JSON value type for texts that may hold secrets.
//
// WipingJson is nlohmann's JSON with WipingString as its string type: every
// string value and key it holds, and the token buffer of its parser (which
// holds each decoded string in turn), overwrite their storage before they
// release it. Read connection parameters and other texts with secrets
// through it (its parse or sax_parse), never through nlohmann::json.
#pragma once

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Secret.h"

namespace ostrelda {

using WipingJson = nlohmann::basic_json<std::map, std::vector, WipingString>;

}  // namespace ostrelda
