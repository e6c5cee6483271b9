#include "platform/platform.h"

#include <winsock2.h>

#include <aclapi.h>
#include <mmsystem.h>
#include <mswsock.h>
#include <sddl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kx::platform {
namespace {

/// Empty when `text` is not valid in that code page.
std::wstring decode(std::string_view text, UINT code_page) {
    // No code page takes fewer bytes for a character than UTF-16 takes units.
    std::wstring wide(text.size(), L'\0');
    const int size = static_cast<int>(text.size());
    wide.resize(static_cast<std::size_t>(
        ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), size)));
    return wide;
}

std::string to_utf8(std::wstring_view wide) {
    constexpr std::size_t most_bytes_per_unit = 3;
    std::string text(wide.size() * most_bytes_per_unit, '\0');
    text.resize(
        static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                                       text.data(), static_cast<int>(text.size()), nullptr, nullptr)));
    return text;
}

using local_memory = std::unique_ptr<void, decltype(&::LocalFree)>;

/// This process's user.
struct process_user {
    TOKEN_USER token;
    BYTE sid[SECURITY_MAX_SID_SIZE];
};

/// Null when the user cannot be had.
const SID* user_of_process(process_user& user) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    const bool known = ::GetTokenInformation(token, TokenUser, &user, sizeof user, &size) != FALSE;
    ::CloseHandle(token);
    return known ? static_cast<const SID*>(user.token.User.Sid) : nullptr;
}

/// The security identifier of this process's user as text; empty when it cannot be had.
std::wstring user_sid() {
    process_user user{};
    wchar_t* text = nullptr;
    const SID* sid = user_of_process(user);
    if (sid == nullptr || !::ConvertSidToStringSidW(const_cast<SID*>(sid), &text)) return {};
    const local_memory owned(text, &::LocalFree);
    return text;
}

/// A security descriptor that gives this user full access and inherits nothing from the directory, or null.
local_memory owner_only() {
    // Owned by the user too: an elevated process would otherwise give a new file to the administrators.
    const std::wstring user = user_sid();
    const std::wstring rules = L"O:" + user + L"D:P(A;;FA;;;" + user + L")";
    PSECURITY_DESCRIPTOR made = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &made, nullptr);
    return {made, &::LocalFree};
}

/// Whether the open file belongs to this process's user and no one else, but the system itself, may read it, write it,
/// or change who may: a right to change its access list or its owner is a right to read it soon after. An access list
/// that the system does not know, or none at all, which lets everyone in, does not pass.
bool kept_from_others(HANDLE file) {
    process_user user{};
    const SID* self = user_of_process(user);
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR described = nullptr;
    if (self == nullptr ||
        ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &access, nullptr, &described) != ERROR_SUCCESS) {
        return false;
    }
    const local_memory held(described, &::LocalFree);
    PSID me = const_cast<SID*>(self);
    if (owner == nullptr || !::EqualSid(owner, me) || access == nullptr) return false;

    constexpr ACCESS_MASK withheld = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                                     GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
    for (DWORD index = 0; index < access->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(access, index, &entry)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE ||
            header->AceType == SYSTEM_AUDIT_ACE_TYPE) {
            continue;
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID allowed_to = &allowed->SidStart;
        const bool trusted = ::EqualSid(allowed_to, me) || ::IsWellKnownSid(allowed_to, WinLocalSystemSid);
        if ((allowed->Mask & withheld) != 0 && !trusted) return false;
    }
    return true;
}

void switch_off(native_socket socket, DWORD control) {
    BOOL on = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(socket, control, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

void debug_output(std::string_view text) {
    // Without a debugger the system hands the text to the session's monitor, and waits for that without limit on a
    // mutex and for seconds on an answer, either of which any process of the session may withhold.
    if (!::IsDebuggerPresent()) return;
    // In pieces, since the text has no terminator and this must work without memory. A debugger takes 4 KiB at a time.
    constexpr std::size_t longest_piece = 4000;
    while (!text.empty()) {
        char piece[longest_piece + 1];
        const std::size_t size = text.copy(piece, longest_piece);
        piece[size] = '\0';
        ::OutputDebugStringA(piece);
        text.remove_prefix(size);
    }
}

void attach_debug_output(bool /*attached*/) {}

std::uint32_t process_id() {
    return ::GetCurrentProcessId();
}

// Sockets are handles, which the system counts as memory allows.
std::uint32_t descriptor_limit() {
    return std::numeric_limits<std::uint32_t>::max();
}

// Each socket takes one of the dynamic ports, which every program of the machine draws from.
std::uint32_t spare_socket_limit() {
    constexpr std::uint32_t dynamic_ports = 65536 - 49152;
    return dynamic_ports / 8;
}

std::uint32_t thread_id() {
    return ::GetCurrentThreadId();
}

std::uint32_t milliseconds() {
    return ::timeGetTime();
}

std::tm local_time(std::time_t time) {
    std::tm fields{};
    ::localtime_s(&fields, &time);
    return fields;
}

// Not getenv(): that reads the C runtime's copy, which misses what the host has set since it started.
std::optional<std::string> environment(const char* name) {
    constexpr DWORD longest_value = 32767;
    std::wstring value(longest_value, L'\0');
    const std::wstring wide_name = decode(name, CP_UTF8);
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), longest_value);
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND || size >= longest_value) return std::nullopt;
    return to_utf8({value.data(), size});
}

std::filesystem::path file_path(std::string_view text) {
    const std::wstring wide = decode(text, CP_UTF8);
    return wide.empty() ? decode(text, CP_ACP) : wide;
}

void own_file::close(std::intptr_t handle) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

std::size_t own_file::read(std::span<char> buffer) const {
    std::size_t filled = 0;
    while (is_open() && filled < buffer.size()) {
        DWORD count = 0;
        const auto wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - filled, MAXDWORD));
        if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer.data() + filled, wanted, &count, nullptr) ||
            count == 0) {
            break;
        }
        filled += count;
    }
    return filled;
}

std::size_t own_file::append(std::string_view bytes) const {
    std::size_t total = 0;
    while (is_open() && total < bytes.size()) {
        DWORD written = 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - total, MAXDWORD));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data() + total, size, &written, nullptr) ||
            written == 0) {
            break;
        }
        total += written;
    }
    return total;
}

bool own_file::truncate(std::uint64_t size) const {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return is_open() && ::SetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), FileEndOfFileInfo, &end,
                                                     sizeof end) != FALSE;
}

std::uint64_t own_file::size() const {
    LARGE_INTEGER size{};
    if (!is_open() || !::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

// Security attributes count only where a file is made: one that is there keeps its own, which are checked instead.
opened_file open_own_file(const std::filesystem::path& path, file_use use) {
    constexpr DWORD shared = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // The system would end the name at a NUL, and so open another file.
    if (path.native().find(L'\0') != std::wstring::npos) return {{}, "a name with a NUL in it"};
    // Attributes, for own_file::size(): a log rotates by its size.
    DWORD access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES;
    DWORD disposition = OPEN_ALWAYS;
    local_memory private_access(nullptr, &::LocalFree);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    switch (use) {
    case file_use::read:
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
        break;
    case file_use::append: break;
    case file_use::append_private:
        access |= READ_CONTROL;
        private_access = owner_only();
        if (!private_access) return {{}, "no access list for this user alone"};
        attributes.lpSecurityDescriptor = private_access.get();
        break;
    case file_use::create:
        // Deleting takes the file by its handle, so that a clean-up removes only what it made.
        access = GENERIC_WRITE | DELETE;
        disposition = CREATE_NEW;
        break;
    }
    const HANDLE file =
        ::CreateFileW(path.c_str(), access, shared, &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (use == file_use::read && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) return {};
        return {{}, "could not be opened: error " + std::to_string(error)};
    }
    opened_file opened{own_file(reinterpret_cast<std::intptr_t>(file)), {}};
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        opened = {{}, "not a regular file"};
    } else if (use == file_use::append_private && !kept_from_others(file)) {
        opened = {{}, "a file that others may read"};
    }
    return opened;
}

struct own_directory::state {
    std::filesystem::path path;
};

own_directory::own_directory() = default;
own_directory::own_directory(own_directory&& other) noexcept = default;
own_directory& own_directory::operator=(own_directory&& other) noexcept = default;
own_directory::~own_directory() = default;

// The system has no handle to name files by, so the directory is held by its name.
opened_directory open_own_directory(const std::filesystem::path& path) {
    if (path.native().find(L'\0') != std::wstring::npos) return {{}, "a name with a NUL in it"};
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return {{}, "could not be opened: error " + std::to_string(::GetLastError())};
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {{}, "not a directory"};
    opened_directory opened;
    opened.directory.state_ = std::make_unique<own_directory::state>(own_directory::state{path});
    return opened;
}

opened_file own_directory::open(const std::filesystem::path& name, file_use use) const {
    if (!is_open()) return {};
    return open_own_file(state_->path / name, use);
}

// A link at `to` is replaced, as a file is.
bool own_directory::replace(const std::filesystem::path& from, const std::filesystem::path& to) const {
    return is_open() && ::MoveFileExW((state_->path / from).c_str(), (state_->path / to).c_str(),
                                      MOVEFILE_REPLACE_EXISTING) != FALSE;
}

bool own_directory::holds(const std::filesystem::path& name) const {
    return is_open() && ::GetFileAttributesW((state_->path / name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void own_directory::make_directory(const std::filesystem::path& name) const {
    if (is_open()) ::CreateDirectoryW((state_->path / name).c_str(), nullptr);
}

namespace {

/// The volume and number of an open file, which no other file shares while it is open.
std::optional<std::pair<DWORD, std::uint64_t>> identity(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information)) return std::nullopt;
    return std::pair{information.dwVolumeSerialNumber,
                     (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

}  // namespace

bool own_directory::names(const std::filesystem::path& name, const own_file& file) const {
    if (!is_open() || !file.is_open()) return false;
    constexpr DWORD shared = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE named =
        ::CreateFileW((state_->path / name).c_str(), FILE_READ_ATTRIBUTES, shared, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    const auto found = identity(named);
    ::CloseHandle(named);
    return found && found == identity(reinterpret_cast<HANDLE>(file.handle_));
}

std::vector<std::filesystem::path> own_directory::list(std::size_t most) const {
    std::vector<std::filesystem::path> found;
    if (!is_open()) return found;
    WIN32_FIND_DATAW entry{};
    const HANDLE search = ::FindFirstFileExW((state_->path / L"*").c_str(), FindExInfoBasic, &entry,
                                             FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return found;
    for (std::size_t read = 0; read < most; ++read) {
        if (read > 0 && !::FindNextFileW(search, &entry)) break;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) found.emplace_back(entry.cFileName);
    }
    ::FindClose(search);
    return found;
}

void own_directory::remove(const std::filesystem::path& /*name*/, const own_file& file) const {
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (file.is_open()) {
        ::SetFileInformationByHandle(reinterpret_cast<HANDLE>(file.handle_), FileDispositionInfo, &disposition,
                                     sizeof disposition);
    }
}

void stay_loaded() {
    static const wchar_t inside_this_module = 0;
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, &inside_this_module,
                         &module);
}

void at_exit(void (* /*handler*/)()) {
    // By the time that a DLL hears of the exit, every other thread is dead, and may have died holding any lock.
}

bool other_threads_killed() {
    // Documented, but in no header. The detour through void (*)() is the compiler's way to allow the cast.
    static const auto shutdown_in_progress = reinterpret_cast<BOOLEAN(NTAPI*)()>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return shutdown_in_progress != nullptr && shutdown_in_progress() != FALSE;
}

// Address reuse would here let a second socket bind a port that is in use, and take its connections.
bool prepare_listener(native_socket socket) {
    const BOOL on = TRUE;
    return ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

void prepare_datagram_socket(native_socket socket) {
    switch_off(socket, SIO_UDP_CONNRESET);
    // SIO_UDP_NETRESET, the same for "time exceeded", which MinGW's headers lack.
    switch_off(socket, _WSAIOW(IOC_VENDOR, 15));
}

std::optional<std::size_t> unacknowledged_bytes(native_socket /*socket*/) {
    return std::nullopt;
}

std::size_t unread_by_local_peer(native_socket /*socket*/) {
    return 0;
}

// The lock of a log file that processes share, on a byte far past any end that the file reaches, since a lock here
// keeps others from the bytes that it covers.
namespace {

constexpr DWORD lock_offset_low = MAXDWORD;
constexpr DWORD lock_offset_high = 0x7fffffff;

OVERLAPPED lock_place() {
    OVERLAPPED place{};
    place.Offset = lock_offset_low;
    place.OffsetHigh = lock_offset_high;
    return place;
}

}  // namespace

bool own_file::try_lock() const {
    if (!is_open()) return false;
    OVERLAPPED place = lock_place();
    return ::LockFileEx(reinterpret_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                        &place) != FALSE ||
           ::GetLastError() != ERROR_LOCK_VIOLATION;
}

void own_file::unlock() const {
    if (!is_open()) return;
    OVERLAPPED place = lock_place();
    ::UnlockFileEx(reinterpret_cast<HANDLE>(handle_), 0, 1, 0, &place);
}

}  // namespace kx::platform
