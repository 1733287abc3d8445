#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "MirvaloPlatform/FileDescriptor.h"

namespace mirvalo {

// Writes every byte of `bytes` to `fd`, going on where a signal interrupted a write. Fails with
// SystemError ("no se pudo escribir") naming `shownPath`.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& shownPath);

// Flushes a file's content to disk. Fails with SystemError ("no se pudo escribir") naming `shownPath`.
void syncFile(int fd, const std::filesystem::path& shownPath);

// Flushes a folder's entries to disk, so that a rename or a link made inside it survives a
// crash. Errors are ignored: the change itself has already happened.
void syncFolder(const std::filesystem::path& folder) noexcept;

// The null device opened for writing, close-on-exec: where a child's output goes when nobody reads it. Fails
// with SystemError ("no se pudo abrir").
FileDescriptor openNullDeviceForWriting();

// Reads a whole file. Fails with SystemError ("no se pudo leer").
std::string readWholeFile(const std::filesystem::path& path);
// Reads everything left in an open descriptor; `shownPath` only names it in the error.
std::string readWholeFile(int fd, const std::filesystem::path& shownPath);

// Adds `bytes` at the end of the file `path`, making it (mode 0644 before the creation mask) when absent; never
// through a link. Fails with SystemError ("no se pudo escribir").
void appendToFile(const std::filesystem::path& path, std::string_view bytes);

// A new file, close-on-exec, in the folder of `target`, that takes the target's place only when
// committed: until then the target is untouched, and a sibling not committed is removed when
// it goes.
class TemporarySibling {
public:
    enum class Name {
        // ".<target's name>.tmp", created or, when a crash left it behind, truncated; never
        // opened through a link. A failure to make it names it ("no se pudo escribir").
        fixed,
        // ".<target's name>.tmp-XXXXXX", a name no other file has. A failure to make it names the
        // target ("no se pudo crear un archivo temporal junto a").
        unique,
    };

    // With `mode`, the file has exactly that mode before any byte reaches it. Without it, a
    // unique name has mode 0600, and a fixed name the process's default creation mode (a file
    // left behind under the fixed name is replaced, not reused).
    TemporarySibling(const std::filesystem::path& target, Name name, std::optional<mode_t> mode = std::nullopt);
    ~TemporarySibling();
    // Where the fixed name of `target`'s sibling is.
    static std::filesystem::path fixedPath(const std::filesystem::path& target);
    TemporarySibling(const TemporarySibling&) = delete;
    TemporarySibling& operator=(const TemporarySibling&) = delete;

    int fd() const noexcept { return file_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }

    void write(std::string_view bytes) const { writeAll(fd(), bytes, path_); }
    void sync() const { syncFile(fd(), path_); }

    // Closes the file and renames it over the target. Fails with SystemError: "no se pudo
    // escribir" naming the sibling when the close fails, "no se pudo reemplazar" naming the
    // target when the rename fails; the target then keeps its content and the sibling is removed.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    FileDescriptor file_;
    bool committed_ = false;
};

} // namespace mirvalo
