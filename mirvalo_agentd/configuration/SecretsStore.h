#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace mirvalo {

// A store of named secret values.
class SecretsStore {
public:
    virtual ~SecretsStore() = default;

    // Stores `value` as the secret `name`, replacing any earlier value.
    virtual void set(std::string_view name, std::span<const std::uint8_t> value) = 0;
    // The secret's bytes. Fails when there is none or it cannot be read.
    virtual std::vector<std::uint8_t> get(std::string_view name) const = 0;
    virtual bool exists(std::string_view name) const = 0;
    // Removes the secret. Fails when there is none or it cannot be removed.
    virtual void remove(std::string_view name) = 0;
};

// Secrets as files in one folder readable by the user alone: the secret N lives in the file
// named N with every "/" replaced by "_", holding exactly its bytes, with mode 0600.
// Failures are SystemError. No lock: its one user is a serialised object.
class FileSecretsStore final : public SecretsStore {
public:
    // Creates the folder and any missing folder above it with mode 0700; an existing folder is
    // accepted as it is. Fails with SystemError.
    explicit FileSecretsStore(std::filesystem::path directory);

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // The file of a secret.
    std::filesystem::path fileURL(std::string_view name) const;

    // Written to a temporary file of mode 0600, synced and renamed over the secret's file:
    // never readable by others and never half-written.
    void set(std::string_view name, std::span<const std::uint8_t> value) override;
    std::vector<std::uint8_t> get(std::string_view name) const override;
    bool exists(std::string_view name) const override;
    void remove(std::string_view name) override;

private:
    std::filesystem::path directory_;
};

} // namespace mirvalo
