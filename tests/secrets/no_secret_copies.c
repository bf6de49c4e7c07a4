/* Logs on and off through the shipped library and then looks through its own
 * writable memory for any copy of the password, the logon data or a token.
 *
 * Usage: no_secret_copies KEY CALL:HEX_PARAMS...
 * Each HEX_PARAMS is the connection-parameter text of one logon, every byte
 * XORed with KEY (0-255) and written as hex digits; the secrets to look for
 * come the same way in the environment (OSTRELDA_SECRETS: the secrets, XORed
 * and hex, separated by commas). So neither the command line, the
 * environment nor this program ever holds a secret in the clear, except the
 * parameter buffers that it fills right before a call and wipes itself right
 * after it. CALL names the exported calls of the logon:
 *   go, jsgo, rgo   the family's create and close calls;
 *   gocombine       goCombineJSON of the parameters with themselves, then the
 *                   go family's calls with the combined text;
 *   rgocombine      the same through rgoCombineJSON, rgoFreeCharPointer and
 *                   the rgo family's calls;
 *   gocombinenone   goCombineJSON with no destination for the combined text,
 *                   then the go family's calls with the parameters;
 *   leak            no call: the parameters are copied to the start of a
 *                   large allocation that is never freed, as a leaking
 *                   library would leave them, in memory mapped right below
 *                   the scan's buffer (the scan's own check: it must find
 *                   them).
 *
 * Each logon runs at log mask 15 (the log goes to standard output). Then
 * every writable private mapping of /proc/self/maps is read through
 * /proc/self/mem, all but the bytes of the scan's own buffer (its bytes
 * alone: the kernel may merge its mapping with others), and searched for
 * each secret, and with OSTRELDA_FRAGMENT=W also for every run of W bytes of
 * a secret (so a partly overwritten copy, such as a freed buffer whose first
 * bytes the allocator reused, is found too). A copy found is reported with
 * its mapping and offset, and the exit status is 1.
 *
 * So that a scan that reads too little cannot pass, OSTRELDA_PLANTED (one
 * more value, XORed and hex like the secrets) is written, right before the
 * scan, into each kind of memory a copy could sit in: static data, the heap,
 * a large allocation, another thread's allocation and this thread's stack.
 * The scan must find it whole at each of those places, and every byte of
 * every writable mapping must be readable; otherwise the exit status is 3.
 * The number of bytes scanned is reported.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ostrelda.h>

enum { kMaxSecrets = 8, kChunk = 1 << 20, kPlaces = 5, kLargeAllocation = 1 << 18, kLeak = 300 << 10 };

struct Secret {
  unsigned char* pbyMasked; /* every byte XORed with the key */
  size_t n;
};

/* What the scan looks for: every run of W bytes of every secret (W is
 * OSTRELDA_FRAGMENT, 6 to 8; a whole secret is seen as its runs), kept in an
 * open-addressing table keyed by the run's masked bytes read as a number. */
struct Window {
  uint64_t uMasked;
  uint32_t iSecret, uFrom;
  int bUsed;
};

static unsigned char g_uKey;
static struct Secret g_aSecrets[kMaxSecrets];
static size_t g_nSecrets;
static size_t g_nWidth = 8;
static struct Window* g_aWindows;
static size_t g_nWindowMask;
static unsigned char g_abFirst[256]; /* clear first bytes of the runs */

/* The planted value: the last entry of g_aSecrets, and where it was written. */
static size_t g_iPlanted = (size_t)-1;
static const char* g_apcPlaceNames[kPlaces] = {"static data", "heap", "large allocation", "another thread's heap",
                                               "stack"};
static unsigned char* g_apbyPlaces[kPlaces];
static int g_abFoundPlace[kPlaces];
static unsigned char g_abyStaticPlace[64];
static char* volatile g_pcLeak; /* the copy the call leak leaves */
static unsigned char* g_pbyBuffer; /* the scan's buffer */

static uint64_t packed(const unsigned char* p, unsigned char uXor) {
  uint64_t u = 0;
  for (size_t k = 0; k < g_nWidth; ++k) u |= (uint64_t)(unsigned char)(p[k] ^ uXor) << (8 * k);
  return u;
}

static size_t slotOf(uint64_t u) { return (size_t)((u * 0x9E3779B97F4A7C15ull) >> 20) & g_nWindowMask; }

static void addWindows(void) {
  size_t nTotal = 0;
  for (size_t i = 0; i < g_nSecrets; ++i) nTotal += g_aSecrets[i].n - g_nWidth + 1;
  size_t nSlots = 1024;
  while (nSlots < 4 * nTotal) nSlots *= 2;
  g_aWindows = calloc(nSlots, sizeof *g_aWindows);
  g_nWindowMask = nSlots - 1;
  for (size_t i = 0; i < g_nSecrets; ++i) {
    for (size_t u = 0; u + g_nWidth <= g_aSecrets[i].n; ++u) {
      const uint64_t v = packed(g_aSecrets[i].pbyMasked + u, 0);
      size_t k = slotOf(v);
      while (g_aWindows[k].bUsed) k = (k + 1) & g_nWindowMask;
      struct Window w = {v, (uint32_t)i, (uint32_t)u, 1};
      g_aWindows[k] = w;
      g_abFirst[g_aSecrets[i].pbyMasked[u] ^ g_uKey] = 1;
    }
  }
}

/* The window of a secret that the clear bytes at p hold, preferring the one
 * that continues (iSecret, uFrom); NULL when none. */
static const struct Window* windowAt(const unsigned char* p, size_t iSecret, size_t uFrom) {
  const uint64_t v = packed(p, g_uKey);
  const struct Window* pFirst = NULL;
  for (size_t k = slotOf(v); g_aWindows[k].bUsed; k = (k + 1) & g_nWindowMask) {
    if (g_aWindows[k].uMasked != v) continue;
    if (g_aWindows[k].iSecret == iSecret && g_aWindows[k].uFrom == uFrom) return &g_aWindows[k];
    if (pFirst == NULL) pFirst = &g_aWindows[k];
  }
  return pFirst;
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

/* A run of consecutive secret bytes found in memory. */
struct Run {
  int bOpen;
  size_t iSecret, uFrom, uTo;
  unsigned long uAddress;
};

static int closeRun(struct Run* r, const char* pcMapping, unsigned long uStart) {
  if (!r->bOpen) return 0;
  if (r->iSecret == g_iPlanted) {  /* not a copy: one of the places the scan must reach */
    const int bWhole = r->uFrom == 0 && r->uTo == g_aSecrets[g_iPlanted].n;
    for (int k = 0; k < kPlaces; ++k) {
      if (bWhole && (unsigned long)(uintptr_t)g_apbyPlaces[k] == r->uAddress) g_abFoundPlace[k] = 1;
    }
    r->bOpen = 0;
    return 0;
  }
  fprintf(stderr, "secret %zu bytes %zu..%zu found at %#lx (offset %#lx of %s)\n", r->iSecret, r->uFrom, r->uTo,
          r->uAddress, r->uAddress - uStart, pcMapping);
  r->bOpen = 0;
  return 1;
}

/* Searches [uFrom, uTo) of a mapping (sLine, from uStart) through the
 * buffer; returns the number of runs of secret bytes found (each a copy or
 * the remains of one), and adds to the bytes scanned and those it could not
 * read. */
static int scanRange(int fdMem, unsigned char* pbyBuffer, unsigned long uFrom, unsigned long uTo, const char* sLine,
                     unsigned long uStart, uintptr_t* puScanned, uintptr_t* puUnread) {
  int nFound = 0;
  struct Run run = {0, 0, 0, 0, 0};
  /* Chunks overlap by a run's width less one, so a run across a boundary is seen. */
  for (unsigned long uAt = uFrom; uAt < uTo;) {
    size_t nWant = uTo - uAt < kChunk ? uTo - uAt : kChunk;
    ssize_t nRead = pread(fdMem, pbyBuffer, nWant, (off_t)uAt);
    if (nRead <= 0) {
      fprintf(stderr, "could not read %lu bytes at %#lx of %s\n", uTo - uAt, uAt, sLine);
      *puUnread += uTo - uAt;
      break;
    }
    for (size_t i = 0; i + g_nWidth <= (size_t)nRead; ++i) {
      const unsigned long uHere = uAt + i;
      if (run.bOpen && uHere == run.uAddress + (run.uTo - run.uFrom) - g_nWidth + 1) {
        const size_t uNext = run.uTo - g_nWidth + 1;
        const struct Window* w = g_abFirst[pbyBuffer[i]] ? windowAt(pbyBuffer + i, run.iSecret, uNext) : NULL;
        if (w != NULL && w->iSecret == run.iSecret && w->uFrom == uNext) {
          ++run.uTo;
          continue;
        }
        nFound += closeRun(&run, sLine, uStart);
      }
      if (run.bOpen || !g_abFirst[pbyBuffer[i]]) continue;
      const struct Window* w = windowAt(pbyBuffer + i, (size_t)-1, 0);
      if (w != NULL) {
        struct Run fresh = {1, w->iSecret, w->uFrom, w->uFrom + g_nWidth, uHere};
        run = fresh;
      }
    }
    *puScanned += (uintptr_t)nRead;
    if ((size_t)nRead < nWant || uAt + (unsigned long)nRead >= uTo) break;
    uAt += (unsigned long)nRead - (g_nWidth - 1);
  }
  nFound += closeRun(&run, sLine, uStart);
  explicit_bzero(pbyBuffer, kChunk);
  return nFound;
}

/* Searches every writable private mapping but the bytes of the scan's own
 * buffer (which holds what it last read), whatever mapping the kernel made
 * them part of; returns the number of runs of secret bytes found. */
static int scanMemory(unsigned char* pbyBuffer) {
  FILE* fMaps = fopen("/proc/self/maps", "r");
  int fdMem = open("/proc/self/mem", O_RDONLY);
  if (fMaps == NULL || fdMem < 0) {
    fprintf(stderr, "cannot open /proc/self/maps or /proc/self/mem\n");
    exit(2);
  }
  const unsigned long uOwnFrom = (unsigned long)(uintptr_t)pbyBuffer, uOwnTo = uOwnFrom + kChunk;
  int nFound = 0;
  char sLine[512];
  uintptr_t uScanned = 0, uUnread = 0;
  while (fgets(sLine, sizeof sLine, fMaps) != NULL) {
    unsigned long uStart = 0, uEnd = 0;
    char sPerms[8] = {0};
    if (sscanf(sLine, "%lx-%lx %7s", &uStart, &uEnd, sPerms) != 3) continue;
    if (sPerms[1] != 'w' || sPerms[3] != 'p') continue;  /* writable private memory only */
    if (strstr(sLine, "[vvar]") != NULL) continue;
    sLine[strcspn(sLine, "\n")] = '\0';
    /* The mapping up to the buffer and from its end: one of them empty,
     * the other the whole mapping, when the buffer is not in it. */
    const unsigned long uCut = uEnd < uOwnFrom ? uEnd : uOwnFrom > uStart ? uOwnFrom : uStart;
    const unsigned long uResume = uStart > uOwnTo ? uStart : uOwnTo < uEnd ? uOwnTo : uEnd;
    nFound += scanRange(fdMem, pbyBuffer, uStart, uCut, sLine, uStart, &uScanned, &uUnread);
    nFound += scanRange(fdMem, pbyBuffer, uResume, uEnd, sLine, uStart, &uScanned, &uUnread);
  }
  fclose(fMaps);
  close(fdMem);
  fprintf(stderr, "scanned %lu bytes of writable memory\n", (unsigned long)uScanned);
  if (uUnread != 0) {
    fprintf(stderr, "%lu bytes of writable memory could not be read\n", (unsigned long)uUnread);
    exit(3);
  }
  return nFound;
}

/* Writes the planted value (unmasked from its masked bytes) at p. */
static void plantAt(int k, unsigned char* p) {
  const struct Secret* s = &g_aSecrets[g_iPlanted];
  for (size_t i = 0; i < s->n; ++i) p[i] = s->pbyMasked[i] ^ g_uKey;
  g_apbyPlaces[k] = p;
}

static void* plantOnAThread(void* unused) {
  (void)unused;
  plantAt(3, malloc(g_aSecrets[g_iPlanted].n));
  return NULL;
}

/* Fails (status 3) unless the scan found the planted value at every place. */
static void checkPlaces(void) {
  int nFound = 0;
  for (int k = 0; k < kPlaces; ++k) {
    if (g_abFoundPlace[k]) {
      ++nFound;
    } else {
      fprintf(stderr, "the scan missed the planted value in %s at %p\n", g_apcPlaceNames[k], (void*)g_apbyPlaces[k]);
    }
  }
  fprintf(stderr, "found the planted value in %d of %d places\n", nFound, kPlaces);
  if (nFound != kPlaces) exit(3);
}

/* The error of an rgo call, printed and freed; nonzero when there was one. */
static int rgoFailed(const char* pcWhat, int nLogon, int32_t nErr, uint64_t uErr) {
  if (nErr == 0) return 0;
  const uint64_t uLog = 15;
  char* pcError = calloc(1, (size_t)nErr + 1);
  rgoFreeCharPointer(&uLog, &nErr, &uErr, &pcError);
  fprintf(stderr, "%s %d failed: %s\n", pcWhat, nLogon, pcError);
  free(pcError);
  return 2;
}

static int goFailed(const char* pcWhat, int nLogon, char* pcError) {
  if (pcError == NULL) return 0;
  fprintf(stderr, "%s %d failed: %s\n", pcWhat, nLogon, pcError);
  goFreePointer(15, pcError);
  return 2;
}

/* One logon and logoff through the family's calls. */
static int familyLogOnAndOff(const char* pcFamily, const char* pcParams, int nLogon) {
  const uint64_t uLog = 15;
  const char* pcVersion = "1.0.0-test";
  uint64_t uHandle = 0;
  if (strcmp(pcFamily, "rgo") == 0) {
    int32_t nErr = 0;
    uint64_t uErr = 0;
    rgoCreateConnection(&uLog, &pcVersion, &pcParams, &nErr, &uErr, &uHandle);
    if (rgoFailed("logon", nLogon, nErr, uErr)) return 2;
    rgoCloseConnection(&uLog, &uHandle, &nErr, &uErr);
    return rgoFailed("logoff", nLogon, nErr, uErr);
  }
  char* pcError = NULL;
  const int bJs = strcmp(pcFamily, "jsgo") == 0;
  (bJs ? jsgoCreateConnection : goCreateConnection)(uLog, pcVersion, pcParams, &pcError, &uHandle);
  if (goFailed("logon", nLogon, pcError)) return 2;
  (bJs ? jsgoCloseConnection : goCloseConnection)(uLog, uHandle, &pcError);
  return goFailed("logoff", nLogon, pcError);
}

/* A logon by CALL (see above); the combined texts are wiped before they are freed. */
static int logOnAndOff(const char* pcCall, const char* pcParams, int nLogon) {
  if (strcmp(pcCall, "gocombine") == 0) {
    char* pcError = NULL;
    char* pcCombined = NULL;
    goCombineJSON(pcParams, pcParams, &pcError, &pcCombined);
    if (goFailed("combine", nLogon, pcError)) return 2;
    const int nResult = familyLogOnAndOff("go", pcCombined, nLogon);
    explicit_bzero(pcCombined, strlen(pcCombined));
    goFreePointer(15, pcCombined);
    return nResult;
  }
  if (strcmp(pcCall, "gocombinenone") == 0) {
    char* pcError = NULL;
    goCombineJSON(pcParams, pcParams, &pcError, NULL);
    if (goFailed("combine", nLogon, pcError)) return 2;
    return familyLogOnAndOff("go", pcParams, nLogon);
  }
  if (strcmp(pcCall, "rgocombine") == 0) {
    const uint64_t uLog = 15;
    int32_t nErr = 0, nCombined = 0;
    uint64_t uErr = 0, uCombined = 0;
    rgoCombineJSON(&pcParams, &pcParams, &nErr, &uErr, &nCombined, &uCombined);
    if (rgoFailed("combine", nLogon, nErr, uErr)) return 2;
    char* pcCombined = calloc(1, (size_t)nCombined + 1);
    rgoFreeCharPointer(&uLog, &nCombined, &uCombined, &pcCombined);
    const int nResult = familyLogOnAndOff("rgo", pcCombined, nLogon);
    explicit_bzero(pcCombined, (size_t)nCombined);
    free(pcCombined);
    return nResult;
  }
  if (strcmp(pcCall, "leak") == 0) {
    /* A large allocation gets a mapping of its own, which the kernel often
     * places right below the last one, the scan buffer's, and merges with
     * it: so it is placed there. */
    unsigned char* pbyWant = g_pbyBuffer - kLeak;
    void* pLeak = mmap(pbyWant, kLeak, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pLeak != pbyWant) {
      fprintf(stderr, "the leaked copy could not be placed right below the scan buffer\n");
      return 2;
    }
    /* Byte by byte: a copy through the vector registers can leave the
     * secret in them, and from there in a register save area on the stack. */
    volatile char* pcLeak = g_pcLeak = pLeak;
    for (size_t i = 0; pcParams[i] != '\0' && i < kLeak - 1; ++i) pcLeak[i] = pcParams[i];
    return 0;
  }
  if (strcmp(pcCall, "go") == 0 || strcmp(pcCall, "jsgo") == 0 || strcmp(pcCall, "rgo") == 0) {
    return familyLogOnAndOff(pcCall, pcParams, nLogon);
  }
  fprintf(stderr, "unknown call %s\n", pcCall);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s KEY CALL:HEX_PARAMS...\n", argv[0]);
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
  const char* psPlanted = getenv("OSTRELDA_PLANTED");
  if (psPlanted == NULL || g_nSecrets == kMaxSecrets) {
    fprintf(stderr, "OSTRELDA_PLANTED is not set (or there are too many secrets)\n");
    return 2;
  }
  g_iPlanted = g_nSecrets;
  g_aSecrets[g_iPlanted].pbyMasked = fromHex(psPlanted, strlen(psPlanted), &g_aSecrets[g_iPlanted].n);
  if (g_aSecrets[g_iPlanted].pbyMasked == NULL || g_aSecrets[g_iPlanted].n < 8 ||
      g_aSecrets[g_iPlanted].n > sizeof g_abyStaticPlace) {
    fprintf(stderr, "OSTRELDA_PLANTED must be 8 to %zu bytes\n", sizeof g_abyStaticPlace);
    return 2;
  }
  ++g_nSecrets;
  const char* psFragment = getenv("OSTRELDA_FRAGMENT");
  if (psFragment != NULL) g_nWidth = (size_t)atoi(psFragment);
  if (g_nWidth < 6 || g_nWidth > 8) {
    fprintf(stderr, "OSTRELDA_FRAGMENT must be 6 to 8\n");
    return 2;
  }
  addWindows();

  /* The scan buffer is mapped now, before anything the library maps (which
   * the kernel may place right beside it), with room right below it for the
   * copy of the call leak. */
  unsigned char* pbyRoom = mmap(NULL, kLeak + kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pbyRoom == MAP_FAILED || munmap(pbyRoom, kLeak) != 0) return 2;
  unsigned char* pbyBuffer = g_pbyBuffer = pbyRoom + kLeak;

  for (int a = 2; a < argc; ++a) {
    const char* pcColon = strchr(argv[a], ':');
    size_t n = 0;
    unsigned char* pbyParams = pcColon ? fromHex(pcColon + 1, strlen(pcColon + 1), &n) : NULL;
    if (pbyParams == NULL) {
      fprintf(stderr, "argument %d is not CALL:HEX\n", a);
      return 2;
    }
    const size_t nCall = (size_t)(pcColon - argv[a]);
    char sCall[16] = {0};
    memcpy(sCall, argv[a], nCall < sizeof sCall - 1 ? nCall : sizeof sCall - 1);
    /* The one clear copy of the parameters: unmasked in place, wiped after use. */
    char* pcParams = malloc(n + 1);
    for (size_t i = 0; i < n; ++i) pcParams[i] = (char)(pbyParams[i] ^ g_uKey);
    pcParams[n] = '\0';
    free(pbyParams);
    const int nResult = logOnAndOff(sCall, pcParams, a - 1);
    explicit_bzero(pcParams, n);
    free(pcParams);
    if (nResult != 0) return nResult;
  }
  fflush(stdout);

  unsigned char abyStackPlace[64];
  plantAt(0, g_abyStaticPlace);
  plantAt(1, malloc(g_aSecrets[g_iPlanted].n));
  plantAt(2, malloc(kLargeAllocation));
  pthread_t thread;
  if (pthread_create(&thread, NULL, plantOnAThread, NULL) != 0 || pthread_join(thread, NULL) != 0) return 2;
  plantAt(4, abyStackPlace);

  int nFound = scanMemory(pbyBuffer);
  checkPlaces();
  if (nFound != 0) {
    fprintf(stderr, "%d copies of a secret are left in memory\n", nFound);
    return 1;
  }
  fprintf(stderr, "no copy of any secret is left in memory\n");
  return 0;
}
