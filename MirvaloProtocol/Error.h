#pragma once

#include <exception>
#include <string>
#include <utility>

namespace mirvalo {

// The one base of every failure the system throws. Each component derives its own closed
// set of error kinds from it; the Spanish description is what users and peers see.
class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}

    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

} // namespace mirvalo
