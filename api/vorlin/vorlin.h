/* libvorlin: program and read the flash of FPGA boards from C.
 *
 * The library runs the jobs of the vorlin-flash command line that work on
 * boards (write, read, verify, erase, blank-check), on one board or several
 * at once, on the boards of one board-access library, with the same checks:
 * every board a job uses is locked against other processes, its name and
 * device ID are asked before any register traffic, bytes an erase would lose
 * are read twice and kept in a journal on disk until they are back, and a
 * journal left by an interrupted write keeps every change off that board
 * until it is recovered (vorlin-flash recover).
 *
 * Jobs are JSON requests; progress, log lines and each board's result come
 * back as JSON events, and a job's end as one JSON result. Their keys are
 * those of the command line's --json output; the JSON schema page
 * (docs/json-schema.md, installed with libvorlin-dev as
 * /usr/share/doc/libvorlin-dev/json-schema.md) lists every key of requests,
 * events and results.
 *
 * Threads: each board library in use has one board thread, the only thread
 * that calls into it. Every job of a context on that library runs on it,
 * several at once (boards interleaved by their waits), and every event
 * callback is made on it. All functions may be called from any thread, except where a
 * function says otherwise; vorlin_job_cancel also from a signal handler.
 *
 * Errors: a function returns VORLIN_OK (0) or a negative VORLIN_E_* status;
 * vorlin_last_error() then gives the message, one line, for the calling
 * thread. No C++ exception leaves the library.
 *
 * Strings the library returns through a char ** are allocated by it, UTF-8,
 * NUL-terminated, and freed with vorlin_string_free().
 *
 * Build against it with pkg-config:
 *   cc $(pkg-config --cflags vorlin) prog.c $(pkg-config --libs vorlin)
 */
#ifndef VORLIN_VORLIN_H
#define VORLIN_VORLIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* The interface's version: major * 10000 + minor * 100 + patch, as in the
 * header compiled against. vorlin_version() gives the library's. A program
 * built against 1.x runs with any library 1.y, y >= x. */
#define VORLIN_VERSION_MAJOR 1
#define VORLIN_VERSION_MINOR 0
#define VORLIN_VERSION_PATCH 0
#define VORLIN_VERSION 10000

/* Statuses. A job's status is its worst board's, in this order of
 * severity: no board, busy, file, flash and journal, stopped, usage,
 * internal. */
#define VORLIN_OK 0
/* The request cannot be done as asked: unknown key, bad value, a range
 * outside the file or the flash, a NULL argument. Nothing was sent to any
 * board. */
#define VORLIN_E_USAGE (-1)
/* A file could not be read or written (image, output, backup, journal,
 * log). */
#define VORLIN_E_FILE (-2)
/* The board library cannot be loaded or lacks a function, or the board does
 * not exist, does not answer or stopped answering. */
#define VORLIN_E_NO_BOARD (-3)
/* Another job of this context, or another process, holds the board; nothing
 * was sent to it. The request's "wait": true waits for it instead. */
#define VORLIN_E_BUSY (-4)
/* A journal of an interrupted write is pending for the board and the job
 * would erase or program it: recover it first (vorlin-flash recover). */
#define VORLIN_E_JOURNAL (-5)
/* The flash disagrees: differing bytes, unstable reads, an erase that did
 * not take. */
#define VORLIN_E_FLASH (-6)
/* vorlin_job_cancel ended the job (or freeing it, or its context); the
 * result says what the flash holds. */
#define VORLIN_E_STOPPED (-7)
/* An unexpected failure: out of memory, a bug. */
#define VORLIN_E_INTERNAL (-8)

/* A loaded board library with its board thread, as one part of a program
 * uses it. */
typedef struct vorlin_context vorlin_context;
/* A started job. */
typedef struct vorlin_job vorlin_job;

/* Receives a job's events, one JSON object each, on the context's board
 * thread, in the order they happen. event_json is valid only during the
 * call. The callback must return soon (the boards wait meanwhile) and must
 * not call back into its job: no vorlin_job_wait, vorlin_job_free or
 * vorlin_context_free from inside it (they return VORLIN_E_USAGE or do
 * nothing there); vorlin_job_cancel and vorlin_job_start are allowed.
 * Events:
 *   {"event":"progress","board":0,"phase":"program","done":1200,"total":65536,"sector":2}
 *     phase: "lock_wait", "identify", "plan", "backup_read", "erase",
 *     "program", "verify", "restore", "read", "probe"; done and total in
 *     the phase's unit (sectors for "erase", probes for "probe", else
 *     bytes), done never past total; "sector" only when the phase works
 *     on one.
 *   {"event":"log","board":0,"text":"..."}
 *     a note or warning, one line; board -1 for the job as a whole.
 *   {"event":"result","board":0,...}
 *     one board's result object as soon as that board ended (the same
 *     object as in vorlin_job_wait's "boards"), while others may run on. */
typedef void (*vorlin_event_fn)(void* user, const char* event_json);

/* The library's interface version (VORLIN_VERSION of the library itself). */
int vorlin_version(void);

/* "ok", "usage", "file", "no_board", "busy", "journal", "flash", "stopped",
 * "internal" for the statuses above; "unknown" for any other number. A
 * static string. */
const char* vorlin_status_name(int status);

/* The message of the last call on this thread that returned a negative
 * status (and, after a failed vorlin_job_wait, the job's own message), one
 * line; "" when there was none. Valid until the next call of this library
 * on this thread. */
const char* vorlin_last_error(void);

/* Loads the board-access library and starts its board thread.
 * library_path: the library's file; NULL: the one $ZENDRA_LIBRARY names,
 * else libzendra.so from the system's library path. Loading calls nothing
 * in it. Contexts of one process on the same library file share its board
 * thread (and its jobs' numbers and boards), so the library is never called
 * from two threads at once. On success *out is the context (free it with
 * vorlin_context_free); VORLIN_E_NO_BOARD when the library cannot be loaded
 * or lacks one of its functions (the message names what). */
int vorlin_context_new(const char* library_path, vorlin_context** out);

/* Cancels every job started through the context that has not ended, waits
 * for each to reach its safe point and end, and, with the last context on
 * the library, ends its board thread and unloads it. The context's jobs stay
 * valid for vorlin_job_wait and must still be freed. NULL: nothing. Not
 * from an event callback (there it does nothing). */
void vorlin_context_free(vorlin_context* context);

/* The boards the library reports, without opening any for work (no lock,
 * no register traffic: each board's name and device ID calls), made on the
 * board thread between other jobs' calls:
 *   {"boards":[{"index":0,"name":"Simulated Board 0","device_id":"0x5A7100"},...]}
 * a board whose name call failed has "name_error" (the call's result) in
 * place of "name".
 * On success *out_json is the compact JSON text (free it with
 * vorlin_string_free). */
int vorlin_boards_json(vorlin_context* context, char** out_json);

/* Starts a job and returns at once. request_json is one JSON object: "op"
 * (the command's name: "write", "read", "verify", "erase", "blank-check"),
 * "boards" (a list of indices, run at once each with its own result; an
 * index alone; or text as the command line's --board takes it: "0-3",
 * "all"; left out: board 0), and each other option of the command line's
 * command with '-' written '_', for example
 *   {"op":"write","boards":[0],"image":"top.hex","flash_start":"0x20000"}
 *   {"op":"read","boards":[1],"output":"board1.bin","wait":true}
 *   {"op":"read","boards":"all","output":"board{board}.bin"}
 * Numbers are JSON numbers or text as the command line takes them
 * ("0x20000"); switches are true or false; relative paths are taken against
 * the current folder when the job is started. "wait": true waits for a
 * board another job or process holds instead of ending with VORLIN_E_BUSY;
 * the wait for another job of the context holds up nothing else, the wait
 * for another process holds up the context's other jobs until it ends (run
 * such a job in a context of its own to keep the others going).
 *
 * A request that cannot be read (not JSON, an unknown key, a key the
 * operation does not take, a bad value) returns VORLIN_E_USAGE with the
 * message naming the key, and nothing is sent to any board. Otherwise *out
 * is the job (free it with vorlin_job_free) and the job runs on the board
 * thread; a job that is then refused (a board that does not exist, one in
 * use by another job: "board 0 is in use by job 3") ends at once with that
 * status, see vorlin_job_wait.
 *
 * on_event (may be NULL) receives the job's events with `user`, see
 * vorlin_event_fn. */
int vorlin_job_start(vorlin_context* context, const char* request_json, vorlin_event_fn on_event, void* user,
                     vorlin_job** out);

/* The job's number in its context, from 1: "in use by job N" names it. 0
 * for NULL. */
long long vorlin_job_id(const vorlin_job* job);

/* Asks the job to stop and returns at once; the job ends at its next safe
 * point: a write finishes the sector it has begun (erase, program, put back,
 * verify) and stops before the next; an erase stops between sectors; a read,
 * verify or blank-check after the byte it is at; a job waiting for a board
 * at once. Its result then says what the flash holds ("flash_state"
 * "partial" with the state of each sector it touched). Only a store to the job's lock-free flag: safe
 * from any thread and from a signal handler. Cancelling a job that has
 * ended changes nothing. VORLIN_E_USAGE for NULL (without setting
 * vorlin_last_error, which a signal handler must not touch). */
int vorlin_job_cancel(vorlin_job* job);

/* 1 when the job has ended (vorlin_job_wait returns at once), 0 while it
 * runs or waits; VORLIN_E_USAGE for NULL. Never blocks. */
int vorlin_job_ended(const vorlin_job* job);

/* Blocks until the job has ended and returns its status: VORLIN_OK when
 * every board ended done (or planned, or unchanged), else the worst board's
 * status, or the status of the job's refusal; vorlin_last_error() then
 * gives its message. out_json (may be NULL) receives the result, compact
 * JSON text (free it with vorlin_string_free):
 *   {"schema_version":1,
 *    "boards":[{"board":0,"name":"...","device_id":"0x5A7100",
 *               "result":"stopped","ok":false,"error":"...","error_kind":"stopped",
 *               "flash_state":"partial",
 *               "sectors":[{"sector":2,"state":"written"},{"sector":3,"state":"as_before"}],
 *               ...},...],
 *    "error":{"kind":"stopped","message":"1 of 1 board not done: board 0 (stopped)"}}
 * "error" only when not every board is done; a job refused as a whole (no
 * board touched) has "boards":[] and, say,
 * "error":{"kind":"busy","message":"board 0 is in use by job 3"}. May be
 * called again, from any thread but the board thread: an event callback
 * gets VORLIN_E_USAGE. */
int vorlin_job_wait(vorlin_job* job, char** out_json);

/* Frees the job. One that has not ended is cancelled first and waited for,
 * so no event of it comes after this returns (from an event callback it is
 * cancelled and no further event of it is delivered). NULL: nothing. */
void vorlin_job_free(vorlin_job* job);

/* Frees a string the library returned. NULL: nothing. */
void vorlin_string_free(char* string);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_VORLIN_H */
