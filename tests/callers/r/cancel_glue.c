/* The R caller's glue for cancelling: R runs one thread and the R family has
 * no cancel call, so a thread started here calls goCancelRequest on the
 * connection while R waits in rgoCreateRows. A cancel ends only the request
 * in flight, so the thread cancels at every interval until it is joined.
 * Compiled with R CMD SHLIB; called through .C, so every argument arrives as
 * a pointer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef void (*CancelFn)(uint64_t, uint64_t, char**);
typedef void (*FreeFn)(uint64_t, void*);

static struct {
  CancelFn cancel;
  FreeFn free;
  uint64_t log, conn;
  int millis, failed, stop;
  pthread_t thread;
} job;

static void* cancelUntilJoined(void* unused) {
  (void)unused;
  const struct timespec ts = {job.millis / 1000, (long)(job.millis % 1000) * 1000000L};
  for (;;) {
    nanosleep(&ts, NULL);
    if (__atomic_load_n(&job.stop, __ATOMIC_ACQUIRE)) return NULL;
    char* err = NULL;
    job.cancel(job.log, job.conn, &err);
    if (err != NULL) {
      job.failed = 1;
      job.free(job.log, err);
    }
  }
}

/* Starts the thread. *pnStatus: 0 started, 1 the library or its functions
 * were not found, 2 no thread. pLog and pConn: 8 bytes each, host order. */
void ostreldaCancelEvery(char** ppcLibrary, unsigned char* pLog, unsigned char* pConn, int* pnMillis,
                         int* pnStatus) {
  void* h = dlopen(ppcLibrary[0], RTLD_NOW | RTLD_NOLOAD);
  job.cancel = h ? (CancelFn)dlsym(h, "goCancelRequest") : NULL;
  job.free = h ? (FreeFn)dlsym(h, "goFreePointer") : NULL;
  if (job.cancel == NULL || job.free == NULL) {
    *pnStatus = 1;
    return;
  }
  memcpy(&job.log, pLog, 8);
  memcpy(&job.conn, pConn, 8);
  job.millis = *pnMillis;
  job.failed = 0;
  job.stop = 0;
  *pnStatus = pthread_create(&job.thread, NULL, cancelUntilJoined, NULL) == 0 ? 0 : 2;
}

/* Stops and waits for the thread; *pnFailed: 1 when a cancel call answered an error. */
void ostreldaCancelJoin(int* pnFailed) {
  __atomic_store_n(&job.stop, 1, __ATOMIC_RELEASE);
  pthread_join(job.thread, NULL);
  *pnFailed = job.failed;
}
