/* Logs on and off through the shipped library and then looks through its own
 * writable memory for any copy of the password or the logon data.
 *
 * Usage: no_secret_copies KEY HEX_PARAMS...
 * Each HEX_PARAMS is the connection-parameter text of one logon, every byte
 * XORed with KEY (0-255) and written as hex digits; the secrets to look for
 * come the same way in the environment (OSTRELDA_SECRETS: the secrets, XORed
 * and hex, separated by commas). So neither the command line, the
 * environment nor this program ever holds a secret in the clear, except the
 * one parameter buffer that it fills right before the logon and wipes itself
 * right after it.
 *
 * Each logon runs at log mask 15 (the log goes to standard output). Then
 * every writable private mapping of /proc/self/maps is read through
 * /proc/self/mem and searched for each secret, and with OSTRELDA_FRAGMENT=W
 * also for every run of W bytes of a secret (so a partly overwritten copy,
 * such as a freed buffer whose first bytes the allocator reused, is found
 * too). A copy found is reported with its mapping and offset, and the exit
 * status is 1.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ostrelda.h>

enum { kMaxSecrets = 8, kMaxPatterns = 512, kChunk = 1 << 20 };

struct Secret {
  unsigned char* pbyMasked; /* every byte XORed with the key */
  size_t n;
};

/* What the scan looks for: a whole secret or a run of its bytes. */
struct Pattern {
  const unsigned char* pbyMasked;
  size_t n;
  size_t iSecret, uFrom;
};

static unsigned char g_uKey;
static struct Secret g_aSecrets[kMaxSecrets];
static size_t g_nSecrets;
static struct Pattern g_aPatterns[kMaxPatterns];
static size_t g_nPatterns;
static unsigned char g_abFirst[256]; /* clear first bytes of the patterns */

static void addPattern(size_t iSecret, size_t uFrom, size_t n) {
  if (g_nPatterns == kMaxPatterns) {
    fprintf(stderr, "too many patterns to look for\n");
    exit(2);
  }
  const struct Secret* s = &g_aSecrets[iSecret];
  struct Pattern p = {s->pbyMasked + uFrom, n, iSecret, uFrom};
  g_aPatterns[g_nPatterns++] = p;
  g_abFirst[(unsigned char)(p.pbyMasked[0] ^ g_uKey)] = 1;
}

static int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* The bytes of a hex text, still masked. */
static unsigned char* fromHex(const char* s, size_t n, size_t* pnOut) {
  unsigned char* p = malloc(n / 2 + 1);
  if (p == NULL || n % 2 != 0) return NULL;
  for (size_t i = 0; i < n / 2; ++i) {
    int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return NULL;
    p[i] = (unsigned char)(hi * 16 + lo);
  }
  *pnOut = n / 2;
  return p;
}

/* True when aby (a copy of memory) holds pattern s in the clear at i. */
static int matchesAt(const unsigned char* aby, size_t i, const struct Pattern* s) {
  for (size_t k = 0; k < s->n; ++k) {
    if ((unsigned char)(aby[i + k] ^ g_uKey) != s->pbyMasked[k]) return 0;
  }
  return 1;
}

/* Searches every writable private mapping; returns the number of copies. */
static int scanMemory(unsigned char* pbyBuffer) {
  FILE* fMaps = fopen("/proc/self/maps", "r");
  int fdMem = open("/proc/self/mem", O_RDONLY);
  if (fMaps == NULL || fdMem < 0) {
    fprintf(stderr, "cannot open /proc/self/maps or /proc/self/mem\n");
    exit(2);
  }
  size_t nLongest = 0;
  for (size_t i = 0; i < g_nPatterns; ++i) nLongest = g_aPatterns[i].n > nLongest ? g_aPatterns[i].n : nLongest;
  int nFound = 0;
  char sLine[512];
  uintptr_t uScanned = 0;
  while (fgets(sLine, sizeof sLine, fMaps) != NULL) {
    unsigned long uStart = 0, uEnd = 0;
    char sPerms[8] = {0};
    if (sscanf(sLine, "%lx-%lx %7s", &uStart, &uEnd, sPerms) != 3) continue;
    if (sPerms[1] != 'w' || sPerms[3] != 'p') continue;  /* writable private memory only */
    if (strstr(sLine, "[vvar]") != NULL) continue;
    if (uStart <= (uintptr_t)pbyBuffer && (uintptr_t)pbyBuffer < uEnd) continue; /* the scan's own buffer */
    /* Chunks overlap by the longest secret, so a copy across a boundary is seen. */
    for (unsigned long uAt = uStart; uAt < uEnd;) {
      size_t nWant = uEnd - uAt < kChunk ? uEnd - uAt : kChunk;
      ssize_t nRead = pread(fdMem, pbyBuffer, nWant, (off_t)uAt);
      if (nRead <= 0) break; /* an unreadable guard area */
      for (size_t i = 0; i + 1 <= (size_t)nRead; ++i) {
        if (!g_abFirst[pbyBuffer[i]]) continue;
        for (size_t k = 0; k < g_nPatterns; ++k) {
          const struct Pattern* p = &g_aPatterns[k];
          if (i + p->n <= (size_t)nRead && matchesAt(pbyBuffer, i, p)) {
            sLine[strcspn(sLine, "\n")] = '\0';
            fprintf(stderr, "secret %zu bytes %zu..%zu found at %#lx (offset %#lx of %s)\n", p->iSecret, p->uFrom,
                    p->uFrom + p->n, uAt + i, uAt + i - uStart, sLine);
            ++nFound;
            break; /* one report per place */
          }
        }
      }
      uScanned += (uintptr_t)nRead;
      if ((size_t)nRead < nWant || uAt + (unsigned long)nRead >= uEnd) break;
      uAt += (unsigned long)nRead - (nLongest > 1 ? nLongest - 1 : 0);
    }
    explicit_bzero(pbyBuffer, kChunk);
  }
  fclose(fMaps);
  close(fdMem);
  fprintf(stderr, "scanned %lu bytes of writable memory\n", (unsigned long)uScanned);
  return nFound;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s KEY HEX_PARAMS...\n", argv[0]);
    return 2;
  }
  g_uKey = (unsigned char)atoi(argv[1]);
  const char* psSecrets = getenv("OSTRELDA_SECRETS");
  if (psSecrets == NULL) {
    fprintf(stderr, "OSTRELDA_SECRETS is not set\n");
    return 2;
  }
  for (const char* p = psSecrets; *p != '\0' && g_nSecrets < kMaxSecrets;) {
    size_t n = strcspn(p, ",");
    struct Secret* s = &g_aSecrets[g_nSecrets];
    s->pbyMasked = fromHex(p, n, &s->n);
    if (s->pbyMasked == NULL || s->n < 8) {
      fprintf(stderr, "OSTRELDA_SECRETS holds a bad entry (each at least 8 bytes)\n");
      return 2;
    }
    ++g_nSecrets;
    p += n;
    if (*p == ',') ++p;
  }
  const char* psFragment = getenv("OSTRELDA_FRAGMENT");
  const size_t nFragment = psFragment != NULL ? (size_t)atoi(psFragment) : 0;
  if (psFragment != NULL && nFragment < 6) {
    fprintf(stderr, "OSTRELDA_FRAGMENT must be at least 6\n");
    return 2;
  }
  for (size_t i = 0; i < g_nSecrets; ++i) {
    addPattern(i, 0, g_aSecrets[i].n);
    const size_t n = g_aSecrets[i].n;
    for (size_t u = 0; nFragment != 0 && nFragment < n && u + nFragment <= n; ++u) addPattern(i, u, nFragment);
  }

  /* The scan buffer is mapped now, apart from everything the library uses. */
  unsigned char* pbyBuffer = mmap(NULL, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pbyBuffer == MAP_FAILED) return 2;

  for (int a = 2; a < argc; ++a) {
    size_t n = 0;
    unsigned char* pbyParams = fromHex(argv[a], strlen(argv[a]), &n);
    if (pbyParams == NULL) {
      fprintf(stderr, "argument %d is not hex\n", a);
      return 2;
    }
    /* The one clear copy of the parameters: unmasked in place, wiped after use. */
    char* pcParams = malloc(n + 1);
    for (size_t i = 0; i < n; ++i) pcParams[i] = (char)(pbyParams[i] ^ g_uKey);
    pcParams[n] = '\0';
    free(pbyParams);
    char* pcError = NULL;
    uint64_t uHandle = 0;
    goCreateConnection(15, "1.0.0-test", pcParams, &pcError, &uHandle);
    explicit_bzero(pcParams, n);
    free(pcParams);
    if (pcError != NULL) {
      fprintf(stderr, "logon %d failed: %s\n", a - 1, pcError);
      goFreePointer(15, pcError);
      return 2;
    }
    goCloseConnection(15, uHandle, &pcError);
    if (pcError != NULL) {
      fprintf(stderr, "logoff %d failed: %s\n", a - 1, pcError);
      goFreePointer(15, pcError);
      return 2;
    }
  }
  fflush(stdout);

  int nFound = scanMemory(pbyBuffer);
  if (nFound != 0) {
    fprintf(stderr, "%d copies of a secret are left in memory\n", nFound);
    return 1;
  }
  fprintf(stderr, "no copy of any secret is left in memory\n");
  return 0;
}
