/* write_image: writes an image file (raw, Intel HEX, S-records or a
 * bitstream) to board 0 through libvorlin, with a progress line on stderr.
 * Ctrl+C cancels: the write ends at its next safe point and says what the
 * flash then holds.
 *
 *   write_image IMAGE [FLASH_START]
 *
 * Built against the installed library:
 *   cc $(pkg-config --cflags vorlin) write_image.c $(pkg-config --libs vorlin) -o write_image
 * Try it on the simulated board:
 *   ZENDRA_LIBRARY=/usr/lib/x86_64-linux-gnu/vorlin/libzendra-sim.so ./write_image top.bin
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vorlin/vorlin.h>

/* The job Ctrl+C cancels; set once it has started. */
static vorlin_job* volatile running_job;

static void on_interrupt(int signal_number) {
  vorlin_job* job = running_job;
  (void)signal_number;
  /* Only a store to the job's flag: what a signal handler may do. */
  if (job != NULL) vorlin_job_cancel(job);
}

/* Appends text to out as a JSON string (quotes, backslashes and control
 * characters escaped); returns 0 when it does not fit. */
static int json_string(char* out, size_t size, const char* text) {
  size_t at = strlen(out);
  const unsigned char* c;
  if (at + 1 >= size) return 0;
  out[at++] = '"';
  for (c = (const unsigned char*)text; *c != '\0'; ++c) {
    if (at + 7 >= size) return 0;
    if (*c == '"' || *c == '\\') {
      out[at++] = '\\';
      out[at++] = (char)*c;
    } else if (*c < 0x20) {
      at += (size_t)sprintf(out + at, "\\u%04x", *c);
    } else {
      out[at++] = (char)*c;
    }
  }
  out[at++] = '"';
  out[at] = '\0';
  return 1;
}

/* The text of "key":"value" in a flat JSON object, escapes left as they are. */
static void json_text(const char* json, const char* key, char* out, size_t size) {
  char pattern[64];
  const char* at;
  size_t n = 0;
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  out[0] = '\0';
  at = strstr(json, pattern);
  if (at == NULL) return;
  for (at += strlen(pattern); *at != '\0' && *at != '"' && n + 1 < size; ++at) {
    if (*at == '\\' && at[1] != '\0') ++at;
    out[n++] = *at;
  }
  out[n] = '\0';
}

/* The number of "key":N in a flat JSON object; -1 when absent. */
static long long json_number(const char* json, const char* key) {
  char pattern[64];
  const char* at;
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  at = strstr(json, pattern);
  return at != NULL ? strtoll(at + strlen(pattern), NULL, 10) : -1;
}

static int progress_shown;

static void on_event(void* user, const char* event_json) {
  char kind[32];
  (void)user;
  json_text(event_json, "event", kind, sizeof kind);
  if (strcmp(kind, "progress") == 0) {
    char phase[32];
    const long long done = json_number(event_json, "done");
    const long long total = json_number(event_json, "total");
    json_text(event_json, "phase", phase, sizeof phase);
    fprintf(stderr, "\r%-12s %lld of %lld (%lld %%)   ", phase, done, total, total > 0 ? done * 100 / total : 0);
    progress_shown = 1;
  } else if (strcmp(kind, "log") == 0) {
    char text[1024];
    json_text(event_json, "text", text, sizeof text);
    fprintf(stderr, "%s%s\n", progress_shown ? "\n" : "", text);
    progress_shown = 0;
  }
}

int main(int argc, char** argv) {
  vorlin_context* context = NULL;
  vorlin_job* job = NULL;
  char request[8192] = "{\"op\":\"write\",\"boards\":[0],\"image\":";
  char* result = NULL;
  struct sigaction interrupt;
  int status;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s IMAGE [FLASH_START]\n", argv[0]);
    return 2;
  }
  if (!json_string(request, sizeof request, argv[1])) {
    fprintf(stderr, "%s: the image's name is too long\n", argv[0]);
    return 2;
  }
  if (argc == 3) {
    strcat(request, ",\"flash_start\":");
    if (!json_string(request, sizeof request, argv[2])) return 2;
  }
  strcat(request, "}");

  /* NULL: the board library $ZENDRA_LIBRARY names, else libzendra.so. */
  status = vorlin_context_new(NULL, &context);
  if (status != VORLIN_OK) {
    fprintf(stderr, "%s: %s\n", argv[0], vorlin_last_error());
    return 3;
  }
  status = vorlin_job_start(context, request, on_event, NULL, &job);
  if (status != VORLIN_OK) {
    fprintf(stderr, "%s: %s\n", argv[0], vorlin_last_error());
    vorlin_context_free(context);
    return 2;
  }
  running_job = job;
  memset(&interrupt, 0, sizeof interrupt);
  interrupt.sa_handler = on_interrupt;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, NULL);

  status = vorlin_job_wait(job, &result);
  if (progress_shown) fputc('\n', stderr);
  if (status == VORLIN_OK) {
    fprintf(stderr, "done\n");
  } else {
    fprintf(stderr, "%s: %s\n", vorlin_status_name(status), vorlin_last_error());
  }
  /* The whole result, for a script to read. */
  if (result != NULL) printf("%s\n", result);

  signal(SIGINT, SIG_DFL);
  running_job = NULL;
  vorlin_string_free(result);
  vorlin_job_free(job);
  vorlin_context_free(context);
  return status == VORLIN_OK ? 0 : status == VORLIN_E_STOPPED ? 130 : 1;
}
