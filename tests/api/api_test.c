/* libvorlin as a C program uses it: built as C99 against the installed
 * header and pkg-config, run on the simulated board behind the tracing
 * board library, which records every library call with its thread.
 *
 *   api_test TRACING_LIBRARY TRACE_FILE WORK_FOLDER
 *
 * The tracing library passes the calls on to $VORLIN_TRACE_TARGET (the
 * simulator, two boards, no timing of its own: the waits are the jobs'
 * delays). Exit status 0 when every check held.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vorlin/vorlin.h>

/* Number of checks that did not hold; main turns any count above zero into exit status 1. It has
   no lock, so CHECK is used on the main thread alone: on_event and cancel_when_programming run on
   other threads and just record or signal. */
static int failures;

/* A failed check is printed and counted, and the case goes on, so code after it still has to guard
   against a NULL job or result. The message arguments are evaluated only on failure, and at least
   a format string must be given. The do-while makes it one statement, usable after an if without
   braces. */
#define CHECK(condition, ...)                                              \
  do {                                                                     \
    if (!(condition)) {                                                    \
      fprintf(stderr, "FAIL %s:%d: %s: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                        \
      fputc('\n', stderr);                                                 \
      ++failures;                                                          \
    }                                                                      \
  } while (0)

/* The three command line arguments, set by main before any case runs and not changed after that. */
static const char* tracing_library;
static const char* trace_file;
static const char* work;

/* ---- small JSON readers for the flat objects the library sends ---- */

/* The text of "key":"value" after `from`, escapes dropped; "" when absent. */
static void json_text(const char* from, const char* key, char* out, size_t size) {
  /* The pattern takes in the colon and the opening quote, so the key matches only where a string
     follows directly, without a space: "event" is looked for as "event":" with its quotes. The
     first match anywhere in the text wins. */
  char pattern[64];
  const char* at;
  size_t n = 0;
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  out[0] = '\0';
  at = strstr(from, pattern);
  if (at == NULL) return;
  /* The bound n + 1 < size keeps a byte for the terminator: a buffer of 16 takes at most 15
     characters, and a longer value is cut. */
  for (at += strlen(pattern); *at != '\0' && *at != '"' && n + 1 < size; ++at) {
    /* Stepping over the backslash copies the character behind it, so an escaped quote does not end
       the value. An escaped newline comes out as the letter n. */
    if (*at == '\\' && at[1] != '\0') ++at;
    out[n++] = *at;
  }
  out[n] = '\0';
}

/* The number of "key":N; `missing` when absent. */
static long long json_number(const char* from, const char* key, long long missing) {
  char pattern[64];
  const char* at;
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  at = strstr(from, pattern);
  /* Base 0 reads decimal as well as 0x numbers. Callers pass a `missing` value that no real number
     would have, such as -1 for a count. */
  return at != NULL ? strtoll(at + strlen(pattern), NULL, 0) : missing;
}

/* ---- files ---- */

static void path_of(char* out, size_t size, const char* name) { snprintf(out, size, "%s/%s", work, name); }

/* Ends the whole program with status 2 when the file cannot be written, since the jobs that follow
   would have no image to work on. */
static void write_file(const char* name, const unsigned char* bytes, size_t count) {
  char path[1024];
  FILE* f;
  path_of(path, sizeof path, name);
  f = fopen(path, "wb");
  /* fclose is checked too: buffered bytes may reach the disk only there, so a full disk can show
     up as late as this. */
  if (f == NULL || fwrite(bytes, 1, count, f) != count || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(2);
  }
}

/* Reads at most `capacity` bytes and returns how many came. A file that cannot be opened gives 0,
   so callers compare the count with the size they expect before looking at the bytes. */
static size_t read_file(const char* name, unsigned char* bytes, size_t capacity) {
  char path[1024];
  size_t count;
  FILE* f;
  path_of(path, sizeof path, name);
  f = fopen(path, "rb");
  if (f == NULL) return 0;
  count = fread(bytes, 1, capacity, f);
  fclose(f);
  return count;
}

/* A file that does not exist counts as empty, so a trace not yet begun can be compared like any
   other. */
static long file_size(const char* path) {
  FILE* f = fopen(path, "rb");
  long size;
  if (f == NULL) return 0;
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fclose(f);
  return size;
}

/* ---- events ---- */

#define MAX_PROGRESS 8192

/* What on_event gathers about one job. The library's thread writes it under `lock`; the cases read
   it without the lock once they have waited for the job, when its events are over. */
struct recorder {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  /* Phase, done and total at the same index belong to one progress event, in order of arrival;
     `progress` is the number of slots filled. */
  char phase[MAX_PROGRESS][16];
  long long done[MAX_PROGRESS];
  long long total[MAX_PROGRESS];
  int progress;
  /* Counts progress events with done above total, and also those where either number is missing or
     negative. */
  int past_total;
  int results;
  int logs;
  char log_text[4096];
  int programming; /* a program event with done > 0 came */
  long thread;     /* the thread events came on */
  int threads;     /* how many different threads events came on */
  vorlin_job* job; /* once known: the callback tries to wait for it */
  int wait_status; /* what that wait returned */
  int wait_tried;
};

static void recorder_init(struct recorder* r) {
  memset(r, 0, sizeof *r);
  pthread_mutex_init(&r->lock, NULL);
  pthread_cond_init(&r->changed, NULL);
  /* Holds until on_event has tried its wait; wait_tried tells whether the value means anything. */
  r->wait_status = 1;
}

/* Must come after the job has ended and any thread waiting on `changed` has been joined, as both
   use the lock and the condition destroyed here. */
static void recorder_destroy(struct recorder* r) {
  pthread_mutex_destroy(&r->lock);
  pthread_cond_destroy(&r->changed);
}

/* Holds the lock for the whole call, including the wait it tries on its own job. That wait
   therefore has to return at once, or neither the job nor a thread that wants the lock could go
   on. */
static void on_event(void* user, const char* event) {
  struct recorder* r = user;
  char kind[32];
  const long thread = (long)syscall(SYS_gettid);
  pthread_mutex_lock(&r->lock);
  /* Counts changes of thread, the first event included: events on threads A, B, A give 3. A count
     of 1 means that all came on one thread. */
  if (r->threads == 0 || r->thread != thread) ++r->threads;
  r->thread = thread;
  json_text(event, "event", kind, sizeof kind);
  if (strcmp(kind, "progress") == 0) {
    const long long done = json_number(event, "done", -1);
    const long long total = json_number(event, "total", -1);
    char phase[16];
    json_text(event, "phase", phase, sizeof phase);
    /* A number that is absent was read as -1 and is counted here as well. */
    if (done < 0 || total < 0 || done > total) ++r->past_total;
    /* An event with done at 0 does not set the flag, so a cancel that waits for it comes after
       some programming was reported. */
    if (strcmp(phase, "program") == 0 && done > 0) r->programming = 1;
    /* Events beyond the arrays are dropped, while the checks above still see them. The strcpy fits
       because both phase buffers have 16 bytes. */
    if (r->progress < MAX_PROGRESS) {
      strcpy(r->phase[r->progress], phase);
      r->done[r->progress] = done;
      r->total[r->progress] = total;
      ++r->progress;
    }
  } else if (strcmp(kind, "log") == 0) {
    char text[512];
    json_text(event, "text", text, sizeof text);
    ++r->logs;
    /* The 2 makes room for the newline and the terminator. A line that no longer fits is left out
       whole, though `logs` has counted it. */
    if (strlen(r->log_text) + strlen(text) + 2 < sizeof r->log_text) {
      strcat(r->log_text, text);
      strcat(r->log_text, "\n");
    }
  } else if (strcmp(kind, "result") == 0) {
    ++r->results;
  }
  /* Waiting for the job from its own callback would wait for itself. */
  if (r->job != NULL && !r->wait_tried) {
    /* Set before the call, so the wait is tried once per job however many events follow. */
    r->wait_tried = 1;
    r->wait_status = vorlin_job_wait(r->job, NULL);
  }
  /* Wakes cancel_when_programming at every event; it looks at its flag again each time and goes
     back to sleep if it is not set. */
  pthread_cond_broadcast(&r->changed);
  pthread_mutex_unlock(&r->lock);
}

/* Starts a job whose request is built from a format; NULL on failure. */
static vorlin_job* start(vorlin_context* context, struct recorder* r, const char* request) {
  vorlin_job* job = NULL;
  /* Without a recorder no callback is registered. A job that comes back belongs to the caller, who
     frees it directly or through finish. */
  const int status = vorlin_job_start(context, request, r != NULL ? on_event : NULL, r, &job);
  CHECK(status == VORLIN_OK, "%s: %s (%s)", request, vorlin_status_name(status), vorlin_last_error());
  return job;
}

/* Waits for the job; returns its status, the result in *result. */
static int finish(vorlin_job* job, char** result) {
  /* The job is gone when this returns, but a result asked for is the caller's own and goes to
     vorlin_string_free. Callers read vorlin_last_error after this, so the message has to outlive
     the job. */
  const int status = vorlin_job_wait(job, result);
  vorlin_job_free(job);
  return status;
}

/* Makes a pattern in which misplaced data shows. The i / 256 term shifts each block of 256 bytes
   by one against the block before: with multiplier 3 and offset 1, byte 0 is 1, byte 1 is 4, and
   byte 256 is 770 & 0xFF = 2. The pattern repeats after 0x10000 bytes. */
static void fill(unsigned char* bytes, size_t count, unsigned multiplier, unsigned offset) {
  size_t i;
  for (i = 0; i < count; ++i) bytes[i] = (unsigned char)((i * multiplier + offset + i / 256) & 0xFF);
}

/* ---- cases ---- */

/* A request that cannot be read is refused at once, and not one call reaches
 * the library: not even the board's name. */
static void bad_requests_send_nothing(vorlin_context* context) {
  /* One request for each way to be unreadable: no JSON at all, JSON that is not an object, an
     unknown key, an unknown operation, and a number that is not one. */
  static const char* const bad[] = {
      "not json",
      "[1,2]",
      "{\"op\":\"write\",\"image\":\"x.bin\",\"no_such_option\":1}",
      "{\"op\":\"fly\"}",
      "{\"op\":\"read\",\"boards\":[0],\"start\":\"banana\"}",
  };
  /* Taken before the first request; the trace must have the same size at the end, as each call
     into the board library adds to it. */
  const long before = file_size(trace_file);
  size_t i;
  for (i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    /* Starts as a pointer that is not NULL (its own address), so the check below proves that the
       library set it to NULL and did not just leave it alone. */
    vorlin_job* job = (vorlin_job*)&job;
    const int status = vorlin_job_start(context, bad[i], NULL, NULL, &job);
    CHECK(status == VORLIN_E_USAGE, "%s: %s", bad[i], vorlin_status_name(status));
    CHECK(job == NULL, "%s: a job came back", bad[i]);
    CHECK(vorlin_last_error()[0] != '\0', "%s: no message", bad[i]);
  }
  {
    vorlin_job* job = NULL;
    const int status =
        vorlin_job_start(context, "{\"op\":\"write\",\"image\":\"x.bin\",\"no_such_option\":1}", NULL, NULL, &job);
    CHECK(status == VORLIN_E_USAGE && strstr(vorlin_last_error(), "no_such_option") != NULL,
          "the message does not name the key: %s", vorlin_last_error());
  }
  CHECK(vorlin_job_start(context, NULL, NULL, NULL, NULL) == VORLIN_E_USAGE, "NULL request");
  /* Gives a call made on another thread the time to reach the trace before its size is taken
     again. */
  usleep(100 * 1000);
  CHECK(file_size(trace_file) == before, "a bad request reached the library (trace grew from %ld to %ld bytes)", before,
        file_size(trace_file));
}

static void lists_the_boards(vorlin_context* context) {
  char* json = NULL;
  const int status = vorlin_boards_json(context, &json);
  CHECK(status == VORLIN_OK, "boards: %s", vorlin_last_error());
  if (json == NULL) return;
  CHECK(
      strstr(json, "\"name\":\"Simulated Board 0\"") != NULL && strstr(json, "\"name\":\"Simulated Board 1\"") != NULL,
      "%s", json);
  vorlin_string_free(json);
}

/* Checks the progress of a one-sector write: its phases in the course a
 * write takes (each at most once, but "verify" for the erase's check and
 * again for the sector), done rising to at most total within each. */
static void check_progress(const struct recorder* r, const char* what) {
  /* The order that phases may come in. Phases may be left out, but the position only moves
     forward, so "verify" stands twice: index 5 for the check after the erase, index 8 for the one
     after programming. */
  static const char* const course[] = {"lock_wait", "identify", "plan",    "backup_read", "erase",
                                       "verify",    "program",  "restore", "verify"};
  const int steps = (int)(sizeof course / sizeof course[0]);
  int i, at = -1;
  CHECK(r->progress > 0, "%s: no progress event", what);
  CHECK(r->past_total == 0, "%s: %d progress events with done past total", what, r->past_total);
  for (i = 0; i < r->progress; ++i) {
    /* A name that differs from the previous event's begins a new phase; the same name again
       continues it, and then done must not fall. */
    if (i == 0 || strcmp(r->phase[i], r->phase[i - 1]) != 0) {
      /* The search begins behind the last phase matched. After "program" at 6, "verify" is found
         at 8; an "erase" there would run off the end and fail. */
      int next = at + 1;
      while (next < steps && strcmp(course[next], r->phase[i]) != 0) ++next;
      CHECK(next<steps, "%s: phase %s out of the course (after %s)", what, r->phase[i], i> 0 ? r->phase[i - 1]
                                                                                             : "nothing");
      /* A phase out of order leaves the position where it was, so the later ones are still judged
         from the last good one. */
      if (next < steps) at = next;
    } else {
      CHECK(r->done[i] >= r->done[i - 1], "%s: %s went back from %lld to %lld", what, r->phase[i], r->done[i - 1],
            r->done[i]);
    }
  }
  /* Index 6 is "program": a course that ends earlier means that no programming was reported. */
  CHECK(at >= 6, "%s: the last phase was %s, before programming", what, at >= 0 ? course[at] : "none");
}

static void writes_with_events(vorlin_context* context) {
  static unsigned char image[0x2000];
  unsigned char back[sizeof image];
  struct recorder r;
  char* result = NULL;
  char request[1024];
  int status;
  int pass;
  for (pass = 0; pass < 2; ++pass) {
    vorlin_job* job;
    /* First onto erased flash (programmed only), then other bytes over it
     * (the sector erased, what lies around the image put back). */
    fill(image, sizeof image, pass == 0 ? 3 : 11, pass == 0 ? 1 : 7);
    write_file("events.bin", image, sizeof image);
    recorder_init(&r);
    snprintf(
        request, sizeof request,
        "{\"op\":\"write\",\"boards\":[0],\"image\":\"%s/events.bin\",\"flash_start\":\"0x14000\",\"delay\":\"0\"}",
        work);
    job = start(context, &r, request);
    if (job == NULL) return;
    /* The job is known only after the start has returned, when its events may already be coming in
       on the library's thread, which reads r.job under this lock. */
    pthread_mutex_lock(&r.lock);
    r.job = job;
    pthread_mutex_unlock(&r.lock);
    status = vorlin_job_wait(job, &result);
    CHECK(status == VORLIN_OK, "write pass %d: %s (%s)", pass, vorlin_status_name(status), vorlin_last_error());
    CHECK(result != NULL && strstr(result, "\"result\":\"done\"") != NULL, "write pass %d: %s", pass,
          result != NULL ? result : "no result");
    check_progress(&r, pass == 0 ? "write onto erased flash" : "write over other bytes");
    CHECK(r.results == 1, "write pass %d: %d result events", pass, r.results);
    CHECK(r.threads == 1, "write pass %d: events came on %d threads", pass, r.threads);
    /* If every event came before r.job was set, the callback had nothing to wait for, and that is
       accepted. */
    CHECK(!r.wait_tried || r.wait_status == VORLIN_E_USAGE,
          "waiting for a job from its own event callback returned %d, not VORLIN_E_USAGE", r.wait_status);
    vorlin_string_free(result);
    /* Cleared so that the freed string cannot be taken for the next pass's result. */
    result = NULL;
    vorlin_job_free(job);
    recorder_destroy(&r);
  }
  /* The end address is the last byte read, not the one behind it: 0x14000 + 0x2000 - 1 = 0x15FFF. */
  snprintf(
      request, sizeof request,
      "{\"op\":\"read\",\"boards\":[0],\"start\":\"0x14000\",\"end\":\"0x15FFF\",\"output\":\"%s/events-back.bin\","
      "\"delay\":\"0\"}",
      work);
  status = finish(start(context, NULL, request), NULL);
  CHECK(status == VORLIN_OK, "read back: %s", vorlin_last_error());
  /* `image` still holds the second pass's bytes, so this compares the board with the overwrite. */
  CHECK(read_file("events-back.bin", back, sizeof back) == sizeof back && memcmp(back, image, sizeof image) == 0,
        "the board does not hold the image written");
}

/* A job naming a board another job of the context holds is refused with
 * VORLIN_E_BUSY, naming that job; with "wait" it waits for it instead. */
static void second_job_on_a_board_is_busy(vorlin_context* context) {
  /* Large and written with a delay, so that the writer still holds board 1 while the two other
     jobs are started. */
  static unsigned char image[0x10000];
  char request[1024];
  struct recorder waiting;
  vorlin_job *writer, *refused, *patient;
  long long writer_id;
  char expected[128];
  int status;
  fill(image, sizeof image, 5, 9);
  write_file("busy.bin", image, sizeof image);
  snprintf(request, sizeof request,
           "{\"op\":\"write\",\"boards\":[1],\"image\":\"%s/busy.bin\",\"flash_start\":\"0x40000\",\"delay\":\"4\"}",
           work);
  /* Has to be the first of the three, as it is the one that must hold the board. */
  writer = start(context, NULL, request);
  if (writer == NULL) return;
  writer_id = vorlin_job_id(writer);
  CHECK(writer_id > 0, "job id %lld", writer_id);

  /* Starting this job succeeds, which start checks; the refusal comes as the status of the wait in
     finish below. */
  refused = start(context, NULL, "{\"op\":\"blank-check\",\"boards\":[1],\"delay\":\"0\"}");
  recorder_init(&waiting);
  snprintf(request, sizeof request,
           "{\"op\":\"read\",\"boards\":[1],\"start\":\"0x40000\",\"end\":\"0x4FFFF\",\"output\":\"%s/busy-back.bin\","
           "\"delay\":\"0\",\"wait\":true}",
           work);
  patient = start(context, &waiting, request);

  status = finish(refused, NULL);
  snprintf(expected, sizeof expected, "board 1 is in use by job %lld", writer_id);
  CHECK(status == VORLIN_E_BUSY, "second job: %s (%s)", vorlin_status_name(status), vorlin_last_error());
  CHECK(strstr(vorlin_last_error(), expected) != NULL, "message \"%s\", not \"%s\"", vorlin_last_error(), expected);

  status = vorlin_job_wait(patient, NULL);
  CHECK(status == VORLIN_OK, "waiting job: %s (%s)", vorlin_status_name(status), vorlin_last_error());
  /* Asked before this thread waits for the writer itself; after such a wait the answer would be 1
     in any case and would prove nothing. */
  CHECK(vorlin_job_ended(writer) == 1, "the waiting job ended before the one it waited for");
  snprintf(expected, sizeof expected, "waiting for board 1, in use by job %lld", writer_id);
  CHECK(strstr(waiting.log_text, expected) != NULL, "the waiting job's log: %s", waiting.log_text);
  vorlin_job_free(patient);
  recorder_destroy(&waiting);

  status = finish(writer, NULL);
  CHECK(status == VORLIN_OK, "writer: %s (%s)", vorlin_status_name(status), vorlin_last_error());
  {
    /* The patient job's file, not a new read: it holds the full image only if that read began
       after the writer's last byte. */
    unsigned char back[sizeof image];
    CHECK(read_file("busy-back.bin", back, sizeof back) == sizeof back && memcmp(back, image, sizeof image) == 0,
          "the waiting read did not see the whole write");
  }
}

/* Two boards at once, each through a context of its own on the same
 * library: both done, their calls interleaved, and every call into the
 * library from one thread, the one that tells the events. */
static void two_boards_at_once_on_one_thread(vorlin_context* first, vorlin_context* second) {
  static unsigned char image[0x4000];
  char request[1024];
  struct recorder events[2];
  vorlin_job* jobs[2];
  /* Where this case's part of the trace begins, taken before either job starts. */
  const long from = file_size(trace_file);
  int b;
  fill(image, sizeof image, 17, 2);
  write_file("gang.bin", image, sizeof image);
  /* Both jobs are started before either is waited for, and the delay stretches them so that they
     run side by side. */
  for (b = 0; b < 2; ++b) {
    recorder_init(&events[b]);
    snprintf(request, sizeof request,
             "{\"op\":\"write\",\"boards\":[%d],\"image\":\"%s/gang.bin\",\"flash_start\":\"0x60000\","
             "\"delay\":\"16\"}",
             b, work);
    jobs[b] = start(b == 0 ? first : second, &events[b], request);
    if (jobs[b] == NULL) return;
  }
  for (b = 0; b < 2; ++b) {
    char* result = NULL;
    const int status = finish(jobs[b], &result);
    CHECK(status == VORLIN_OK, "board %d: %s (%s)", b, vorlin_status_name(status), vorlin_last_error());
    CHECK(result != NULL && strstr(result, "\"result\":\"done\"") != NULL, "board %d: %s", b, result);
    vorlin_string_free(result);
  }
  CHECK(events[0].thread == events[1].thread && events[0].threads == 1 && events[1].threads == 1,
        "the two jobs' events came on different threads");
  {
    FILE* trace = fopen(trace_file, "r");
    char line[256];
    long thread = 0;
    long lines = 0, other_threads = 0, overlaps = 0;
    /* Positions in the trace, counted in lines that name a thread; -1 stands for no call seen yet. */
    long first_of_0 = -1, last_of_0 = -1, board_1_inside = 0;
    if (trace == NULL) {
      CHECK(0, "no trace file %s", trace_file);
      return;
    }
    /* Skips what the earlier cases left in the trace, whose calls may have come from other
       threads. */
    fseek(trace, from, SEEK_SET);
    while (fgets(line, sizeof line, trace) != NULL) {
      const char* mark = strstr(line, " thread ");
      long id, board = -1;
      char call[16];
      /* These lines report a call made while another was inside the library. They are counted
         apart and do not add to `lines`. */
      if (strncmp(line, "overlap", 7) == 0) {
        ++overlaps;
        continue;
      }
      if (mark == NULL) continue;
      /* 8 is the length of " thread " with both its spaces. */
      id = strtol(mark + 8, NULL, 10);
      if (thread == 0) thread = id;
      if (id != thread) ++other_threads;
      /* A line whose second word is not a number still counts as a call, but for neither board. */
      if (sscanf(line, "%15s %ld", call, &board) == 2) {
        if (board == 0) {
          if (first_of_0 < 0) first_of_0 = lines;
          last_of_0 = lines;
        }
        if (board == 1 && first_of_0 >= 0) ++board_1_inside;
      }
      ++lines;
    }
    fclose(trace);
    /* More than 2 * 16384 = 32768 calls must be there, so an empty or cut trace cannot pass the
       two checks for zero that follow. */
    CHECK(lines > 2 * (long)sizeof image, "only %ld calls traced", lines);
    CHECK(other_threads == 0, "%ld calls from another thread than the first", other_threads);
    CHECK(overlaps == 0, "%ld calls while another was inside the library", overlaps);
    /* The trace and on_event both give the kernel's thread id, so the two can be compared
       directly. */
    CHECK(thread == events[0].thread, "the calls came from thread %ld, the events on %ld", thread, events[0].thread);
    CHECK(board_1_inside > 0 && last_of_0 > first_of_0, "the boards were not written at once");
  }
  for (b = 0; b < 2; ++b) recorder_destroy(&events[b]);
}

/* What a sector holds, as the result says it. */
struct sector_state {
  long long sector;
  char state[32];
  /* -1 when the result gives no address for the sector. */
  long long address;
};

/* Returns the number of sectors read, at most `capacity`, or -1 when the result has no "sectors"
   array. An empty array gives 0. The objects must be flat, as the first closing brace ends each. */
static int result_sectors(const char* result, struct sector_state* states, int capacity) {
  const char* at = strstr(result, "\"sectors\":[");
  int count = 0;
  if (at == NULL) return -1;
  at += strlen("\"sectors\":[");
  while (*at == '{' && count < capacity) {
    const char* end = strchr(at, '}');
    char object[256];
    char address[32];
    size_t length;
    if (end == NULL) break;
    length = (size_t)(end - at + 1) < sizeof object - 1 ? (size_t)(end - at + 1) : sizeof object - 1;
    /* Each object is copied out by itself, so a key it lacks is not found in the objects behind
       it. */
    memcpy(object, at, length);
    object[length] = '\0';
    states[count].sector = json_number(object, "sector", -1);
    json_text(object, "state", states[count].state, sizeof states[count].state);
    json_text(object, "address", address, sizeof address);
    /* The address is hexadecimal text: "0x28000" gives 163840. */
    states[count].address = address[0] != '\0' ? strtoll(address, NULL, 16) : -1;
    ++count;
    at = end + 1;
    if (*at == ',') ++at;
  }
  return count;
}

/* Borrowed pointers, kept on the stack of the case that starts the thread; they stay valid because
   that case joins the thread before it frees the job. */
struct cancel_request {
  struct recorder* events;
  vorlin_job* job;
};

/* From a thread of its own, as a user's would: cancels once the write is
 * programming. */
static void* cancel_when_programming(void* argument) {
  struct cancel_request* c = argument;
  pthread_mutex_lock(&c->events->lock);
  while (!c->events->programming) pthread_cond_wait(&c->events->changed, &c->events->lock);
  /* Released before the cancel, so that on_event can take the lock again for the events still to
     come. */
  pthread_mutex_unlock(&c->events->lock);
  vorlin_job_cancel(c->job);
  return NULL;
}

/* A cancel during programming: the job ends stopped, and what the result
 * says each sector holds is what a read of the board gives. */
static void cancel_during_programming(vorlin_context* context) {
  /* The case covers 0x20000 to 0x3FFFF, two sectors numbered 2 and 3. An enum gives constants that
     C accepts as sizes of static arrays. */
  enum { Base = 0x20000, Size = 0x20000, Sector = 0x10000 };
  static unsigned char before[Size], image[Size], back[Size];
  struct sector_state states[8];
  struct cancel_request cancel;
  struct recorder events;
  pthread_t canceller;
  char request[1024];
  char* result = NULL;
  vorlin_job* job;
  int status, count, i, s;

  fill(before, sizeof before, 7, 1);
  write_file("before.bin", before, sizeof before);
  snprintf(request, sizeof request,
           "{\"op\":\"write\",\"boards\":[0],\"image\":\"%s/before.bin\",\"flash_start\":\"0x20000\",\"delay\":\"0\"}",
           work);
  status = finish(start(context, NULL, request), NULL);
  CHECK(status == VORLIN_OK, "writing what the flash holds before: %s", vorlin_last_error());

  /* A different pattern from `before`: the two agree in just 2 of every 256 bytes (the first at
     index 42, where both give 39), so neither content can pass for the other. */
  fill(image, sizeof image, 13, 5);
  write_file("cancelled.bin", image, sizeof image);
  recorder_init(&events);
  snprintf(request, sizeof request,
           "{\"op\":\"write\",\"boards\":[0],\"image\":\"%s/cancelled.bin\",\"flash_start\":\"0x20000\","
           "\"delay\":\"4\"}",
           work);
  job = start(context, &events, request);
  if (job == NULL) return;
  cancel.events = &events;
  cancel.job = job;
  pthread_create(&canceller, NULL, cancel_when_programming, &cancel);
  status = vorlin_job_wait(job, &result);
  /* Joined before the job is freed and the recorder destroyed, as the thread uses both. */
  pthread_join(canceller, NULL);
  CHECK(status == VORLIN_E_STOPPED, "cancelled write: %s (%s)", vorlin_status_name(status), vorlin_last_error());
  CHECK(result != NULL && strstr(result, "\"result\":\"stopped\"") != NULL, "%s", result);
  CHECK(result != NULL && strstr(result, "\"flash_state\":\"partial\"") != NULL, "%s", result);
  count = result != NULL ? result_sectors(result, states, 8) : -1;
  CHECK(count > 0, "no sectors in %s", result);
  vorlin_job_free(job);
  recorder_destroy(&events);

  snprintf(
      request, sizeof request,
      "{\"op\":\"read\",\"boards\":[0],\"start\":\"0x20000\",\"end\":\"0x3FFFF\",\"output\":\"%s/cancel-back.bin\","
      "\"delay\":\"0\"}",
      work);
  status = finish(start(context, NULL, request), NULL);
  CHECK(status == VORLIN_OK, "read after the cancel: %s", vorlin_last_error());
  CHECK(read_file("cancel-back.bin", back, sizeof back) == sizeof back, "no read-back");

  /* Runs over sectors 2 and 3 and works out, from what the result says of each, the bytes the
     read-back must show. */
  for (s = Base / Sector; s < (Base + Size) / Sector; ++s) {
    /* Index of the sector's first byte in the three arrays: sector 3 gives 0x30000 - 0x20000 =
       0x10000. */
    const size_t first = (size_t)(s * Sector - Base);
    /* A sector that the result does not mention is taken to hold what it held before the write. */
    const char* state = "as_before";
    long long up_to = -1;
    size_t a, wrong = 0;
    for (i = 0; i < count; ++i) {
      if (states[i].sector == s) {
        state = states[i].state;
        up_to = states[i].address;
      }
    }
    for (a = first; a < first + Sector; ++a) {
      unsigned char expected;
      if (strcmp(state, "written") == 0) {
        expected = image[a];
      } else if (strcmp(state, "erased") == 0) {
        expected = 0xFF;
      } else if (strcmp(state, "written_up_to") == 0) {
        /* The address given is the first one not written. With 0x28000, index 0x7FFF must hold the
           image's byte and index 0x8000 must read 0xFF, as erased flash does. */
        expected = (long long)(Base + a) < up_to ? image[a] : 0xFF;
      } else {
        expected = before[a];
      }
      if (back[a] != expected) ++wrong;
    }
    CHECK(wrong == 0, "sector %d is said to be %s (up to 0x%llX) but %lu bytes differ", s, state, up_to,
          (unsigned long)wrong);
  }
  /* The write engine stops between sectors: the one being programmed was
   * finished, the next never begun. */
  for (i = 0; i < count; ++i) {
    if (states[i].sector == Base / Sector) CHECK(strcmp(states[i].state, "written") == 0, "%s", result);
    if (states[i].sector == Base / Sector + 1) CHECK(strcmp(states[i].state, "as_before") == 0, "%s", result);
  }
  /* Freed last, since the checks above still print it; it stays usable although its job is already
     freed. */
  vorlin_string_free(result);
}

/* Freeing a context cancels its own jobs, not those of another context on
 * the same library; its jobs stay valid to wait for and free. */
static void context_free_cancels_its_jobs(vorlin_context* staying) {
  /* The delay keeps a blank check running far longer than the sleeps here, so it is a cancel that
     ends it and not its own completion. */
  const char* const request = "{\"op\":\"blank-check\",\"boards\":[%d],\"delay\":\"50\"}";
  vorlin_context* context = NULL;
  vorlin_job *going, *kept;
  char text[128];
  char* result = NULL;
  int status = vorlin_context_new(tracing_library, &context);
  CHECK(status == VORLIN_OK, "second context: %s", vorlin_last_error());
  if (context == NULL) return;
  snprintf(text, sizeof text, request, 1);
  going = start(context, NULL, text);
  snprintf(text, sizeof text, request, 0);
  kept = start(staying, NULL, text);
  if (going == NULL || kept == NULL) return;
  /* Lets both jobs get under way, so that the free meets a running job. */
  usleep(200 * 1000);
  vorlin_context_free(context);
  /* Asked without a wait in between: vorlin_context_free must not return before the context's jobs
     have ended. */
  CHECK(vorlin_job_ended(going) == 1, "a job outlived its context");
  status = vorlin_job_wait(going, &result);
  CHECK(status == VORLIN_E_STOPPED, "job of a freed context: %s (%s)", vorlin_status_name(status), result);
  vorlin_string_free(result);
  vorlin_job_free(going);
  /* Has to come before the job is freed, as it shows that the other context's job is still
     running. */
  CHECK(vorlin_job_ended(kept) == 0, "freeing a context ended another context's job");
  /* Freeing a job that runs cancels it. */
  vorlin_job_free(kept);
}

/* Freeing the last context of a library cancels what still runs. */
static void last_context_free_cancels_jobs(vorlin_context* context) {
  /* The context passed in has to be the last one on the library; it is freed here, and the caller
     must not use it again. */
  vorlin_job* job = start(context, NULL, "{\"op\":\"blank-check\",\"boards\":[1],\"delay\":\"50\"}");
  char* result = NULL;
  int status;
  usleep(100 * 1000);
  vorlin_context_free(context);
  /* Checked after the free, so the context is released even when the job did not start. */
  if (job == NULL) return;
  CHECK(vorlin_job_ended(job) == 1, "a job outlived its context");
  status = vorlin_job_wait(job, &result);
  CHECK(status == VORLIN_E_STOPPED, "job of a freed context: %s (%s)", vorlin_status_name(status), result);
  vorlin_string_free(result);
  vorlin_job_free(job);
}

/* Status 2 means that the test could not be set up, 1 that a check failed. The cases share one
   context and run in a fixed order, the one that frees it being the last. */
int main(int argc, char** argv) {
  vorlin_context* context = NULL;
  int status;
  if (argc != 4) {
    fprintf(stderr, "usage: api_test TRACING_LIBRARY TRACE_FILE WORK_FOLDER\n");
    return 2;
  }
  tracing_library = argv[1];
  trace_file = argv[2];
  work = argv[3];

  CHECK(vorlin_version() == VORLIN_VERSION, "library %d, header %d", vorlin_version(), VORLIN_VERSION);
  CHECK(strcmp(vorlin_status_name(VORLIN_E_BUSY), "busy") == 0, "%s", vorlin_status_name(VORLIN_E_BUSY));
  CHECK(strcmp(vorlin_status_name(12345), "unknown") == 0, "%s", vorlin_status_name(12345));
  /* The failed call has to leave `context` NULL, as the same variable then takes the real one. */
  status = vorlin_context_new("/nonexistent/libzendra.so", &context);
  CHECK(status == VORLIN_E_NO_BOARD && context == NULL, "a missing library: %s", vorlin_status_name(status));
  CHECK(strstr(vorlin_last_error(), "/nonexistent/libzendra.so") != NULL, "%s", vorlin_last_error());

  status = vorlin_context_new(tracing_library, &context);
  CHECK(status == VORLIN_OK, "context: %s", vorlin_last_error());
  if (context == NULL) return 1;

  /* Comes before any job has been started, so no earlier job can still be adding to the trace
     while its size is compared. */
  bad_requests_send_nothing(context);
  lists_the_boards(context);
  writes_with_events(context);
  second_job_on_a_board_is_busy(context);
  {
    /* Lives just for this case: it must be gone before last_context_free_cancels_jobs, which needs
       the other to be the last. */
    vorlin_context* second = NULL;
    status = vorlin_context_new(tracing_library, &second);
    CHECK(status == VORLIN_OK, "second context: %s", vorlin_last_error());
    if (second != NULL) {
      two_boards_at_once_on_one_thread(context, second);
      vorlin_context_free(second);
    }
  }
  cancel_during_programming(context);
  context_free_cancels_its_jobs(context);
  last_context_free_cancels_jobs(context);

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("api_test: every check held\n");
  return 0;
}
