/* A board library that lacks PIO_In32, to show the program refuses it. */
#include <stdint.h>

int32_t BRD_GetHighestBoardIndex(void) { return 0; }
uint32_t BRD_GetNameA(int64_t board, uint32_t capacity, char* buffer, uint32_t* length) {
  (void)board, (void)capacity, (void)buffer;
  *length = 0;
  return 0;
}
uint32_t BRD_GetDeviceID(int64_t board, uint32_t* id) {
  (void)board;
  *id = 0;
  return 0;
}
uint32_t PIO_Out32(int64_t board, uint32_t offset, uint32_t value) {
  (void)board, (void)offset, (void)value;
  return 0;
}
