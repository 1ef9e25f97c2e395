/* The board-access library's C interface: five functions, resolved by name
 * when the program starts. Any library exporting these five with this
 * behaviour will do; libzendra-sim.so is the simulated one. */
#ifndef VORLIN_ZENDRA_H
#define VORLIN_ZENDRA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Highest valid board number; boards are 0..result; negative: no board. */
int32_t BRD_GetHighestBoardIndex(void);

/* Copies the board's name into buffer (capacity bytes) and stores its length
 * in *length (preset to the capacity by the caller). 0 on success, else an
 * error code. */
uint32_t BRD_GetNameA(int64_t board, uint32_t capacity, char* buffer, uint32_t* length);

/* Stores the board's device ID in *id. 0 on success, else an error code. */
uint32_t BRD_GetDeviceID(int64_t board, uint32_t* id);

/* Writes value to the board register at offset. 0 on success, else an error
 * code. */
uint32_t PIO_Out32(int64_t board, uint32_t offset, uint32_t value);

/* Reads the board register at offset. */
uint32_t PIO_In32(int64_t board, uint32_t offset);

#ifdef __cplusplus
}
#endif

/* Function pointer types, for the loader. */
typedef int32_t (*BRD_GetHighestBoardIndex_fn)(void);
typedef uint32_t (*BRD_GetNameA_fn)(int64_t, uint32_t, char*, uint32_t*);
typedef uint32_t (*BRD_GetDeviceID_fn)(int64_t, uint32_t*);
typedef uint32_t (*PIO_Out32_fn)(int64_t, uint32_t, uint32_t);
typedef uint32_t (*PIO_In32_fn)(int64_t, uint32_t);

#endif
