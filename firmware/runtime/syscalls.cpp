// Hooks through which the C library reaches the board.
//
// Only the heap break does real work: malloc and free draw on the RAM above the mode
// stacks. The file hooks are stubs: the console is driven by rprintf and put_char, never
// through the library's streams.
#include <reent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {

// Start of the heap (equal to Top_Stack) and the end of on-chip RAM, from the linker.
extern char end[];
extern char __ram_end__[];

// The current break; null until the first request.
static char* heap_ptr = nullptr;

// Bytes at the very top of RAM that the heap never takes.
constexpr std::uintptr_t kHeapReserve = 32;

_ssize_t _read_r(struct _reent*, int, void*, size_t) { return 0; }

_ssize_t _write_r(struct _reent*, int, const void*, size_t len) {
  return static_cast<_ssize_t>(len);
}

int _close_r(struct _reent*, int) { return 0; }

_off_t _lseek_r(struct _reent*, int, _off_t, int) { return 0; }

int _fstat_r(struct _reent*, int, struct stat* st) {
  st->st_mode = S_IFCHR;
  return 0;
}

int isatty(int) { return 1; }

// Moves the break by `nbytes` and returns the old break. A request that would take the
// break past the end of RAM (keeping the last kHeapReserve bytes free) or below the
// start of the heap is refused: the break stays, errno is ENOMEM and the result is
// (void*)-1, so malloc fails cleanly instead of handing out memory that is not there.
void* _sbrk_r(struct _reent*, ptrdiff_t nbytes) {
  if (heap_ptr == nullptr) heap_ptr = end;
  char* const base = heap_ptr;
  const std::uintptr_t current = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t heap_start = reinterpret_cast<std::uintptr_t>(end);
  const std::uintptr_t heap_limit = reinterpret_cast<std::uintptr_t>(__ram_end__) - kHeapReserve;
  const bool too_far_up = nbytes > 0 && static_cast<std::uintptr_t>(nbytes) > heap_limit - current;
  const bool too_far_down =
      nbytes < 0 && 0u - static_cast<std::uintptr_t>(nbytes) > current - heap_start;
  if (too_far_up || too_far_down) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  heap_ptr = base + nbytes;
  return base;
}

}  // extern "C"
