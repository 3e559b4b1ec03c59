#include "memory/physicalmemory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace korvel {

double physicalMemoryBytes() {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) return static_cast<double>(status.ullTotalPhys);
  return 0;
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // The product is taken in doubles: pages times page size overflows a 32-bit long.
  if (pages > 0 && pageSize > 0) return static_cast<double>(pages) * static_cast<double>(pageSize);
  return 0;
#else
  return 0;
#endif
}

}  // namespace korvel
