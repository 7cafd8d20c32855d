#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace drukvink::ipp {

// Why a job handed to on_job did not reach its destination.
struct JobFailure {
    enum class Kind : std::uint8_t {
        Failed,       // told to the user by whoever handled it
        Interrupted,  // cut off because the program is stopping; the next run tells the user
    };
    // Implicit, so a hook answers failure("…") as with any Result.
    // NOLINTNEXTLINE(google-explicit-constructor)
    JobFailure(std::string text, Kind how = Kind::Failed) : message(std::move(text)), kind(how) {}

    std::string message;
    Kind kind;
};
using JobResult = std::expected<void, JobFailure>;

}  // namespace drukvink::ipp
