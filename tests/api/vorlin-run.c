/* Runs one job through libvorlin and prints its result object: what a
 * program of the library's users gets, for tests to hold against the
 * command line's --json for the same job. Usage: vorlin-run REQUEST_JSON;
 * exits 0 when the job ended done, 1 when it did not, 2 when it could not
 * start. */
#include <stdio.h>

#include "vorlin/vorlin.h"

int main(int argc, char** argv) {
  vorlin_context* context = NULL;
  vorlin_job* job = NULL;
  char* result = NULL;
  int status;
  if (argc != 2) {
    fprintf(stderr, "usage: vorlin-run REQUEST_JSON\n");
    return 2;
  }
  status = vorlin_context_new(NULL, &context);
  if (status != VORLIN_OK) {
    fprintf(stderr, "%s: %s\n", vorlin_status_name(status), vorlin_last_error());
    return 2;
  }
  status = vorlin_job_start(context, argv[1], NULL, NULL, &job);
  if (status != VORLIN_OK) {
    fprintf(stderr, "%s: %s\n", vorlin_status_name(status), vorlin_last_error());
    vorlin_context_free(context);
    return 2;
  }
  status = vorlin_job_wait(job, &result);
  if (result != NULL) printf("%s\n", result);
  vorlin_string_free(result);
  vorlin_job_free(job);
  vorlin_context_free(context);
  return status == VORLIN_OK ? 0 : 1;
}
