#include "platform/platform.h"

#include <winsock2.h>

#include <mmsystem.h>
#include <mswsock.h>
#include <sddl.h>

#include <memory>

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

/// The security identifier of this process's user as text; empty when it cannot be had.
std::wstring user_sid() {
    struct {
        TOKEN_USER token;
        BYTE sid[SECURITY_MAX_SID_SIZE];
    } user{};
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    const bool known = ::GetTokenInformation(token, TokenUser, &user, sizeof user, &size) != FALSE;
    ::CloseHandle(token);

    wchar_t* text = nullptr;
    if (!known || !::ConvertSidToStringSidW(user.token.User.Sid, &text)) return {};
    const local_memory owned(text, &::LocalFree);
    return text;
}

/// A security descriptor that gives this user full access and inherits nothing from the directory, or null.
local_memory owner_only() {
    const std::wstring rules = L"D:P(A;;FA;;;" + user_sid() + L")";
    PSECURITY_DESCRIPTOR made = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &made, nullptr);
    return {made, &::LocalFree};
}

void switch_off(native_socket socket, DWORD control) {
    BOOL on = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(socket, control, &on, sizeof on, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

void debug_output(std::string_view text) {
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

void append_to_private_file(const std::string& path, std::string_view bytes) {
    const local_memory access = owner_only();
    if (!access) return;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, access.get(), FALSE};
    const HANDLE file = ::CreateFileW(file_path(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(file);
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

}  // namespace kx::platform
