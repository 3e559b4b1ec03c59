#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "memory/physicalmemory.h"

using namespace korvel;

namespace {

// MemTotal of /proc/meminfo in bytes (it is given in kB), or 0 where there is no such file.
double memTotalBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemTotal:", 0) == 0) {
      std::istringstream fields(line.substr(9));
      double kilobytes = 0;
      fields >> kilobytes;
      return kilobytes * 1024;
    }
  }
  return 0;
}

TEST(PhysicalMemory, IsReportedAndAgreesWithTheKernel) {
  const double bytes = physicalMemoryBytes();
  ASSERT_GT(bytes, 64.0 * 1024 * 1024);
  const double kernel = memTotalBytes();
  if (kernel == 0) GTEST_SKIP() << "no /proc/meminfo to compare with";
  // MemTotal leaves out the memory the kernel reserves for itself at boot, a few percent.
  EXPECT_GE(bytes, kernel);
  EXPECT_LE(bytes, kernel * 1.1);
}

}  // namespace
