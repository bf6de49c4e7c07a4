// A host that exits at once after a cancel and a close of its connection, as
// a language package's program may: run by handle_race_test.cpp with the
// connection parameters of its gateway (table t of many rows) as its one
// argument. It leaves a rows handle unread, cancels the request (holding the
// close of the rows that the cancel starts on a thread of its own), closes
// the connection and returns from main. The held close goes on as soon as
// the connection's close waits for it; a close nobody waited for is let go
// only once the program has begun to exit, after the library's static
// values are gone, so that what it touches then is seen (under
// AddressSanitizer a touch of freed memory ends the program with a report).
// Exit status: 0, or the step that failed (9: the close returned first).
#include "ostrelda.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/PausePoints.h"

namespace {

using ostrelda::testsupport::PausePoints;

constexpr const char* kBegins = "cursor.context-close.begins";

bool ok(const char* pcStep, char* pcErr) {
  if (pcErr == nullptr) return true;
  std::fprintf(stderr, "%s: %s\n", pcStep, pcErr);
  goFreePointer(0, pcErr);
  return false;
}

// Registered before the library makes its static values, so that it runs
// after their destructors: a close still held means that the connection's
// close returned without waiting for it. It is let go then, and the program
// ends with status 9 once its thread has let go of everything (unless what
// that thread touches ends the program first).
void releaseHeldCloseAtExit() {
  PausePoints& points = PausePoints::get();
  if (points.held(kBegins) == 0) return;
  std::fprintf(stderr, "the close of the rows was still held when the program exited\n");
  const int nEnded = points.arrivals("cursor.context-close.ends");
  points.release(kBegins);
  points.waitArrivals("cursor.context-close.ends", nEnded + 1);
  std::_Exit(9);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* pcParams = argv[1];
  PausePoints& points = PausePoints::get();
  std::atexit(releaseHeldCloseAtExit);
  char* pcErr = nullptr;
  // A connection opened and closed first: the library's static values exist
  // from then on, as in a program that has worked a while.
  uint64_t uCon = 0;
  goCreateConnection(0, "1.0.0-test", pcParams, &pcErr, &uCon);
  if (!ok("warm-up connection", pcErr)) return 3;
  goCloseConnection(0, uCon, &pcErr);
  if (!ok("warm-up close", pcErr)) return 3;

  goCreateConnection(0, "1.0.0-test", pcParams, &pcErr, &uCon);
  if (!ok("connection", pcErr)) return 4;
  uint64_t uRows = 0;
  goCreateRows(0, uCon, "SELECT id FROM t ORDER BY id", 1, "Z", &pcErr, &uRows);
  if (!ok("request", pcErr)) return 5;
  points.hold(kBegins);
  goCancelRequest(0, uCon, &pcErr);
  if (!ok("cancel", pcErr)) return 6;
  if (!points.waitHeld(kBegins)) {
    std::fprintf(stderr, "the cancel started no close of the rows\n");
    return 7;
  }
  // Lets the held close go on once the connection's close waits for it.
  std::thread([&points] {
    if (points.waitArrivals("conn.close.waits-for-context-closes")) points.release(kBegins);
  }).detach();
  goCloseConnection(0, uCon, &pcErr);
  if (!ok("close", pcErr)) return 8;
  return 0;
}
