#pragma once
// What the fuzzers share: a reader over the input bytes, the check that stops a run on a broken
// invariant, and a shell that keeps counts instead of texts, so that memory stays flat however
// many inputs run in one process.
#include "platform/Shell.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace reflash::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort(); // libFuzzer takes the abort for a finding and keeps the input
}

#define FUZZ_CHECK(condition)                                                                      \
    ((condition) ? (void)0 : ::reflash::fuzz::Fail(__FILE__, __LINE__, #condition))

// The input, read front to back. Reads past the end give the fallback (or fewer bytes), so any
// input is a valid one.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    std::size_t Left() const { return size_ - pos_; }

    uint8_t Byte(uint8_t fallback = 0) { return Empty() ? fallback : data_[pos_++]; }
    // Little-endian.
    uint16_t U16() {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | Byte() << 8);
    }
    uint32_t U32() {
        const uint32_t low = U16();
        return low | static_cast<uint32_t>(U16()) << 16;
    }
    // At most n bytes.
    std::vector<uint8_t> Take(std::size_t n) {
        n = std::min(n, Left());
        std::vector<uint8_t> bytes(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return bytes;
    }
    std::vector<uint8_t> Rest() { return Take(Left()); }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A shell for fuzzing: nothing waits, questions are cancelled, texts are only counted.
class CountingShell final : public Shell {
public:
    void ProcessMessages() override { ++pumps; }
    void ErrorBox(const std::string&, const std::string&) override { ++errorBoxes; }
    Answer AskYesNoCancel(const std::string&, const std::string&) override {
        ++questions;
        return Answer::Cancel;
    }
    void DebugOutput(const std::string&) override { ++debugLines; }

    std::atomic<uint64_t> pumps{0};
    std::atomic<int> errorBoxes{0};
    std::atomic<int> questions{0};
    std::atomic<uint64_t> debugLines{0};
};

} // namespace reflash::fuzz
