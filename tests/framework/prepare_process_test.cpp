#include "framework/http_server.h"

#include "framework/limits.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

/// The size of the process's descriptor table, as the kernel reports it.
long descriptorTable() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("FDSize:", 0) == 0) {
            return std::stol(line.substr(7));
        }
    }
    return 0;
}

// Grown later, with the workers running, each doubling of the table stalls every thread that
// takes a descriptor: it is grown once, before them.
TEST(PrepareProcessTest, TheDescriptorTableIsSizedForABurstBeforeAnyWorkerRuns) {
    HTTPServer::prepare_process();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const auto wanted = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, kDescriptorTable));
    EXPECT_GE(descriptorTable(), wanted);
}

} // namespace
