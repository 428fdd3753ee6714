#pragma once
// A program's folder of its own, as a technician lays it out: the program and the drop-in bridge
// library copied in, and the library's plates file beside them, whose EEPROM cells 16 tell what
// a reset wrote. The library reads the file from its own folder, so each folder has plates of
// its own and cases can run side by side.
#include "support/TempFolder.h"
#include "virtual/VirtualBridgePlateDescription.h"
#include "virtual/dropin/DropInPlates.h"

#include <filesystem>
#include <string>
#include <vector>

namespace reflash::test {

// EEPROM cell 16 of each plate of a plates file, as the library keeps it there.
inline std::vector<int> Cells16(const std::filesystem::path& platesFile) {
    std::vector<int> cells;
    for (const auto& plate : ParseVirtualBridgePlates(ReadBytes(platesFile)))
        cells.push_back(plate.eeprom[plate_eeprom::kResetCell]);
    return cells;
}

class DropInFolder {
public:
    // Copies `file` in under `name`.
    void Put(const std::filesystem::path& file, const std::string& name) const {
        std::filesystem::copy_file(file, Path(name));
    }

    std::filesystem::path Path(const std::string& name) const { return folder_ / name; }
    // The folder as the program holds it, ending with the path separator.
    std::string Folder() const { return folder_.Folder(); }

    std::filesystem::path PlatesFile() const { return folder_ / DropInPlates::kFileName; }
    std::string Plates() const { return ReadBytes(PlatesFile()); }
    void WritePlates(const std::string& plates) const { WriteBytes(PlatesFile(), plates); }
    std::vector<int> Cells16() const { return test::Cells16(PlatesFile()); }
    // The first plate's, -1 when the file has none.
    int Cell16() const {
        const std::vector<int> cells = Cells16();
        return cells.empty() ? -1 : cells.front();
    }

private:
    TempFolder folder_;
};

} // namespace reflash::test
