#pragma once
// What the driver-plate connection tests share: a virtual clock, a recording shell and virtual
// driver plates installed as the ports, the modules at their start-up state, and helpers to
// describe plates and read back what they saw.
#include "app/globales.h"
#include "driverplate/DriverPlateDiscovery.h"
#include "driverplate/HPCounter64.h"
#include "driverplate/Quill.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "support/Bytes.h"
#include "virtual/VirtualClock.h"
#include "virtual/VirtualDriverPlate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace reflash::test {

using CallKind = VirtualDriverPlateCall::Kind;

class QuillFixture : public ::testing::Test {
protected:
    QuillFixture() {
        globales::Start("/nowhere/reflash");
        DriverPlateDiscovery::Start();
        HPCounter64::Start();
        Quill::Start();
    }
    ~QuillFixture() override {
        Quill::Stop();
        HPCounter64::Stop();
        globales::Stop();
    }

    // A driver plate of `type` with `columnBlocks` blocks of 64 columns.
    static VirtualDriverPlate Plate(uint8_t type, uint8_t columnBlocks = 1) {
        VirtualDriverPlate plate = VirtualDriverPlate::OfType(type);
        plate.eeprom[1] = columnBlocks;
        return plate;
    }

    // Opens both pipes of plate `plate` into the connection, as a successful open leaves it.
    void OpenPipes(TQuill& quill, int plate = 0) {
        const std::string path = host.Plate(plate).path;
        quill.Pipe0 = host.OpenPath(path + "\\PIPE0", false);
        quill.Pipe1 = host.OpenPath(path + "\\PIPE1", false);
        ASSERT_NE(quill.Pipe0, DriverPlateHost::kInvalidHandle);
        ASSERT_NE(quill.Pipe1, DriverPlateHost::kInvalidHandle);
    }

    // The lengths asked by the reads on `pipe` (0 or 1) so far.
    std::vector<uint32_t> ReadLengths(int pipe) const {
        std::vector<uint32_t> lengths;
        for (const VirtualDriverPlateCall& call : host.Calls(CallKind::Read))
            if (call.pipe == pipe)
                lengths.push_back(call.length);
        return lengths;
    }

    // One image of `cells` in the box rows rowMin..rowMax, columns colMin..colMax.
    static VirtualPlateImage Image(uint16_t number, uint8_t rowMin, uint8_t rowMax, uint8_t colMin,
                                   uint8_t colMax, Bytes cells, uint16_t departImage = 0) {
        VirtualPlateImage image;
        image.number = number;
        image.rowMin = rowMin;
        image.rowMax = rowMax;
        image.colMin = colMin;
        image.colMax = colMax;
        image.cells = std::move(cells);
        image.departImage = departImage;
        return image;
    }

    // Successful opens and closes that `plates` saw: equal when every handle went back once.
    static std::size_t SuccessfulOpens(const VirtualDriverPlateHost& plates) {
        std::size_t count = 0;
        for (const VirtualDriverPlateCall& call : plates.Calls(CallKind::Open))
            count += call.ok;
        return count;
    }
    static std::size_t Closes(const VirtualDriverPlateHost& plates) {
        return plates.Calls(CallKind::Close).size();
    }

    // Waits (in real time, as long as a slow machine needs) until `done` holds; false if it
    // never does. Only for a condition that another thread brings about, never for a timing.
    template <typename Done> static bool WaitUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    int CountLines(const std::string& text) const {
        const std::vector<std::string> lines = shell.DebugLines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }

    VirtualClock clock;
    RecordingShell shell;
    VirtualDriverPlateHost host;
    ScopedPorts ports{Ports{&clock, &shell, nullptr, &host}};
};

} // namespace reflash::test
