/* A board library that passes every call on to another one
 * ($VORLIN_TRACE_TARGET) and appends a line per call to $VORLIN_TRACE_FILE,
 * so tests of the real program can see the traffic it sent:
 *   highest | name B | id B | out B 0xOFFSET 0xVALUE | in B 0xOFFSET
 * A call that begins while another is still inside the library (from
 * another thread) is preceded by a line "overlap", so a test can check that
 * the program never makes two calls at once. With $VORLIN_TRACE_THREADS set
 * (not empty) each line ends in " thread TID", the calling thread's id, so a
 * test can check that every call came from one thread.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int32_t (*highest_fn)(void);
typedef uint32_t (*name_fn)(int64_t, uint32_t, char*, uint32_t*);
typedef uint32_t (*id_fn)(int64_t, uint32_t*);
typedef uint32_t (*out_fn)(int64_t, uint32_t, uint32_t);
typedef uint32_t (*in_fn)(int64_t, uint32_t);

static highest_fn target_highest;
static name_fn target_name;
static id_fn target_id;
static out_fn target_out;
static in_fn target_in;
static FILE* trace;
static int inflight;
static int with_threads;

/* One call's line, written whole, with the thread's id when asked for. */
static void put_line(const char* text) {
  if (with_threads) {
    fprintf(trace, "%s thread %ld\n", text, (long)syscall(SYS_gettid));
  } else {
    fprintf(trace, "%s\n", text);
  }
}

static void enter(void) {
  if (__atomic_fetch_add(&inflight, 1, __ATOMIC_SEQ_CST) != 0) fprintf(trace, "overlap\n");
}

static void leave(void) { __atomic_fetch_sub(&inflight, 1, __ATOMIC_SEQ_CST); }

static void load(void) {
  if (trace != NULL) return;
  const char* target = getenv("VORLIN_TRACE_TARGET");
  const char* file = getenv("VORLIN_TRACE_FILE");
  void* handle = target != NULL ? dlopen(target, RTLD_NOW | RTLD_LOCAL) : NULL;
  if (handle == NULL || file == NULL || (trace = fopen(file, "a")) == NULL) {
    fprintf(stderr, "tracing-board: set VORLIN_TRACE_TARGET and VORLIN_TRACE_FILE\n");
    abort();
  }
  const char* threads = getenv("VORLIN_TRACE_THREADS");
  with_threads = threads != NULL && threads[0] != '\0';
  /* Each line reaches the file at once: a test watches it grow. */
  setvbuf(trace, NULL, _IOLBF, 0);
  target_highest = (highest_fn)dlsym(handle, "BRD_GetHighestBoardIndex");
  target_name = (name_fn)dlsym(handle, "BRD_GetNameA");
  target_id = (id_fn)dlsym(handle, "BRD_GetDeviceID");
  target_out = (out_fn)dlsym(handle, "PIO_Out32");
  target_in = (in_fn)dlsym(handle, "PIO_In32");
}

int32_t BRD_GetHighestBoardIndex(void) {
  load();
  enter();
  put_line("highest");
  const int32_t result = target_highest();
  leave();
  return result;
}

uint32_t BRD_GetNameA(int64_t board, uint32_t capacity, char* buffer, uint32_t* length) {
  load();
  enter();
  char text[80];
  snprintf(text, sizeof text, "name %" PRId64, board);
  put_line(text);
  const uint32_t result = target_name(board, capacity, buffer, length);
  leave();
  return result;
}

uint32_t BRD_GetDeviceID(int64_t board, uint32_t* id) {
  load();
  enter();
  char text[80];
  snprintf(text, sizeof text, "id %" PRId64, board);
  put_line(text);
  const uint32_t result = target_id(board, id);
  leave();
  return result;
}

uint32_t PIO_Out32(int64_t board, uint32_t offset, uint32_t value) {
  load();
  enter();
  char text[80];
  snprintf(text, sizeof text, "out %" PRId64 " 0x%" PRIX32 " 0x%" PRIX32, board, offset, value);
  put_line(text);
  const uint32_t result = target_out(board, offset, value);
  leave();
  return result;
}

uint32_t PIO_In32(int64_t board, uint32_t offset) {
  load();
  enter();
  char text[80];
  snprintf(text, sizeof text, "in %" PRId64 " 0x%" PRIX32, board, offset);
  put_line(text);
  const uint32_t result = target_in(board, offset);
  leave();
  return result;
}
