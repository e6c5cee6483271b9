#include "platform/platform.h"

#include <winsock2.h>

#include <aclapi.h>
#include <mmsystem.h>
#include <mswsock.h>
#include <sddl.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/file_rule.h"
#include "platform/link_target.h"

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

/// A handle that this code opened; closed with this object.
class handle {
public:
    handle() = default;
    explicit handle(HANDLE value) : value_(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
    handle(handle&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    handle& operator=(handle&& other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~handle() {
        if (valid()) ::CloseHandle(value_);
    }

    bool valid() const { return value_ != nullptr; }
    HANDLE get() const { return value_; }
    HANDLE release() { return std::exchange(value_, nullptr); }

private:
    HANDLE value_ = nullptr;
};

/// This process's user, and the owner that the system gives what the process makes: the administrators, when it runs
/// elevated. Either is this user, for the rule, as the effective user is on other systems.
class process_identity {
public:
    process_identity() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        known_ = ::GetTokenInformation(token, TokenUser, &user_, sizeof user_, &size) != FALSE &&
                 ::GetTokenInformation(token, TokenOwner, &owner_, sizeof owner_, &size) != FALSE;
        ::CloseHandle(token);
    }

    /// Null when the user cannot be had.
    PSID user() const { return known_ ? user_.token.User.Sid : nullptr; }
    bool is_self(PSID sid) const {
        return known_ && (::EqualSid(sid, user_.token.User.Sid) || ::EqualSid(sid, owner_.token.Owner));
    }
    file_rule::owner kind(PSID sid) const {
        if (sid == nullptr) return file_rule::owner::other;
        if (is_self(sid)) return file_rule::owner::self;
        const bool system =
            ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
        return system ? file_rule::owner::system : file_rule::owner::other;
    }

private:
    struct {
        TOKEN_USER token;
        BYTE sid[SECURITY_MAX_SID_SIZE];
    } user_{};
    struct {
        TOKEN_OWNER token;
        BYTE sid[SECURITY_MAX_SID_SIZE];
    } owner_{};
    bool known_ = false;
};

/// The security identifier of this process's user as text; empty when it cannot be had.
std::wstring user_sid() {
    const process_identity self;
    wchar_t* text = nullptr;
    if (self.user() == nullptr || !::ConvertSidToStringSidW(self.user(), &text)) return {};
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

/// The owner and the access list of an open file or directory, as far as the handle may read them.
class security {
public:
    explicit security(HANDLE object) {
        PSECURITY_DESCRIPTOR described = nullptr;
        if (::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner_,
                              nullptr, &access_, nullptr, &described) == ERROR_SUCCESS) {
            held_.reset(described);
        }
    }

    /// Other when the owner could not be read.
    file_rule::owner owner(const process_identity& self) const {
        return held_ ? self.kind(owner_) : file_rule::owner::other;
    }

    /// Whether the access list lets anyone for whom `trusted` says no have any of `rights`. An access list that could
    /// not be read, that the system does not know, or none at all, which lets everyone in, lets anyone have them.
    template <typename trusted_sid>
    bool lets_others(ACCESS_MASK rights, trusted_sid trusted) const {
        if (!held_ || access_ == nullptr) return true;
        for (DWORD index = 0; index < access_->AceCount; ++index) {
            void* entry = nullptr;
            if (!::GetAce(access_, index, &entry)) return true;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            // What only the directory's new entries inherit, what denies and what audits let no one in.
            if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE ||
                header->AceType == SYSTEM_AUDIT_ACE_TYPE) {
                continue;
            }
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            if ((allowed->Mask & rights) != 0 && !trusted(static_cast<PSID>(&allowed->SidStart))) return true;
        }
        return false;
    }

private:
    PSID owner_ = nullptr;
    PACL access_ = nullptr;
    local_memory held_{nullptr, &::LocalFree};
};

/// Whether no one but this user and the system can add, remove or rename what the directory holds, nor give himself
/// the right to.
bool others_may_change(const security& directory, const process_identity& self) {
    constexpr ACCESS_MASK changing = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    return directory.lets_others(changing, [&self](PSID sid) { return self.kind(sid) != file_rule::owner::other; });
}

/// Whether anyone but this user and the system itself may read the file, write it, or change who may: a right to
/// change its access list or its owner is a right to read it soon after. The administrators are others here, as they
/// were when the file was made for this user alone.
bool others_may_read(const security& file, const process_identity& self) {
    constexpr ACCESS_MASK withheld = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                                     GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
    return file.lets_others(
        withheld, [&self](PSID sid) { return self.is_self(sid) || ::IsWellKnownSid(sid, WinLocalSystemSid); });
}

/// The calls of the system's native layer that open a name relative to a directory's handle. ntdll is in every
/// process, and what it offers is found there when first asked for, since no import library of the compiler has it.
struct native_calls {
    decltype(&::NtCreateFile) create_file = nullptr;
    decltype(&::NtSetInformationFile) set_information = nullptr;
    decltype(&::RtlNtStatusToDosError) error_of = nullptr;
};

template <typename call>
call native(const char* name) {
    // The detour through void (*)() is the compiler's way to allow the cast.
    return reinterpret_cast<call>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
}

const native_calls& nt() {
    static const native_calls calls{native<decltype(&::NtCreateFile)>("NtCreateFile"),
                                    native<decltype(&::NtSetInformationFile)>("NtSetInformationFile"),
                                    native<decltype(&::RtlNtStatusToDosError)>("RtlNtStatusToDosError")};
    return calls;
}

// The few results of the native layer that the walk tells apart.
constexpr auto name_not_found = static_cast<NTSTATUS>(0xC0000034);
constexpr auto path_not_found = static_cast<NTSTATUS>(0xC000003A);
constexpr auto access_denied = static_cast<NTSTATUS>(0xC0000022);
constexpr auto sharing_violation = static_cast<NTSTATUS>(0xC0000043);
constexpr auto delete_pending = static_cast<NTSTATUS>(0xC0000056);
constexpr auto file_is_a_directory = static_cast<NTSTATUS>(0xC00000BA);
constexpr auto name_too_long = static_cast<NTSTATUS>(0xC0000106);
constexpr auto not_implemented = static_cast<NTSTATUS>(0xC0000002);

std::string cannot_open(NTSTATUS status) {
    const DWORD error = nt().error_of != nullptr ? nt().error_of(status) : ERROR_GEN_FAILURE;
    return "could not be opened: error " + std::to_string(error);
}

struct opening {
    ACCESS_MASK access;
    ULONG disposition = FILE_OPEN;
    ULONG options = 0;
    PSECURITY_DESCRIPTOR security = nullptr;
};

struct opened_handle {
    handle object;
    NTSTATUS status;
};

/// Opens `name`, one name, in `directory`, or the directory itself again when it is empty: the name is looked up
/// there, whatever leads to the directory meanwhile. A link is opened itself, never followed.
opened_handle open_in(HANDLE directory, std::wstring_view name, const opening& how) {
    constexpr ULONG shared = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr std::size_t longest = std::numeric_limits<USHORT>::max() / sizeof(wchar_t);
    if (nt().create_file == nullptr) return {{}, not_implemented};
    if (name.size() > longest) return {{}, name_too_long};
    UNICODE_STRING text{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                        static_cast<USHORT>(name.size() * sizeof(wchar_t)), const_cast<wchar_t*>(name.data())};
    // Names are looked up regardless of case, as they are for every other program of the system.
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = directory;
    attributes.ObjectName = &text;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    attributes.SecurityDescriptor = how.security;
    IO_STATUS_BLOCK result{};
    HANDLE opened = nullptr;
    const NTSTATUS status = nt().create_file(
        &opened, how.access | SYNCHRONIZE, &attributes, &result, nullptr, FILE_ATTRIBUTE_NORMAL, shared,
        how.disposition, how.options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    return {handle(status >= 0 ? opened : nullptr), status};
}

/// The volume and number of an open file, which no other file shares while it is open.
std::optional<std::pair<DWORD, std::uint64_t>> identity(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file, &information)) return std::nullopt;
    return std::pair{information.dwVolumeSerialNumber,
                     (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

/// What an open handle is.
struct object_facts {
    bool disk = false;
    bool directory = false;
    /// A symbolic link or a junction, or another name that stands for something elsewhere.
    bool link = false;
    std::uint64_t names = 0;
};

std::optional<object_facts> facts_of(HANDLE object) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(object, &information)) return std::nullopt;
    object_facts facts;
    facts.disk = ::GetFileType(object) == FILE_TYPE_DISK;
    facts.directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.names = information.nNumberOfLinks;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Other reparse points, such as a file that a cloud service keeps, are the file itself.
        FILE_ATTRIBUTE_TAG_INFO tag{};
        facts.link = !::GetFileInformationByHandleEx(object, FileAttributeTagInfo, &tag, sizeof tag) ||
                     IsReparseTagNameSurrogate(tag.ReparseTag);
    }
    return facts;
}

/// The target of the symbolic link or junction open as `link`; empty for any other kind of reparse point.
std::optional<link_target> target_of(HANDLE link) {
    std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    if (!::DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), static_cast<DWORD>(data.size()),
                           &size, nullptr)) {
        return std::nullopt;
    }
    return link_target_of(std::span<const std::byte>(data.data(), size));
}

bool is_separator(wchar_t character) {
    return character == L'\\' || character == L'/';
}

/// A full path as the directory that it starts from and the names below it.
struct split_path {
    std::wstring root;
    std::deque<std::wstring> names;
};

/// `text` cut after its first `count` separators, or whole when it has fewer.
std::pair<std::wstring_view, std::wstring_view> after_separators(std::wstring_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t found = 0; found < count; ++found) {
        const auto end = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), is_separator);
        if (end == text.end()) return {text, {}};
        at = static_cast<std::size_t>(end - text.begin()) + 1;
    }
    return {text.substr(0, at), text.substr(at)};
}

/// How many separators a full path has up to the end of its root: "C:\", "\\server\share\", "\\?\C:\",
/// "\\?\UNC\server\share\"; none when it is none of these.
std::size_t separators_of_root(std::wstring_view text) {
    if (text.size() >= 3 && text[1] == L':' && is_separator(text[2])) return 1;
    if (text.size() < 3 || !is_separator(text[0]) || !is_separator(text[1])) return 0;
    const bool device_space = text.size() >= 4 && (text[2] == L'?' || text[2] == L'.') && is_separator(text[3]);
    if (!device_space) return 4;
    const std::wstring_view inside = text.substr(4);
    const bool share = inside.size() > 4 && is_separator(inside[3]) &&
                       ::CompareStringOrdinal(inside.data(), 3, L"UNC", 3, TRUE) == CSTR_EQUAL;
    return share ? 6 : 4;
}

/// The names in `text`, between its separators, but for `.`, which names where it is.
std::deque<std::wstring> names_in(std::wstring_view text) {
    std::deque<std::wstring> names;
    for (std::size_t at = 0; at <= text.size();) {
        const auto end = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), is_separator);
        const std::wstring_view name = text.substr(at, static_cast<std::size_t>(end - text.begin()) - at);
        if (!name.empty() && name != L".") names.emplace_back(name);
        at = static_cast<std::size_t>(end - text.begin()) + 1;
    }
    return names;
}

/// `text`, a full path: a drive, a share or a name of the system's device space, and the names below. `..` takes away
/// the name before it, as the system does with the whole path before it looks anything up.
std::optional<split_path> split(std::wstring text) {
    if (text.empty() || !is_separator(text.back())) text += L'\\';
    const std::size_t separators = separators_of_root(text);
    if (separators == 0) return std::nullopt;
    const auto [root, rest] = after_separators(text, separators);
    split_path path{std::wstring(root), {}};
    for (std::wstring& name : names_in(rest)) {
        if (name != L"..") {
            path.names.push_back(std::move(name));
        } else if (!path.names.empty()) {
            path.names.pop_back();
        }
    }
    return path;
}

/// The text that `fill` writes into a buffer that it is given, grown as far as it asks; empty when it fails.
template <typename filling>
std::wstring filled_text(filling fill) {
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = fill(text.data(), static_cast<DWORD>(text.size()));
        if (size == 0) return {};
        if (size < text.size()) return text.substr(0, size);
        text.resize(size);
    }
}

/// `path` made full as the system makes it before it opens a file: from the current directory, with its separators
/// made one kind and the dots and blanks that end a name taken away.
std::wstring full_path(const std::wstring& path) {
    return filled_text(
        [&path](wchar_t* text, DWORD size) { return ::GetFullPathNameW(path.c_str(), size, text, nullptr); });
}

/// The full path of the open directory `directory`.
std::wstring path_of(HANDLE directory) {
    return filled_text([directory](wchar_t* text, DWORD size) {
        return ::GetFinalPathNameByHandleW(directory, text, size, VOLUME_NAME_DOS);
    });
}

/// The full path that `target`, of a link in `directory`, leads to; empty when it leads where no drive or share is. An
/// absolute target is a name of the system's device space; a relative one goes on from the directory that holds the
/// link, or from its drive when it starts with a separator, and may climb from there.
std::wstring path_to(const link_target& target, HANDLE directory) {
    const std::wstring path(target.path.begin(), target.path.end());
    constexpr std::wstring_view devices = L"\\??\\";
    if (!target.relative) return path.starts_with(devices) ? L"\\\\?\\" + path.substr(devices.size()) : std::wstring();
    const std::wstring here = path_of(directory);
    if (here.empty()) return {};
    if (path.empty() || !is_separator(path.front())) return here + L"\\" + path;
    const std::optional<split_path> base = split(here);
    return base ? base->root + path : std::wstring();
}

/// A path taken a name at a time from a directory that has been judged: each directory and each link on the way is
/// opened relative to the directory before it, without following anything, and judged on its handle; what a link leads
/// to takes its place.
class path_walk {
public:
    explicit path_walk(const std::filesystem::path& path) {
        if (path.native().find(L'\0') != std::wstring::npos) {
            refusal_ = "a name with a NUL in it";
            return;
        }
        const std::wstring full = full_path(path.native());
        if (full.empty()) {
            refusal_ = "could not be made a full path: error " + std::to_string(::GetLastError());
            return;
        }
        start(full);
    }

    /// Continues a walk in `directory`, judged before.
    path_walk(HANDLE directory, bool shared, const std::filesystem::path& name) : shared_(shared) {
        if (name.native().find(L'\0') != std::wstring::npos) {
            refusal_ = "a name with a NUL in it";
            return;
        }
        names_ = names_in(name.native());
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), directory, ::GetCurrentProcess(), &copy, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
            refusal_ = "could not be opened: error " + std::to_string(::GetLastError());
        }
        here_ = handle(copy);
    }

    /// Goes through every name but the last; false when a step was refused or failed.
    bool to_last_name() {
        while (ok() && names_.size() > 1) enter(take_first());
        return ok();
    }

    /// Goes through every name, each of which must be a directory.
    bool to_end() {
        while (ok() && !names_.empty()) enter(take_first());
        return ok();
    }

    /// Takes the place of the last name, the link open as `link`, with what it leads to; false when it may not be
    /// followed.
    bool follow_last(const handle& link) {
        take_first();
        return follow(link);
    }

    bool ok() const { return refusal_.empty() && !missing_; }
    /// A name on the way, or the last, is not there.
    bool missing() const { return missing_; }
    const std::string& refusal() const { return refusal_; }
    HANDLE directory() const { return here_.get(); }
    bool shared() const { return shared_; }
    const process_identity& self() const { return self_; }
    /// The last name, in directory(), once the walk has come to it. Empty when the path names a directory.
    std::wstring last_name() const { return names_.empty() ? std::wstring() : names_.front(); }

    /// Ends the walk, handing over the directory that it has come to.
    handle take_directory() { return std::move(here_); }

    bool fail(NTSTATUS status) {
        if (status == name_not_found || status == path_not_found) {
            missing_ = true;
        } else {
            refusal_ = cannot_open(status);
        }
        return false;
    }

private:
    /// Links followed, as many as other systems follow before they give up.
    static constexpr int most_links = 40;
    /// What judging a directory or a link takes.
    static constexpr ACCESS_MASK judging = FILE_READ_ATTRIBUTES | READ_CONTROL;

    std::wstring take_first() {
        std::wstring name = std::move(names_.front());
        names_.pop_front();
        return name;
    }

    /// Goes on from the root of the full path `text`, then its names, then those that were still to come.
    bool start(std::wstring_view text) {
        std::optional<split_path> path = split(std::wstring(text));
        if (!path) {
            refusal_ = "a path that starts at no drive or share";
            return false;
        }
        names_.insert(names_.begin(), path->names.begin(), path->names.end());
        constexpr DWORD shared = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        constexpr DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
        here_ = handle(::CreateFileW(path->root.c_str(), judging, shared, nullptr, OPEN_EXISTING, flags, nullptr));
        if (!here_.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
            here_ = handle(::CreateFileW(path->root.c_str(), FILE_READ_ATTRIBUTES, shared, nullptr, OPEN_EXISTING,
                                         flags, nullptr));
        }
        if (!here_.valid()) {
            refusal_ = "could not be opened: error " + std::to_string(::GetLastError());
            return false;
        }
        const std::optional<object_facts> facts = facts_of(here_.get());
        return facts && judge_directory(*facts);
    }

    bool judge_directory(const object_facts& facts) {
        if (!facts.disk || !facts.directory) {
            refusal_ = "not a directory on the way";
            return false;
        }
        // A directory whose access list this user may not read is one that he cannot show to be kept from others.
        const security described(here_.get());
        shared_ = !file_rule::trusted_directory(described.owner(self_), others_may_change(described, self_));
        return true;
    }

    /// Opens `name` to judge it; what this user may not read the owner of is opened all the same, to be judged as
    /// another user's.
    opened_handle open_to_judge(const std::wstring& name) const {
        opened_handle opened = open_in(here_.get(), name, {judging});
        if (opened.status == access_denied) opened = open_in(here_.get(), name, {FILE_READ_ATTRIBUTES});
        return opened;
    }

    void enter(const std::wstring& name) {
        opened_handle next = open_to_judge(name);
        if (!next.object.valid()) {
            fail(next.status);
            return;
        }
        const std::optional<object_facts> facts = facts_of(next.object.get());
        if (!facts) {
            refusal_ = "could not be opened: error " + std::to_string(::GetLastError());
        } else if (facts->link) {
            follow(next.object);
        } else {
            here_ = std::move(next.object);
            judge_directory(*facts);
        }
    }

    bool follow(const handle& link) {
        if (!file_rule::may_follow(security(link.get()).owner(self_), shared_)) {
            refusal_ = "a link of another user's in a shared directory";
            return false;
        }
        if (++links_ > most_links) {
            refusal_ = "too many links on the way";
            return false;
        }
        const std::optional<link_target> target = target_of(link.get());
        if (!target) {
            refusal_ = "a link of a kind that is not followed";
            return false;
        }
        return start(path_to(*target, here_.get()));
    }

    handle here_;
    bool shared_ = true;
    std::deque<std::wstring> names_;
    int links_ = 0;
    bool missing_ = false;
    std::string refusal_;
    process_identity self_;
};

/// How the last name is opened for `use`, in a directory that is `shared` or not.
opening opening_for(file_use use, bool shared, PSECURITY_DESCRIPTOR private_access) {
    // Attributes, for own_file::size(), since a log rotates by its size; its data for own_file::truncate(). Owner and
    // access list where the rule looks at them.
    constexpr ACCESS_MASK written = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES;
    const ACCESS_MASK judged = shared || use == file_use::append_private ? READ_CONTROL : 0;
    switch (use) {
    case file_use::read: return {GENERIC_READ | judged, FILE_OPEN, FILE_NON_DIRECTORY_FILE};
    case file_use::append: return {written | judged, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE};
    case file_use::append_private: return {written | judged, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, private_access};
    // Deleting takes the file by its handle, so that a clean-up removes only what it made.
    case file_use::create: return {GENERIC_WRITE | DELETE | judged, FILE_CREATE, FILE_NON_DIRECTORY_FILE};
    }
    return {GENERIC_READ | judged, FILE_OPEN, FILE_NON_DIRECTORY_FILE};
}

/// Why the file open as `file` in the walk's directory may not be used for `use`; empty when it may.
std::string judge_file(HANDLE file, const object_facts& facts, file_use use, const path_walk& walk) {
    const bool judged = walk.shared() || use == file_use::append_private;
    const std::optional<security> described = judged ? std::optional<security>(std::in_place, file) : std::nullopt;
    const file_rule::file_facts rule_facts{
        facts.disk && !facts.directory,
        described ? described->owner(walk.self()) : file_rule::owner::other,
        facts.names,
        !described || others_may_read(*described, walk.self()),
    };
    return std::string(file_rule::refusal(rule_facts, use, walk.shared()));
}

/// Opens the last name of `walk` and whatever its links lead to, judging each step.
opened_file open_walked(path_walk& walk, file_use use) {
    // Security attributes count only where a file is made: one that is there keeps its own, which are judged instead.
    const local_memory private_access =
        use == file_use::append_private ? owner_only() : local_memory(nullptr, &::LocalFree);
    if (use == file_use::append_private && !private_access) return {{}, "no access list for this user alone"};
    while (walk.to_last_name()) {
        const std::wstring name = walk.last_name();
        if (name.empty()) return {{}, "not a regular file"};
        opened_handle opened = open_in(walk.directory(), name, opening_for(use, walk.shared(), private_access.get()));
        if (opened.status == file_is_a_directory) return {{}, "not a regular file"};
        if (!opened.object.valid()) {
            walk.fail(opened.status);
            break;
        }
        const std::optional<object_facts> facts = facts_of(opened.object.get());
        if (!facts) return {{}, "could not be opened: error " + std::to_string(::GetLastError())};
        if (facts->link) {
            if (!walk.follow_last(opened.object)) break;
            continue;
        }
        std::string refusal = judge_file(opened.object.get(), *facts, use, walk);
        if (!refusal.empty()) return {{}, std::move(refusal)};
        return {own_file(reinterpret_cast<std::intptr_t>(opened.object.release())), {}};
    }
    if (walk.missing() && use == file_use::read) return {};
    return {{}, walk.missing() ? cannot_open(name_not_found) : walk.refusal()};
}

/// Sets what `record` says of the file open as `file` in the newer way of `newer`, where the system has it, else in
/// the older way of `older`, whose record is the same but for its first four bytes, the flags, which say the least.
bool set_information(HANDLE file, std::span<std::byte> record, FILE_INFORMATION_CLASS newer,
                     FILE_INFORMATION_CLASS older, DWORD newer_flags) {
    if (nt().set_information == nullptr) return false;
    IO_STATUS_BLOCK result{};
    const auto size = static_cast<ULONG>(record.size());
    std::memcpy(record.data(), &newer_flags, sizeof newer_flags);
    if (nt().set_information(file, &result, record.data(), size, newer) >= 0) return true;
    constexpr DWORD yes = TRUE;
    std::memcpy(record.data(), &yes, sizeof yes);
    return nt().set_information(file, &result, record.data(), size, older) >= 0;
}

// The system's classes of information that only its newer versions have: a name that goes at once, or is replaced, even
// while others hold the file open.
constexpr auto disposition_ex = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr auto rename_ex = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr DWORD at_once = 0x2;
constexpr auto rename_information = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto disposition_information = static_cast<FILE_INFORMATION_CLASS>(13);

/// Deletes the file open as `file` by its handle.
bool delete_by_handle(HANDLE file) {
    constexpr DWORD delete_it = 0x1;
    std::array<std::byte, sizeof(DWORD)> record{};
    return set_information(file, record, disposition_ex, disposition_information, delete_it | at_once);
}

/// Gives the file open as `file` the name `name` in `directory`, in the place of whatever had it.
bool rename_by_handle(HANDLE file, HANDLE directory, std::wstring_view name) {
    // The system's rename record: flags, or whether to replace, in its first four bytes; the directory; the name.
    struct rename_record {
        DWORD flags;
        HANDLE root;
        DWORD length;
        wchar_t name[1];
    };
    constexpr DWORD replace_it = 0x1;
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    std::vector<std::uint64_t> storage((offsetof(rename_record, name) + bytes) / sizeof(std::uint64_t) + 1);
    const std::span<std::byte> record(reinterpret_cast<std::byte*>(storage.data()),
                                      storage.size() * sizeof(std::uint64_t));
    const auto length = static_cast<DWORD>(bytes);
    std::memcpy(record.data() + offsetof(rename_record, root), &directory, sizeof directory);
    std::memcpy(record.data() + offsetof(rename_record, length), &length, sizeof length);
    std::memcpy(record.data() + offsetof(rename_record, name), name.data(), bytes);
    return set_information(file, record, rename_ex, rename_information, replace_it | at_once);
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
        // At the end of the file as it is then, in one step with the write, whoever else writes to it.
        OVERLAPPED at_end{};
        at_end.Offset = MAXDWORD;
        at_end.OffsetHigh = MAXDWORD;
        DWORD written = 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - total, MAXDWORD));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data() + total, size, &written, &at_end) ||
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

opened_file open_own_file(const std::filesystem::path& path, file_use use) {
    path_walk walk(path);
    return open_walked(walk, use);
}

struct own_directory::state {
    handle directory;
    bool shared;
};

own_directory::own_directory() = default;
own_directory::own_directory(own_directory&& other) noexcept = default;
own_directory& own_directory::operator=(own_directory&& other) noexcept = default;
own_directory::~own_directory() = default;

opened_directory open_own_directory(const std::filesystem::path& path) {
    path_walk walk(path);
    if (!walk.to_end()) return {{}, walk.missing() ? cannot_open(path_not_found) : walk.refusal()};
    opened_directory opened;
    const bool shared = walk.shared();
    opened.directory.state_ =
        std::make_unique<own_directory::state>(own_directory::state{walk.take_directory(), shared});
    return opened;
}

opened_file own_directory::open(const std::filesystem::path& name, file_use use) const {
    if (!is_open()) return {};
    path_walk walk(state_->directory.get(), state_->shared, name);
    return open_walked(walk, use);
}

// The file is renamed by its handle, so a link at `from` is moved itself, and one at `to` is replaced.
bool own_directory::replace(const std::filesystem::path& from, const std::filesystem::path& to) const {
    if (!is_open()) return false;
    const opened_handle moved = open_in(state_->directory.get(), from.native(), {DELETE | FILE_READ_ATTRIBUTES});
    return moved.object.valid() && rename_by_handle(moved.object.get(), state_->directory.get(), to.native());
}

bool own_directory::holds(const std::filesystem::path& name) const {
    if (!is_open()) return false;
    const opened_handle found = open_in(state_->directory.get(), name.native(), {FILE_READ_ATTRIBUTES});
    // Something that may not be opened is there all the same.
    return found.object.valid() || found.status == access_denied || found.status == sharing_violation ||
           found.status == delete_pending;
}

void own_directory::make_directory(const std::filesystem::path& name) const {
    if (is_open()) {
        open_in(state_->directory.get(), name.native(), {FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE});
    }
}

bool own_directory::names(const std::filesystem::path& name, const own_file& file) const {
    if (!is_open() || !file.is_open()) return false;
    const opened_handle named = open_in(state_->directory.get(), name.native(), {FILE_READ_ATTRIBUTES});
    if (!named.object.valid()) return false;
    const auto found = identity(named.object.get());
    return found && found == identity(reinterpret_cast<HANDLE>(file.handle_));
}

std::vector<std::filesystem::path> own_directory::list(std::size_t most) const {
    std::vector<std::filesystem::path> found;
    if (!is_open()) return found;
    // A handle of its own, since reading moves it along; opened from the judged one, not by name.
    const opened_handle readable =
        open_in(state_->directory.get(), {}, {FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE});
    if (!readable.object.valid()) return found;
    constexpr std::size_t batch_bytes = 64 * 1024;
    std::vector<std::uint64_t> batch(batch_bytes / sizeof(std::uint64_t));
    std::size_t read = 0;
    while (read < most &&
           ::GetFileInformationByHandleEx(readable.object.get(), FileIdBothDirectoryInfo, batch.data(), batch_bytes)) {
        // The system lays its entries out one after the other, each on an eight-byte boundary.
        const auto* bytes = reinterpret_cast<const std::byte*>(batch.data());
        for (std::size_t at = 0; at + sizeof(FILE_ID_BOTH_DIR_INFO) <= batch_bytes;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
            if (at + offsetof(FILE_ID_BOTH_DIR_INFO, FileName) + entry->FileNameLength > batch_bytes) break;
            if ((entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                found.emplace_back(std::wstring_view(entry->FileName, entry->FileNameLength / sizeof(wchar_t)));
            }
            if (++read == most || entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    return found;
}

void own_directory::remove(const std::filesystem::path& name, const own_file& file) const {
    if (!is_open() || !file.is_open()) return;
    const opened_handle named = open_in(state_->directory.get(), name.native(),
                                        {DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE});
    const auto found = named.object.valid() ? identity(named.object.get()) : std::nullopt;
    if (found && found == identity(reinterpret_cast<HANDLE>(file.handle_))) delete_by_handle(named.object.get());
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
