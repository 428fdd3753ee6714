/*
 * Swaps the descriptor beneath stderr for a file while an object lives; Take puts the old one back
 * before it reads the file, so later output is not captured.
 */
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace reflash::test {

// Standard error sent to a file for the lifetime of the object.
class CapturedStderr {
public:
    CapturedStderr() : path_(::testing::TempDir() + "reflash_captured_stderr.txt") {
        std::fflush(stderr);
        saved_ = dup(fileno(stderr));
        std::FILE* file = std::fopen(path_.c_str(), "w");
        dup2(fileno(file), fileno(stderr));
        std::fclose(file);
    }
    ~CapturedStderr() { Restore(); }

    std::string Take() {
        Restore();
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // saved_ drops to -1 once stderr is back, so the destructor's call after Take does nothing.
    void Restore() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, fileno(stderr));
        close(saved_);
        saved_ = -1;
    }

    std::string path_;
    int saved_ = -1;
};

} // namespace reflash::test
