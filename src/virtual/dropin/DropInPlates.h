#pragma once
#include "platform/Clock.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/dropin/PlateLock.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace reflash {

// The plates of the drop-in D2XX library: read from a plates file, played by VirtualBridgePlate
// devices on a VirtualBridgeBus, and what the host writes into their EEPROMs written back to
// the file, so that the next run sees it.
//
// The file is in the text format of VirtualBridgePlateDescription (ParseVirtualBridgePlates):
// one [plate] section per device, in the order the library lists them.
//
// - No file: one plate, an FT-X bridge with a plate of card type 88 and a 48 x 48 matrix.
//   The file is created at the first EEPROM write.
// - A file that describes no plate (empty, or only comments): reported through `report` (and
//   kept in Problems()); the library offers no plate.
// - A file that cannot be used (unreadable, larger than kMaxFileSize, a line that does not
//   parse, more than kMaxPlates plates, a plate the bus refuses): each problem is reported
//   through `report` (and kept in Problems()), the library offers no plate, and the file is
//   never written, so that what the user wrote stays as it was.
// - interrupt_at_frame: when a plate has received that many frames, `interrupt` is called once
//   (the library sends the program Ctrl+C).
// - Write-back: after every frame that writes the EEPROM (command 11) and changed it, the whole
//   file is written anew: the plates as they now stand (WriteVirtualBridgePlates: every field,
//   the EEPROM as 16 lines of 16 bytes). It goes to "<file>.tmp" first, which then replaces the
//   file in one rename, so that a run cut short never leaves half a file. Comments of the
//   user's file are not kept. A failed write is reported and the run goes on.
//
// - One program per plate: the maker's library opens a device for one process only, and so do
//   Open and Close here, with a PlateLock per plate, keyed by its place in the file (0 for the
//   first [plate]), on the lock file "<file>.lock" (LockPath()). Open of a plate that another
//   process holds gives FT_DEVICE_NOT_OPENED (3) and leaves the bus alone; the lock goes with
//   the plate's last handle (Close, or the end of the process). The lock file stays behind,
//   empty. When it cannot be used (a read-only folder), that is reported once and plates open
//   as if no other process were there.
//
// Thread safety: as the bus; the write-back runs on the thread of the library call that wrote
// the EEPROM, with the bus's lock held.
class DropInPlates {
public:
    static constexpr const char* kFileName = "virtual-plates.txt";
    static constexpr size_t kMaxFileSize = size_t{1} << 20;
    static constexpr size_t kMaxPlates = 32;

    using Report = std::function<void(const std::string& line)>;
    // Interrupts the program as Ctrl+C does (or with the plate's interrupt_signal); called for
    // a plate's interrupt_at_frame.
    using Interrupt = std::function<void(const std::string& signal)>;

    // `path`: the plates file. `clock`: the bus's time (the system clock in the library).
    DropInPlates(std::string path, Clock& clock, Report report = {}, Interrupt interrupt = {});
    ~DropInPlates();
    DropInPlates(const DropInPlates&) = delete;
    DropInPlates& operator=(const DropInPlates&) = delete;

    VirtualBridgeBus& Bus() { return *bus_; }
    const std::string& Path() const { return path_; }
    std::string LockPath() const { return path_ + ".lock"; }
    // The plates in device order.
    const std::vector<std::shared_ptr<VirtualBridgePlate>>& Plates() const { return plates_; }
    // Whether EEPROM writes reach the file.
    bool Persistent() const { return persistent_; }
    // What was reported so far, one line each ("<path>: line 3: ...").
    std::vector<std::string> Problems() const;

    // Called before each device search: plugs back in the plates that are off the bus and whose
    // description asks for it (replug_at_next_search).
    void BeforeSearch();

    // FT_Open and FT_Close on the bus, holding the plate for this process while it has a handle.
    FtStatus Open(int index, FtHandle* handle);
    FtStatus Close(FtHandle handle);

private:
    void Load();
    std::vector<int> devices_; // the bus's device number of each plate
    void Problem(const std::string& text);
    void OnFrame(const VirtualBridgePlateFrame& frame);
    void CountFrame(size_t plate);
    bool Save();
    // The plate behind a library index: the index-th plate attached now.
    std::optional<size_t> PlateAtIndex(int index) const;

    std::string path_;
    Report report_;
    Interrupt interrupt_;
    std::vector<uint64_t> frames_; // frames each plate has received
    std::unique_ptr<VirtualBridgeBus> bus_;
    std::vector<std::shared_ptr<VirtualBridgePlate>> plates_;
    bool persistent_ = false;

    mutable std::mutex problemsMutex_;
    std::vector<std::string> problems_;
    std::mutex saveMutex_;
    // The EEPROMs as last written to the file (or read from it).
    std::vector<VirtualBridgePlateDescription::Eeprom> saved_;

    struct Held {
        std::unique_ptr<PlateLock> lock; // null when the lock file could not be used
        size_t handles = 0;              // a dead handle (after an unplug) counts until closed
    };
    std::mutex openMutex_; // taken before the bus's lock, never inside it
    std::map<size_t, Held> held_;
    std::map<FtHandle, size_t> handlePlates_;
    bool lockProblemReported_ = false;
};

} // namespace reflash
