// Entry point of the umockdev suite: runs the suite under umockdev's preload library, re-executing
// itself through umockdev-wrapper when started without it.
#include "umockdev_bed.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    if (!UmockdevBed::available()) {
        std::vector<char*> args;
        args.push_back(const_cast<char*>("umockdev-wrapper"));
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("umockdev-wrapper", args.data());
        perror("umockdev-wrapper");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
