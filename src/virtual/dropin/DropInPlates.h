#pragma once
#include "platform/Clock.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/dropin/PlateLock.h"

#include <cstddef>
#include <cstdint>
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
// one [plate] section per device, at the start in the order the library lists them.
//
// - No file: one plate, an FT-X bridge with a plate of card type 88 and a 48 x 48 matrix.
//   The file is created at the first EEPROM write.
// - A file that describes no plate (empty, or only comments): reported through `report` (and
//   kept in Problems()); the library offers no plate.
// - A file that cannot be used (unreadable, larger than kMaxFileSize, a line that does not
//   parse, more than kMaxPlates plates, a plate the bus refuses): each problem is reported
//   through `report` (and kept in Problems()), the library starts with no plate, and the file
//   is never written, so that what the user wrote stays as it was.
// - interrupt_at_frame: when a plate has received that many frames, `interrupt` is called once
//   (the library sends the program Ctrl+C).
// - Write-back: after every frame that writes the EEPROM (command 11) and changed it, the file
//   is written anew (WriteVirtualBridgePlates: every field, the EEPROM as 16 lines of 16 bytes;
//   comments of the user's file are not kept). Programs that share the file write it back one
//   at a time, each holding the lock file's byte kWriteBackLockByte (waiting for another's), and
//   each onto the file as it is then: only the cells this process wrote change, so that what the
//   others wrote stays. It goes to "<file>.<process id>.tmp" first, which then replaces the file
//   in one rename, so that a run cut short never leaves half a file. The library reads the file
//   under the same lock: on Windows a file open for reading cannot be replaced. A failed write
//   is reported and the run goes on.
//
// - Re-reading: before each device search (FT_ListDevices) the file is read again and, when its
//   content differs from what the library last read or wrote itself, taken up: a plate is known
//   by its identity, its serial and then its place among the plates of that serial (the second
//   "VBP00001" of the file is ("VBP00001", 1)). A plate whose identity and description are as
//   before stays plugged in as it is (handles, EEPROM, frame counts); so does one whose EEPROM
//   cells alone changed and that this process has not open (another program's write-back, most
//   often), taking the file's cells, so that it keeps its place in the list; one whose
//   description changed otherwise, or its cells while open here, is unplugged and the new one
//   plugged in; a plate gone from the file is unplugged (its handles fail as the bus's Unplug makes
//   them fail, until closed); a new one is plugged in. The bus lists devices in the order added, so
//   changed and new plates come after the others. An absent file gives the default plate, as at the
//   start, and an empty one no plate. A file that cannot be used is reported once, the plates stay
//   as they were, and it is not written until it can be used again. The library's own write-back is
//   what it last wrote, so it never counts as a change.
// - Write-back while someone else's edit waits to be read: each written plate is found in the
//   file as it is now by its identity, and its cells are written there, whatever else the edit
//   changed (plates added, removed or moved: another program's plate plugged in), since this
//   process may end before it looks at the bus again. A plate that the edit removed or changed
//   otherwise than in its cells, or a file that cannot be used, makes its write wait for the next
//   re-read, which takes up the edit and then writes, so that an edit is never lost. After a
//   write-back onto another program's, the file still counts as changed: the next re-read takes
//   up its plates. The plates are written in the file's order, however the bus lists them.
//
// - One program per plate: the maker's library opens a device for one process only, and so do
//   Open and Close here, with a PlateLock per plate on the lock file "<file>.lock" (LockPath()),
//   on the byte LockByte() of the plate's identity: two programs that read the file at
//   different times agree on it as long as the plate is the same, and a plate that stays keeps
//   its lock while open. Two identities may share a byte, rarely (about 1 in 2^31 for two
//   plates): they then open for one program at a time. Open of a plate that another process
//   holds gives FT_DEVICE_NOT_OPENED (3) and leaves the bus alone; the lock goes with the last
//   handle on its byte (Close, or the end of the process). The lock file stays behind, empty.
//   When it cannot be used (a read-only folder), that is reported once and plates open as if
//   no other process were there.
//
// Thread safety: as the bus; the write-back runs on the thread of the library call that wrote
// the EEPROM, with the bus's lock held, or on the thread of the device search that re-read the
// file.
class DropInPlates {
public:
    static constexpr const char* kFileName = "virtual-plates.txt";
    static constexpr size_t kMaxFileSize = size_t{1} << 20;
    static constexpr size_t kMaxPlates = 32;
    // The bus's call log keeps the last this many calls: a long run (a station, a list of 32
    // plates whose waits poll the queue) must not grow the program's memory without end.
    static constexpr size_t kCallLogCapacity = 4096;
    // The lock bytes are 0 .. kLockBytes - 1, within what a 32-bit offset reaches.
    static constexpr uint32_t kLockBytes = 0x7FFFFFFF;
    // The byte past them: held by the program that writes the file back, while it does.
    static constexpr uint32_t kWriteBackLockByte = kLockBytes;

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
    // The plates in device order (attached or not), as they stand now.
    std::vector<std::shared_ptr<VirtualBridgePlate>> Plates() const;
    // Whether EEPROM writes reach the file: the file as last read could be used.
    bool Persistent() const;
    // What was reported so far, one line each ("<path>: line 3: ...").
    std::vector<std::string> Problems() const;

    // The lock file's byte of the plate with this serial and place among the plates of that
    // serial (0 for the first): a hash, the same in every program.
    static uint32_t LockByte(const std::string& serial, size_t ordinal);

    // Called before each device search: takes up a change of the file, then plugs back in the
    // plates that are off the bus and whose description asks for it (replug_at_next_search).
    void BeforeSearch();

    // FT_Open and FT_Close on the bus, holding the plate for this process while it has a handle.
    FtStatus Open(int index, FtHandle* handle);
    FtStatus Close(FtHandle handle);

private:
    enum class FileRead { Absent, Read, Failed, TooLarge };
    struct FileState {
        FileRead read = FileRead::Absent;
        std::string text;
        bool operator==(const FileState&) const = default;
    };
    struct Slot {
        std::shared_ptr<VirtualBridgePlate> plate;
        int device = -1;
        // As the file describes it: as last read, or as the library last wrote it.
        VirtualBridgePlateDescription inFile;
        size_t place = 0;   // among the file's plates
        size_t ordinal = 0; // among the file's plates of its serial
        uint32_t lockByte = 0;
        uint64_t frames = 0; // received
    };
    using Slots = std::vector<std::shared_ptr<Slot>>;

    FileState ReadPlatesFile() const;
    // Read while no other program writes it back; not with WriteBackLock() held.
    FileState ReadPlatesFileBetweenWrites() const;
    // The lock that one program at a time holds to read, merge and replace the file; null
    // when the lock file cannot be used.
    std::unique_ptr<PlateLock> WriteBackLock() const;
    // The plates the file describes; nullopt with `problem` set when it cannot be used.
    std::optional<std::vector<VirtualBridgePlateDescription>> Describe(const FileState& file,
                                                                       std::string& problem) const;
    // Makes the plates those of `file`, keeping those that stay. Called with openMutex_ held and
    // stateMutex_ not.
    void TakeUp(const FileState& file);
    // The file's plates against those attached now: which stay (with their new place, and the
    // cells to take in place), which are new, which have gone.
    struct Changes {
        std::map<std::pair<std::string, size_t>, std::shared_ptr<Slot>> gone;
        std::map<std::shared_ptr<Slot>, size_t> staying;
        std::vector<std::pair<std::shared_ptr<Slot>, VirtualBridgePlateDescription::Eeprom>>
            refreshed;
        Slots added;
    };
    Changes Compare(const std::vector<VirtualBridgePlateDescription>& descriptions) const;
    // The new plates on the bus, all or none: the reason when the bus refuses one.
    std::string Attach(const Slots& added);
    // Whether the plate of `slot`, as `description` now has it, takes the new EEPROM cells where
    // it is: they alone changed and this process has it not open. Called with openMutex_ held.
    bool TakesCellsInPlace(const Slot& slot,
                           const VirtualBridgePlateDescription& description) const;
    void Problem(const std::string& text);
    void OnFrame(Slot& slot, const VirtualBridgePlateFrame& frame);
    // A plate's EEPROM as this process has it, written back where it differs from inFile.
    struct Written {
        Slot* slot;
        VirtualBridgePlateDescription::Eeprom eeprom;
    };
    // Writes the cells that differ from the file back. Called with stateMutex_ held.
    void SaveIfChanged();
    // The place in `descriptions` of the plate of this slot, known by its identity: none when it
    // is gone or its description changed otherwise than in its cells.
    static std::optional<size_t>
    PlaceNow(const std::vector<VirtualBridgePlateDescription>& descriptions, const Slot& slot);
    bool Save(const std::vector<Written>& written);
    // The plate behind a library index: the index-th plate attached now.
    std::shared_ptr<Slot> SlotAtIndex(int index) const;

    std::string path_;
    Report report_;
    Interrupt interrupt_;
    std::unique_ptr<VirtualBridgeBus> bus_;

    mutable std::mutex problemsMutex_;
    std::vector<std::string> problems_;

    // Guards the fields below. Taken inside the bus's lock (the frame observer) and inside
    // openMutex_; never held across a bus call.
    mutable std::mutex stateMutex_;
    Slots slots_;     // device order; changed under openMutex_ too
    FileState known_; // the file as the library last read or wrote it
    bool usable_ = false;

    struct Held {
        std::unique_ptr<PlateLock> lock; // null when the lock file could not be used
        size_t handles = 0;              // a dead handle (after an unplug) counts until closed
    };
    std::mutex openMutex_;          // taken before the bus's lock, never inside it
    std::map<uint32_t, Held> held_; // by lock byte
    std::map<FtHandle, uint32_t> handleBytes_;
    bool lockProblemReported_ = false;
};

} // namespace reflash
