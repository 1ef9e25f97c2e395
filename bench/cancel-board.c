/* A board library for the cancel bench: passes every call on to another one
 * ($VORLIN_CANCEL_BOARD_TARGET) and keeps the monotonic time, in
 * nanoseconds, of the last register call and of the last write to the
 * command register, so the bench, in the same process, can tell where a
 * stopped job's last board work ended. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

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
static int64_t last_call_ns;
static int64_t last_command_ns;

static void load(void) {
  if (target_in != NULL) return;
  const char* target = getenv("VORLIN_CANCEL_BOARD_TARGET");
  void* handle = target != NULL ? dlopen(target, RTLD_NOW | RTLD_LOCAL) : NULL;
  if (handle == NULL) {
    fprintf(stderr, "cancel-board: set VORLIN_CANCEL_BOARD_TARGET\n");
    abort();
  }
  target_highest = (highest_fn)dlsym(handle, "BRD_GetHighestBoardIndex");
  target_name = (name_fn)dlsym(handle, "BRD_GetNameA");
  target_id = (id_fn)dlsym(handle, "BRD_GetDeviceID");
  target_out = (out_fn)dlsym(handle, "PIO_Out32");
  target_in = (in_fn)dlsym(handle, "PIO_In32");
}

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

int64_t cancel_board_last_call_ns(void) { return __atomic_load_n(&last_call_ns, __ATOMIC_ACQUIRE); }
int64_t cancel_board_last_command_ns(void) { return __atomic_load_n(&last_command_ns, __ATOMIC_ACQUIRE); }

int32_t BRD_GetHighestBoardIndex(void) {
  load();
  return target_highest();
}

uint32_t BRD_GetNameA(int64_t board, uint32_t capacity, char* buffer, uint32_t* length) {
  load();
  return target_name(board, capacity, buffer, length);
}

uint32_t BRD_GetDeviceID(int64_t board, uint32_t* id) {
  load();
  return target_id(board, id);
}

uint32_t PIO_Out32(int64_t board, uint32_t offset, uint32_t value) {
  load();
  const uint32_t result = target_out(board, offset, value);
  const int64_t now = now_ns();
  __atomic_store_n(&last_call_ns, now, __ATOMIC_RELEASE);
  if (offset == 0x78) __atomic_store_n(&last_command_ns, now, __ATOMIC_RELEASE);
  return result;
}

uint32_t PIO_In32(int64_t board, uint32_t offset) {
  load();
  const uint32_t result = target_in(board, offset);
  __atomic_store_n(&last_call_ns, now_ns(), __ATOMIC_RELEASE);
  return result;
}
