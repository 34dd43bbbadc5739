// SPDX-License-Identifier: BSD-2-Clause
// A C++17 user of the installed library, through the convenience header.
#include <vornutil.hpp>

#include <cstdio>
#include <unistd.h>

int main()
{
    auto pid_file = vornutil::pid_file::write("consumer-cxx");
    if (!pid_file || access(pid_file.path(), F_OK) != 0)
        return 1;
    std::printf("C++ consumer: ok\n");
    return 0;
}
