#pragma once
// The shared outcome types of one request.

#include <optional>
#include <string>

#include "platform/budget/lease.h"

namespace quellar {

// A request's failure: the HTTP status to answer with and an optional cause,
// logged where the failure arises (or dropped), never sent to the caller.
struct Error {
    int code = 500;
    std::optional<std::string> e;
};

// The outcome of one validation: exactly one of the two is present.
struct authResult {
    std::optional<std::string> projectId;  // the restriction; "" means all projects
    std::optional<Error> err;
};

// The outcome of an API function: when err is present, data is empty.
struct apiFuncResult {
    std::string data;
    std::optional<Error> err;
    // What accounts for data's memory (the answer budget's room), held until
    // the reply has been sent.
    platform::budget::Lease lease = {};
};

}  // namespace quellar
