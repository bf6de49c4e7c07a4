/* Built against an installed library with pkg-config only: parses parameter
 * texts through the exported interface and checks the answers. */
#include <stdint.h>
#include <stdio.h>

#include <ostrelda.h>

int main(void) {
  char* pcError = NULL;
  uint64_t uLog = 99;
  goParseParams("{\"host\":\"xyz.invalid\",\"log\":\"6\"}", &pcError, &uLog);
  if (pcError != NULL || uLog != 6) {
    fprintf(stderr, "goParseParams: %s log=%llu\n", pcError ? pcError : "(none)", (unsigned long long)uLog);
    return 1;
  }
  goParseParams("{\"xyz\":\"1\"}", &pcError, &uLog);
  if (pcError == NULL) {
    fprintf(stderr, "goParseParams accepted an unknown key\n");
    return 1;
  }
  goFreePointer(0, pcError);
  puts("installed library works");
  return 0;
}
