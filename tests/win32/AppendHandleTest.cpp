// The log file's append on Windows goes through a handle that may only append: the system then
// puts every write at the file's end, and a second writer is never overwritten. (The two-writer
// race test cannot show it under wine, whose append looks up the size and then writes.)
#include "platform/win32/AppendHandle.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace reflash {
namespace {

// NtQueryObject's ObjectBasicInformation, declared here as ntdll exports it.
struct ObjectBasicInformation {
    ULONG attributes;
    ACCESS_MASK grantedAccess;
    ULONG handleCount;
    ULONG pointerCount;
    ULONG reserved[10];
};
using NtQueryObjectFunction = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

ACCESS_MASK GrantedAccess(HANDLE handle) {
    const auto query = reinterpret_cast<NtQueryObjectFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    if (query == nullptr)
        return 0;
    ObjectBasicInformation info{};
    ULONG length = 0;
    return query(handle, 0 /* ObjectBasicInformation */, &info, sizeof info, &length) == 0
               ? info.grantedAccess
               : 0;
}

TEST(AppendHandleTest, TheLogIsOpenedToAppendOnly) {
    test::TempFolder folder;
    const auto path = (folder / "_zvLib.log").string();
    test::WriteBytes(path, "first\r\n");
    HANDLE file = OpenForAppending(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const ACCESS_MASK access = GrantedAccess(file);
    CloseHandle(file);
    EXPECT_NE(access & FILE_APPEND_DATA, 0u);
    EXPECT_EQ(access & FILE_WRITE_DATA, 0u) << "a handle with FILE_WRITE_DATA writes at its own "
                                               "position, over another writer's lines";
}

TEST(AppendHandleTest, AFileThatIsNotThereIsNotMade) {
    test::TempFolder folder;
    const auto path = (folder / "_zvLib.log").string();
    EXPECT_EQ(OpenForAppending(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

} // namespace
} // namespace reflash
