// A stand-in for escape translation until the escape scanner lands: the
// leading driver escapes that the boundary and the connection put in front
// of their requests are taken, the rest of the text goes out as it stands.
// Delete this file in the commit that adds the scanner.
#include <charconv>

#include "driver/request/NativeSQL.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

Error toNativeSQL(ostreldaConnection& con, std::string_view sRequestText, OstreldaRowsSettings& rows) {
  std::string_view s = sRequestText;
  constexpr std::string_view kRowsHandle = "{fn ostrelda_rows_handle(";
  if (s.starts_with(kRowsHandle)) {
    s.remove_prefix(kRowsHandle.size());
    const char* pEnd = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), pEnd, rows.m_uRowsHandle);
    if (ec != std::errc() || std::string_view(p, size_t(pEnd - p)).substr(0, 2) != ")}") {
      return con.makeDriverError(Error(), "Invalid escape function ostrelda_rows_handle");
    }
    s = std::string_view(p + 2, size_t(pEnd - p - 2));
  }
  for (bool bMore = true; bMore;) {
    bMore = false;
    for (std::string_view sEscape : {"{fn ostrelda_bypass_tx_commands}", "{fn ostrelda_send_run_startup_parcel}"}) {
      if (!s.starts_with(sEscape)) continue;
      s.remove_prefix(sEscape.size());
      if (sEscape.find("bypass") != std::string_view::npos) {
        rows.m_bBypassTxCommands = true;
      } else {
        rows.m_bSendRunStartupParcel = true;
      }
      bMore = true;
    }
  }
  rows.m_sNativeSQL.assign(s);
  return Error();
}

}  // namespace ostrelda
