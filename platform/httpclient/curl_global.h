#pragma once
// libcurl's process-wide set-up. main() creates exactly one CurlGlobal before
// any thread or HTTP client exists and keeps it for the life of the process
// (tests do the same); libcurl's global init is not safe to race.

namespace platform::httpclient {

class CurlGlobal {
public:
    CurlGlobal();
    ~CurlGlobal();
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;

    // False when libcurl could not be initialised; every transfer would fail.
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

}  // namespace platform::httpclient
