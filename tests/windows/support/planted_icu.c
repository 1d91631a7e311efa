/* A stand-in icu.dll, put beside the tests' program, where a plain search for the library would look
   first: the program must take ICU from the system folder only, so this one is never loaded. Loaded by
   its path, it answers every name with "planted.example". */
#include <stdint.h>
#include <string.h>

static int processor;

__declspec(dllexport) void* uidna_openUTS46(uint32_t options, int* status) {
  (void)options;
  *status = 0;
  return &processor;
}

static int32_t answer(char* dest, int32_t capacity, int* status) {
  static const char planted[] = "planted.example";
  int32_t length = (int32_t)(sizeof planted - 1);
  if (capacity < length) {
    *status = 15; /* buffer overflow */
    return length;
  }
  memcpy(dest, planted, (size_t)length);
  return length;
}

__declspec(dllexport) int32_t uidna_nameToASCII_UTF8(const void* idna, const char* name, int32_t length,
                                                     char* dest, int32_t capacity, void* info, int* status) {
  (void)idna, (void)name, (void)length, (void)info;
  return answer(dest, capacity, status);
}

__declspec(dllexport) int32_t uidna_nameToUnicodeUTF8(const void* idna, const char* name, int32_t length,
                                                      char* dest, int32_t capacity, void* info, int* status) {
  (void)idna, (void)name, (void)length, (void)info;
  return answer(dest, capacity, status);
}
